#include "VoiceSetupPage.h"

#include <QPainter>
#include <QVBoxLayout>

#include "Buttons.h"
#include "Controls.h"
#include "Layout.h"
#include "RecordingDoneButton.h"
#include "RecordingMeter.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceSetupController.h"

namespace {

using Kind = VoiceSetupController::Phase::Kind;

// The passage in a card outlined with the hairline colour, without a fill.
class ReadingCard : public QWidget {
 public:
  static constexpr int padding = 12;
  static constexpr double radius = 10;
  explicit ReadingCard(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->addWidget(new TextLabel(VoiceSetupPage::passage(), Typo::system(14, QFont::Normal), Theme::text(),
                                    Qt::AlignLeft, TextLabel::Wrap::wrap, 4, this));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::hairline().resolve(this), 1));
    p.setBrush(Qt::NoBrush);
    // Stroked inside the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  }
};

}  // namespace

const QString& VoiceSetupPage::passage() {
  static const QString text = QStringLiteral(
      "I usually start my morning with a cup of coffee and a short walk around the block. If the weather is good, I "
      "take the longer route past the park, where people are already out with their dogs. Have you ever noticed how "
      "quiet a city sounds before eight? By the time I get back, I have a list in my head: answer a few emails, call "
      "my sister, and finally fix the bike.");
  return text;
}

VoiceSetupPage::VoiceSetupPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav), lastPage_(nav.page()) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  column_->addWidget(new PageHeader(QStringLiteral("Match Voices to You"), [this] { leave(); }, this));
  column_->addWidget(new Hairline(this));
  connect(&engine.voiceSetup(), &VoiceSetupController::phaseChanged, this, &VoiceSetupPage::rebuild);
  connect(&engine, &ScramblerEngine::runningChanged, this, &VoiceSetupPage::refresh);
  connect(&nav, &PanelNavigation::pageChanged, this, &VoiceSetupPage::pageChanged);
  rebuild();
}

void VoiceSetupPage::leave() {
  if (engine_.voiceSetup().phase().kind == Kind::recording) engine_.voiceSetup().cancel();
  nav_.setPage(PanelNavigation::Page::voice);
}

void VoiceSetupPage::pageChanged() {
  const PanelNavigation::Page old = lastPage_, now = nav_.page();
  lastPage_ = now;
  VoiceSetupController& setup = engine_.voiceSetup();
  const Kind kind = setup.phase().kind;
  if (now == PanelNavigation::Page::voiceSetup && old != now) {
    // A result or a failure is not shown again on the next visit.
    if (kind != Kind::screening && kind != Kind::recording) setup.cancel();
  } else if (old == PanelNavigation::Page::voiceSetup && now != old) {
    // A recording never runs unseen; a screening goes on.
    if (kind == Kind::recording) setup.cancel();
  }
}

QWidget* VoiceSetupPage::readingCard(QWidget* parent) const { return new ReadingCard(parent); }

