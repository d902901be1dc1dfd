/*
 * Lays out the about page once in the constructor, then brings its changing parts up to date
 * through a single function, refresh(). Clicks, the engine's installing signal and the
 * navigation's confirming signal all end there, so the state lives in a few flags and in the
 * navigation object rather than in the widgets. The feedback path runs apart from this: the mail
 * text is gathered from the engine's current settings, packed into a mailto address and handed to
 * the desktop, with the clipboard as the fallback. The engine and navigation are held by reference
 * and must outlive the page.
 */
#include "AboutPage.h"

#include <QClipboard>
#include <QDate>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QSysInfo>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "ConfirmStrip.h"
#include "Foundation/Bundle.h"
#include "NaturalVoices.h"
#include "NeuralVoice.h"
#include "PanelMeters.h"
#include "ScramblerEngine.h"
#include "SetupPage.h"
#include "TextLabel.h"
#include "Visuals.h"

namespace {

using Confirmation = PanelNavigation::Confirmation;

const QString kDash = QStringLiteral("—");

// A plain button: its text in one font and colour, no chrome, the whole
// rectangle clickable.
class TextButtonStyle : public ButtonStyle {
 public:
  // Widths are rounded up and given two spare pixels, so a fractional text width never clips the
  // last letter: an advance of 61.3 gives 62 + 2 = 64. Text changes need no work here, because the
  // hint measures the button's current text.
  TextButtonStyle(QFont font, ThemeColor color) : font_(std::move(font)), color_(color) {}
  QSize sizeHint(const QAbstractButton& b) const override {
    const QFontMetricsF m(font_);
    return {static_cast<int>(std::ceil(m.horizontalAdvance(b.text()))) + 2, static_cast<int>(std::ceil(m.height()))};
  }
  void paint(QPainter& p, const QAbstractButton& b, const ButtonState&) const override {
    // The colour is resolved at each paint against the button itself, so no fixed colour is stored
    // that could go stale.
    p.setPen(color_.resolve(&b));
    Typo::drawText(p, QRectF(b.rect()), Qt::AlignCenter, b.text(), font_);
  }

 private:
  QFont font_;
  ThemeColor color_;
};

TextLabel* bodyText(const QString& text, ThemeColor color, QWidget* parent) {
  return new TextLabel(text, Typo::body(), color, Qt::AlignLeft, TextLabel::Wrap::singleLine, 0, parent);
}

// Puts the label at the left and the optional trailing widget at the right, with the stretch
// taking up the space between. Both may be made without a parent, since they are adopted by the
// content widget here. A null trailing widget simply leaves the right side empty.
HoverRow* textRow(TextLabel* label, QWidget* trailing, QWidget* parent) {
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  label->setParent(content);
  row->addWidget(label);
  row->addStretch(1);
  if (trailing) {
    row->addSpacing(12);
    trailing->setParent(content);
    row->addWidget(trailing);
  }
  return new HoverRow(content, parent);
}

TextLabel* footerText(const QString& text, QWidget* parent) {
  return new TextLabel(text, Typo::caption(), Theme::text3(), Qt::AlignHCenter, TextLabel::Wrap::wrap, 0, parent);
}

}  // namespace

