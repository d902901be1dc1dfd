/*
 * Shows a model download as one of two blocks in a column: an offer with a button, or a progress
 * block with a title, byte counts, a cancel button and a bar. Both are built once in the
 * constructor, and refresh() then picks the visible one and fills it from the download's state.
 * The buttons change no widget themselves; they start or cancel the download, and the row follows
 * when stateChanged arrives.
 */
#include "NaturalVoiceDownloadRow.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "Buttons.h"
#include "Controls.h"
#include "Foundation/ByteCountFormatter.h"
#include "Layout.h"
#include "ModelDownload.h"
#include "TextLabel.h"
#include "Theme.h"

namespace {
constexpr qint64 kBytesPerMegabyte = 1'000'000;
}  // namespace

QString NaturalVoiceDownloadRow::offerTitle(qint64 archiveBytes) {
  return QStringLiteral("Download · ") + ByteCountFormatter::string(archiveBytes, ByteCountFormatter::CountStyle::file);
}

QString NaturalVoiceDownloadRow::progressDetail(qint64 received, qint64 archiveBytes) {
  // Integer division drops the remainder: 12,900,000 bytes of 337,400,000 read as "12 of 337 MB".
  return QString::number(received / kBytesPerMegabyte) + QStringLiteral(" of ") +
         QString::number(archiveBytes / kBytesPerMegabyte) + QStringLiteral(" MB");
}

double NaturalVoiceDownloadRow::progressValue(qint64 received, qint64 archiveBytes) {
  // Without a known size there is nothing to divide by, so the share is 0 before the first byte
  // and full after it.
  if (archiveBytes <= 0) return received > 0 ? 1.0 : 0.0;
  // The cap covers a download that delivers more bytes than expected: 110 of 100 gives 1.0, not
  // 1.1.
  return std::min(1.0, static_cast<double>(received) / static_cast<double>(archiveBytes));
}

NaturalVoiceDownloadRow::NaturalVoiceDownloadRow(ModelDownload& download, std::function<void()> start,
                                                 QWidget* parent)
    : QWidget(parent), download_(download) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* offerContent = new QWidget;
  auto* offer = new QHBoxLayout(offerContent);
  offer->setContentsMargins(0, 0, 0, 0);
  offer->addWidget(new TextLabel(QStringLiteral("Natural voice"), Typo::body(), Theme::text(), Qt::AlignLeft,
                                 TextLabel::Wrap::singleLine, 0, offerContent));
  offer->addSpacing(12);
  offer->addStretch(1);
  offerButton_ = StyledButton::quiet(QString(), Theme::signal(), offerContent);
  connect(offerButton_, &QAbstractButton::clicked, this, [start = std::move(start)] {
    // Calling an empty std::function throws, so a row made without a start action ignores the
    // click.
    if (start) start();
  });
  offer->addWidget(offerButton_);
  offer_ = new HoverRow(offerContent, this);
  column->addWidget(offer_);

  // Not a hover row: the progress has no hover background.
  progress_ = new QWidget(this);
  auto* progress = new QVBoxLayout(progress_);
  progress->setContentsMargins(HoverRow::horizontalPadding, 4, HoverRow::horizontalPadding, 4);
  progress->setSpacing(8);
  // The 8 stands for the margins of 4 above and below, which leaves the content the same minimum
  // height as in a hover row.
  progress_->setMinimumHeight(HoverRow::minimumContentHeight + 8);
  // This stretch and the one after the bar share the spare height, which centres the line and the
  // bar.
  progress->addStretch(1);
  auto* line = new QHBoxLayout;
  progressTitle_ =
      new TextLabel(QString(), Typo::body(), Theme::text(), Qt::AlignLeft, TextLabel::Wrap::singleLine, 0, progress_);
  line->addWidget(progressTitle_);
  line->addSpacing(12);
  line->addStretch(1);
  detail_ = new TextLabel(QString(), Typo::numeric(), Theme::text3(), Qt::AlignRight, TextLabel::Wrap::singleLine, 0,
                          progress_);
  line->addWidget(detail_);
  cancel_ = StyledButton::quiet(QStringLiteral("Cancel"), Theme::text2(), progress_);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { download_.cancel(); });
  line->addWidget(cancel_);
  progress->addLayout(line);
  bar_ = new ProgressBar(Theme::signal(), progress_);
  progress->addWidget(bar_);
  progress->addStretch(1);
  column->addWidget(progress_);

  connect(&download, &ModelDownload::stateChanged, this, &NaturalVoiceDownloadRow::refresh);
  // The signal reports only later changes, so the state the download is already in has to be read
  // once here.
  refresh();
}

void NaturalVoiceDownloadRow::refresh() {
  using Case = ModelDownload::State::Case;
  const ModelDownload::State& state = download_.state();
  const qint64 archive = download_.expected().size;
  // Every state other than idle and failed counts as progress, so a failure brings the offer back,
  // with its button reading "Try Again".
  const bool offering = state.kind() == Case::idle || state.kind() == Case::failed;
  offer_->setVisible(offering);
  progress_->setVisible(!offering);
  if (offering) {
    offerButton_->setText(state.kind() == Case::failed ? QStringLiteral("Try Again") : offerTitle(archive));
    return;
  }
  const bool downloading = state.kind() == Case::downloading;
  progressTitle_->setText(downloading ? QStringLiteral("Downloading…") : QStringLiteral("Installing…"));
  detail_->setVisible(downloading);
  // Cancelling is offered only while bytes arrive; the installing step shows neither the button
  // nor the counts.
  cancel_->setVisible(downloading);
  if (downloading) {
    detail_->setText(progressDetail(state.received(), archive));
    bar_->setValue(progressValue(state.received(), archive));
  } else {
    // Installing has no byte count to measure by, so the bar is given no value rather than the
    // last share received.
    bar_->setValue(std::nullopt);
  }
}