void VoiceSetupPage::rebuild() {
  VoiceSetupController& setup = engine_.voiceSetup();
  const VoiceSetupController::Phase& phase = setup.phase();
  // Later: the phase may have changed from a click inside the old content.
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  failure_ = headline_ = body_ = caption_ = nullptr;
  primary_ = cancel_ = nullptr;
  progress_ = nullptr;
  content_ = new QWidget(this);
  auto* c = new QVBoxLayout(content_);
  c->setContentsMargins(20, 16, 20, 16);
  c->setSpacing(12);
  auto text = [this](const QString& words, const QFont& font, ThemeColor color, double spacing = 2) {
    return new TextLabel(words, font, color, Qt::AlignLeft, TextLabel::Wrap::wrap, spacing, content_);
  };
  auto quietCancel = [this, c, &setup] {
    cancel_ = StyledButton::quiet(QStringLiteral("Cancel"), Theme::text2(), content_);
    connect(cancel_, &QAbstractButton::clicked, &setup, [&setup] { setup.cancel(); });
    c->addWidget(cancel_, 0, Qt::AlignHCenter);
  };

  switch (phase.kind) {
    case Kind::idle:
    case Kind::failed:
      body_ = text(QStringLiteral("Read this aloud at your normal pace. Ombrelin tries its voices on your recording "
                                  "and keeps the ones that hide you and sound smooth on your voice."),
                   Typo::body(), Theme::text2());
      c->addWidget(body_);
      c->addWidget(readingCard(content_));
      if (phase.kind == Kind::failed) {
        failure_ = text(phase.message, Typo::caption(), Theme::caution(), 0);
        c->addWidget(failure_);
      }
      primary_ = StyledButton::primary(QStringLiteral("Start Reading"), content_);
      connect(primary_, &QAbstractButton::clicked, &setup, [&setup] { setup.startRecording(); });
      c->addWidget(primary_);
      caption_ = text(QString(), Typo::caption(), Theme::text3());
      c->addWidget(caption_);
      break;
    case Kind::recording:
      c->addWidget(readingCard(content_));
      c->addWidget(new RecordingMeter(setup.recorder(), content_));
      primary_ = new RecordingDoneButton(setup.recorder(), [&setup] { setup.finishRecording(); }, content_);
      c->addWidget(primary_);
      quietCancel();
      break;
    case Kind::screening: {
      headline_ = text(QStringLiteral("Finding voices that hide you…"), Typo::bodyStrong(), Theme::text(), 0);
      c->addWidget(headline_);
      progress_ = new ProgressBar(Theme::signal(), content_);
      const double total = std::max<double>(1, double(phase.progress.total));
      progress_->setValue(double(phase.progress.done) / total);
      c->addWidget(progress_);
      caption_ = text(QStringLiteral("Trying %1 of %2 voices on your recording. It takes about two minutes, and you "
                                     "can close this panel meanwhile.")
                          .arg(phase.progress.done)
                          .arg(phase.progress.total),
                      Typo::caption(), Theme::text3());
      c->addWidget(caption_);
      quietCancel();
      break;
    }
    case Kind::done:
      headline_ = phase.weak ? text(QStringLiteral("No voice fully hides you"), Typo::bodyStrong(), Theme::caution(), 0)
                             : text(QStringLiteral("Your %1 voices are ready").arg(phase.count), Typo::bodyStrong(),
                                    Theme::text(), 0);
      c->addWidget(headline_);
      body_ = text(phase.weak ? QStringLiteral("These %1 voices change how you sound the most, but speaker-recognition "
                                               "software may still match them to your real voice. Some voices are "
                                               "harder to hide than others, and yours is one of them. Your recording "
                                               "has been deleted.")
                                    .arg(phase.count)
                              : QStringLiteral("Each was tested on your voice: it hides you and stays smooth. "
                                               "Previews are your own words in each voice. Your recording has been "
                                               "deleted."),
                   Typo::body(), Theme::text2());
      c->addWidget(body_);
      primary_ = StyledButton::primary(QStringLiteral("Show Voices"), content_);
      connect(primary_, &QAbstractButton::clicked, this, [this] {
        VoiceSetupController& s = engine_.voiceSetup();
        const Kind k = s.phase().kind;
        if (k != Kind::screening && k != Kind::recording) s.cancel();
        nav_.setPage(PanelNavigation::Page::voice);
      });
      c->addWidget(primary_);
      break;
  }
  column_->addWidget(content_);
  content_->show();
  refresh();
}

void VoiceSetupPage::refresh() {
  const Kind kind = engine_.voiceSetup().phase().kind;
  if (kind != Kind::idle && kind != Kind::failed) return;
  const bool running = engine_.running();
  primary_->setEnabled(!running);
  caption_->setText(running ? QStringLiteral("Available after your call.")
                            : QStringLiteral("The recording stays in memory and is deleted as soon as your voices are "
                                             "chosen."));
}