AboutPage::AboutPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav) {
  const Bundle bundle = Bundle::main();
  auto read = [&](const char* key) { return bundle.objectForInfoDictionaryKey(QString::fromLatin1(key)); };
  // Version and build stay optional so that a missing value can be told from an empty one. For the
  // maker and address below that difference doesn't matter: both cases become an empty string,
  // which leaves the row out.
  version_ = read("CFBundleShortVersionString");
  build_ = read("CFBundleVersion");
  author_ = read("OmbrelinAuthor").value_or(QString());
  email_ = read("OmbrelinContactEmail").value_or(QString());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new PageHeader(QStringLiteral("About"), [&nav] { nav.setPage(PanelNavigation::Page::settings); },
                                   this));
  column->addWidget(new Hairline(this));
  column->addSpacing(24);
  auto* glyph = new VoiceGlyph(VoiceParams::brandMark(), GlyphTone::ready, false, this, 0.6);
  glyph->setFixedSize(80, 80);
  PanelMeters::follow(engine.meters(), glyph, [glyph](const MeterReadings& r) { glyph->setMeters(r); });
  column->addWidget(glyph, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  column->addWidget(new TextLabel(QStringLiteral("Ombrelin"), Typo::display(), Theme::text(), Qt::AlignHCenter,
                                  TextLabel::Wrap::singleLine, 0, this),
                    0, Qt::AlignHCenter);
  column->addSpacing(4);
  versionButton_ = new StyledButton(QString(), std::make_unique<TextButtonStyle>(Typo::numeric(), Theme::text2()), this);
  versionButton_->setToolTip(QStringLiteral("Copy version"));
  connect(versionButton_, &QAbstractButton::clicked, this, &AboutPage::copyVersion);
  column->addWidget(versionButton_, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  column->addWidget(new TextLabel(QStringLiteral("A private microphone for interviews."), Typo::body(), Theme::text2(),
                                  Qt::AlignHCenter, TextLabel::Wrap::singleLine, 0, this),
                    0, Qt::AlignHCenter);
  column->addSpacing(24 + 4);

  // This row and the feedback row exist only when their data does. Their pointers otherwise stay
  // null, so callers of authorRow() and feedbackRow() must check them.
  if (!author_.isEmpty()) {
    auto* value = bodyText(author_, Theme::text2(), nullptr);
    authorRow_ = textRow(bodyText(QStringLiteral("Made by"), Theme::text(), nullptr), value, this);
    column->addWidget(authorRow_);
  }
  // The URL formed here only decides whether the row is shown; it is thrown away, and a click
  // forms a new one.
  if (!email_.isEmpty() && feedbackURL()) {
    feedbackRow_ = textRow(bodyText(QStringLiteral("Send Feedback…"), Theme::text(), nullptr), nullptr, this);
    feedbackRow_->setToolTip(QStringLiteral(
        "Opens a new email with your Ombrelin version and setup filled in. You can edit everything before sending."));
    feedbackRow_->setCursor(Qt::PointingHandCursor);
    connect(feedbackRow_, &HoverRow::clicked, this, &AboutPage::sendFeedback);
    column->addWidget(feedbackRow_);
  }
  // Created without text: refresh() writes the wording, which depends on whether the engine is
  // installing.
  uninstallLabel_ = bodyText(QString(), Theme::text(), nullptr);
  uninstallRow_ = textRow(uninstallLabel_, nullptr, this);
  uninstallRow_->setCursor(Qt::PointingHandCursor);
  connect(uninstallRow_, &HoverRow::clicked, this, [this] {
    if (engine_.installing()) return;
    // Sampled once: the strip's warning keeps what was true at the press.
    callActive_ = engine_.anotherAppIsRecording();
    nav_.setConfirming(Confirmation::uninstall());
    refresh();  // pressed again while open: the warning follows the new sample
  });
  column->addWidget(uninstallRow_);
  // An empty layout that keeps the strip's place between the uninstall row and the footer, so a
  // strip made much later still appears directly under the row.
  stripSlot_ = new QVBoxLayout;
  column->addLayout(stripSlot_);
  column->addSpacing(4);

  auto* footer = new QVBoxLayout;
  footer->setContentsMargins(20, 16, 20, 16);
  footer->setSpacing(4);
  privacy_ = footerText(QStringLiteral("Your voice is processed on this Mac and is never recorded or uploaded."), this);
  footer->addWidget(privacy_);
  QString dated = QStringLiteral("© ") + QString::number(QDate::currentDate().year());
  if (!author_.isEmpty()) dated += ' ' + author_;
  dated_ = footerText(dated, this);
  footer->addWidget(dated_);
  column->addLayout(footer);

  connect(&engine, &ScramblerEngine::installingChanged, this, &AboutPage::refresh);
  connect(&nav, &PanelNavigation::confirmingChanged, this, &AboutPage::refresh);
  // Fills in the version button and uninstall label, which were made empty. It has to come last,
  // as refresh() uses the button, row, label and slot pointers without checking them.
  refresh();
}

QString AboutPage::version() const { return version_.value_or(kDash); }
QString AboutPage::build() const { return build_.value_or(kDash); }
QString AboutPage::email() const { return email_; }

QString AboutPage::systemText() {
  return QSysInfo::prettyProductName() + QStringLiteral(", ") + QSysInfo::currentCpuArchitecture();
}

QString AboutPage::mailBody() const {
  using Mode = ScramblerEngine::VoiceEngineMode;
  // The tests run from the broadest reason to the narrowest, and the first match wins. With the
  // natural engine chosen on a Mac that can't run it, the text says unavailable, even if the voice
  // is also not downloaded. The processor is named only once the voice is supported and installed.
  QString engineText;
  if (engine_.voiceEngine() == Mode::efficient)
    engineText = QStringLiteral("Efficient");
  else if (!engine_.neuralSupported())
    engineText = QStringLiteral("Natural (unavailable on this Mac)");
  else if (!NeuralVoice::isInstalled(NeuralVoice::Processor::cpu))
    engineText = QStringLiteral("Natural (not downloaded)");
  else
    engineText = engine_.neuralProcessor() == NeuralVoice::Processor::gpu ? QStringLiteral("Natural (GPU)")
                                                                           : QStringLiteral("Natural (CPU)");
  // Bluetooth is tested first, so an input for which both questions were true would be reported as
  // a headset.
  const QString microphone = engine_.inputIsBluetooth() ? QStringLiteral("Bluetooth headset")
                             : engine_.inputIsBuiltIn() ? QStringLiteral("built-in")
                                                        : QStringLiteral("other");
  const QString setup = NaturalVoices::personal() ? QStringLiteral("done") : QStringLiteral("not done");
  // The empty entries become blank lines under each question for the user to write in. Joining
  // with a line break keeps the technical details together below the dashes.
  return QStringList{
      QStringLiteral("What happened, or what would you like?"),
      QString(),
      QString(),
      QStringLiteral("What did you expect instead?"),
      QString(),
      QString(),
      QStringLiteral("---"),
      QStringLiteral("Ombrelin ") + version() + QStringLiteral(" (") + build() + QStringLiteral("), ") + systemText(),
      QStringLiteral("Voice engine: ") + engineText + QStringLiteral(" · Microphone: ") + microphone +
          QStringLiteral(" · Voice setup: ") + setup,
  }
      .join('\n');
}

std::optional<QUrl> AboutPage::feedbackURL() const {
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(email_);
  QUrlQuery query;
  // Percent-encode everything a query value could be mistaken for.
  auto encoded = [](const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); };
  // The parentheses and spaces are encoded as well: version 1.2 gives
  // Ombrelin%20feedback%20%281.2%29. An ampersand in the body becomes %26 and so can't start
  // another query item.
  query.addQueryItem(QStringLiteral("subject"), encoded(QStringLiteral("Ombrelin feedback (") + version() + ')'));
  query.addQueryItem(QStringLiteral("body"), encoded(mailBody()));
  url.setQuery(query);
  // The address is checked separately because a mailto URL can have a subject and body without
  // naming a recipient.
  if (!url.isValid() || email_.isEmpty()) return std::nullopt;
  return url;
}

namespace {
// The opener is shared by all about pages and is created on first use. It starts empty, which
// sendFeedback() takes to mean the desktop's own service.
AboutPage::UrlOpener& urlOpener() {
  static AboutPage::UrlOpener opener;
  return opener;
}
}  // namespace

void AboutPage::setUrlOpener(UrlOpener opener) { urlOpener() = std::move(opener); }

void AboutPage::sendFeedback() {
  // Built when clicked: the setup it describes may have changed.
  const std::optional<QUrl> url = feedbackURL();
  // The method is public and can be called on a page that has no feedback row, so a missing
  // address is handled here too and does nothing.
  if (!url) return;
  const bool opened = urlOpener() ? urlOpener()(*url) : QDesktopServices::openUrl(*url);
  if (opened) return;
  // Without a mail application the click would otherwise do nothing: the
  // address goes on the clipboard for the user's own mail.
  QGuiApplication::clipboard()->setText(email_);
  engine_.setErrorMessage(QStringLiteral("No mail app is set up, so the address %1 was copied.").arg(email_));
}

void AboutPage::copyVersion() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QStringLiteral("Ombrelin ") + version() + QStringLiteral(" (") + build() + ')');
  copied_ = true;
  refresh();
  // Each copy schedules its own reset; the first one ends the label.
  QTimer::singleShot(copiedMs, this, [this] {
    copied_ = false;
    refresh();
  });
}

void AboutPage::refresh() {
  versionButton_->setText(copied_ ? QStringLiteral("Copied")
                                  : QStringLiteral("Version ") + version() + QStringLiteral(" (") + build() + ')');
  const bool installing = engine_.installing();
  uninstallLabel_->setText(installing ? QStringLiteral("Uninstalling…") : QStringLiteral("Uninstall Ombrelin…"));
  uninstallRow_->setEnabled(!installing);

  // From here on the strip is matched to the navigation's state. Not confirming means no strip;
  // confirming means exactly one, worded for the latest sample.
  const bool confirming = nav_.isConfirming(Confirmation::Kind::uninstall);
  if (!confirming) {
    if (strip_) {
      strip_->hide();
      // The strip may be running its own button callback at this moment, since both buttons end
      // the confirmation. Deleting it directly would destroy that callback while it runs. Hiding
      // it removes it from view at once.
      strip_->deleteLater();
      strip_ = nullptr;
    }
    return;
  }
  // An open strip is kept when its warning still fits, so unrelated refreshes, such as the copied
  // label's, don't rebuild it. If it was opened with no call (false) and the row is pressed again
  // during one (true), the flags differ and it is replaced.
  if (strip_ && stripCallActive_ == callActive_) return;
  if (strip_) {
    strip_->hide();
    strip_->deleteLater();
  }
  const bool call = callActive_;
  stripCallActive_ = call;
  strip_ = new ConfirmStrip(
      QStringLiteral("Removes the microphone, your saved voices and settings, and moves the app to the Trash. ") +
          audioRestartWarning(call, QStringLiteral("the microphone is removed")),
      call ? Theme::caution() : Theme::text2(), QStringLiteral("Uninstall"), Theme::caution(),
      [this] {
        // Closes the confirmation before the removal starts, so the strip is already gone when the
        // engine's installing state changes the row.
        nav_.setConfirming(std::nullopt);
        engine_.uninstallEverything();
      },
      [this] { nav_.setConfirming(std::nullopt); }, this);
  stripSlot_->addWidget(strip_);
  strip_->show();
}
