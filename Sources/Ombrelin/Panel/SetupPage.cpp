/*
 * Shows the page that installs or updates the microphone driver, in two stages that take each
 * other's place. The install button records whether another app is recording and sets a
 * confirmation in the navigation; refresh answers by hiding the normal block and building the
 * confirm block. Confirming clears the navigation's state and starts the installation, while
 * cancelling only clears it. Changes of the driver state or of a running installation also end in
 * refresh.
 */
#include "SetupPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "Buttons.h"
#include "MeterReadings.h"
#include "Motion.h"
#include "PanelKeys.h"
#include "PanelMeters.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceGlyph.h"

// The action is a clause with its own subject and no full stop: "the microphone installs" gives
// "…for a few seconds while the microphone installs." During a call the advice to finish it comes
// first; otherwise a general caution follows.
QString audioRestartWarning(bool callActive, const QString& action) {
  const QString base = QStringLiteral("Sound stops in every app for a few seconds while ") + action + '.';
  if (callActive)
    return QStringLiteral("An app is using a microphone right now. If you’re in a call, finish it first. ") + base;
  return base + QStringLiteral(" Don’t do this during a call or recording.");
}

namespace {

// The platform's small spinning indicator: a turning arc, drawn in the
// button's label colour.
class Spinner : public QWidget {
 public:
  static constexpr int kSize = 12;
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    // Lies on top of the button, so it must let clicks through to it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, [this] {
      // 24 degrees every 33 ms makes 15 steps to a turn, about half a second.
      angle_ = (angle_ + 24) % 360;
      update();
    });
  }

 protected:
  // The timer runs only while the spinner is visible, so an idle page causes no repaints.
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::background().resolve(this), 1.6, Qt::SolidLine, Qt::RoundCap));
    // Qt counts in sixteenths of a degree, anticlockwise. The negated start makes the arc turn
    // clockwise, and 270 * 16 spans three quarters of a circle.
    p.drawArc(QRectF(1, 1, kSize - 2, kSize - 2), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

QHBoxLayout* padded(QWidget* w, int side) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(side, 0, side, 0);
  row->addWidget(w);
  return row;
}

}  // namespace

SetupPage::SetupPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 24, 0, 0);
  column->setSpacing(0);
  auto* glyph = new VoiceGlyph(VoiceParams::brandMark(), GlyphTone::dormant, false, this, 0.6);
  glyph->setFixedSize(144, 144);
  // The glyph is the context, so the updates end with it and the captured pointer isn't used
  // afterwards.
  PanelMeters::follow(engine.meters(), glyph, [glyph](const MeterReadings& r) { glyph->setMeters(r); });
  column->addWidget(glyph, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  title_ = new TextLabel(QString(), Typo::display(), Theme::text(), Qt::AlignHCenter, TextLabel::Wrap::singleLine, 0,
                         this);
  column->addWidget(title_, 0, Qt::AlignHCenter);
  column->addSpacing(8);
  column->addLayout(padded(new TextLabel(QStringLiteral("Ombrelin adds a microphone that speaks in a voice that isn’t "
                                                        "yours. Choose it in any call or interview app."),
                                         Typo::body(), Theme::text2(), Qt::AlignHCenter, TextLabel::Wrap::wrap, 2, this),
                           20));

  normal_ = new QWidget(this);
  auto* normal = new QVBoxLayout(normal_);
  normal->setContentsMargins(0, 24, 0, 24);
  normal->setSpacing(0);
  install_ = StyledButton::primary(QString(), normal_);
  spinner_ = new Spinner(install_);
  // Installed after the spinner exists, because the filter moves it on each resize.
  install_->installEventFilter(this);
  normal->addLayout(padded(install_, 20));
  normal->addSpacing(12);
  caption_ = new TextLabel(QStringLiteral("Asks for your password once. Nothing leaves your Mac."), Typo::caption(),
                           Theme::text3(), Qt::AlignHCenter, TextLabel::Wrap::wrap, 0, normal_);
  normal->addLayout(padded(caption_, 20));
  column->addWidget(normal_);
  PanelKeys::bindDefaultAction(install_);
  connect(install_, &QAbstractButton::clicked, this, [this] {
    // Sampled before the confirmation is set, since the refresh that follows uses it for the
    // button, the warning and its colour. It is a snapshot: a call that starts later doesn't
    // change the open block.
    callActive_ = engine_.anotherAppIsRecording();
    nav_.setConfirming(PanelNavigation::Confirmation::install());
  });

  connect(&nav, &PanelNavigation::confirmingChanged, this, &SetupPage::refresh);
  connect(&engine, &ScramblerEngine::installingChanged, this, &SetupPage::refresh);
  connect(&engine, &ScramblerEngine::driverStateChanged, this, &SetupPage::refresh);
  refresh();
}

void SetupPage::placeSpinner() {
  // Left of "Installing…", the two centred together in the button.
  const double label = QFontMetricsF(PrimaryButtonStyle::labelFont()).horizontalAdvance(QStringLiteral("Installing…"));
  // With a button 300 wide and a label of 70, the pair takes 70 + 8 + 12 = 90 and starts at 105. A
  // button too narrow for both puts the spinner at 0.
  const int x = static_cast<int>((install_->width() - (label + 8 + Spinner::kSize)) / 2);
  spinner_->move(std::max(0, x), (install_->height() - Spinner::kSize) / 2);
}

bool SetupPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == install_ && e->type() == QEvent::Resize) placeSpinner();
  // Only observes: false lets the button handle its own resize as usual.
  return false;
}

bool SetupPage::outdated() const { return engine_.driverState() == DriverState::outdated; }

void SetupPage::refresh() {
  title_->setText(outdated() ? QStringLiteral("Update your microphone") : QStringLiteral("A private microphone"));
  const bool installing = engine_.installing();
  // Disabled during an installation, which also silences its Return shortcut.
  install_->setEnabled(!installing);
  // The spinner sits left of the label, the pair centred together.
  install_->setText(installing ? QStringLiteral("    Installing…")
                    : outdated() ? QStringLiteral("Update")
                                 : QStringLiteral("Install"));
  spinner_->setVisible(installing);
  // Needed here as well as on resize, since the button's size may not change when the spinner
  // appears.
  placeSpinner();

  const bool confirming = nav_.isConfirming(PanelNavigation::Confirmation::Kind::install);
  normal_->setVisible(!confirming);
  if (!confirming) {
    delete confirmBlock_;
    confirmBlock_ = nullptr;
    confirm_ = nullptr;
    warning_ = nullptr;
    cancel_ = nullptr;
    return;
  }
  // An open block is kept as it was built, so a signal that arrives meanwhile doesn't replace its
  // buttons.
  if (confirmBlock_) return;
  confirmBlock_ = new QWidget(this);
  auto* block = new QVBoxLayout(confirmBlock_);
  block->setContentsMargins(0, 24, 0, 24);
  block->setSpacing(0);
  // A call in progress takes precedence over the update wording, so an outdated driver also gets
  // "Install Anyway" then.
  confirm_ = StyledButton::primary(callActive_ ? QStringLiteral("Install Anyway")
                                   : outdated()  ? QStringLiteral("Update Now")
                                                 : QStringLiteral("Install Now"),
                                   confirmBlock_);
  block->addLayout(padded(confirm_, 20));
  // Return is bound on both stages. The normal block is hidden while this one is open, so the key
  // reaches only the visible button.
  PanelKeys::bindDefaultAction(confirm_);
  connect(confirm_, &QAbstractButton::clicked, this, [this] {
    nav_.setConfirming(std::nullopt);
    engine_.installDriver();
  });
  block->addSpacing(12);
  warning_ = new TextLabel(
      audioRestartWarning(callActive_, outdated() ? QStringLiteral("the microphone updates")
                                                  : QStringLiteral("the microphone installs")),
      Typo::caption(), callActive_ ? Theme::caution() : Theme::text2(), Qt::AlignHCenter, TextLabel::Wrap::wrap, 2,
      confirmBlock_);
  fadeInOnAppear(warning_);
  block->addLayout(padded(warning_, 20));
  block->addSpacing(12);
  cancel_ = StyledButton::quiet(QStringLiteral("Cancel"), Theme::text2(), confirmBlock_);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { nav_.setConfirming(std::nullopt); });
  block->addWidget(cancel_, 0, Qt::AlignHCenter);
  // The constructor gave the page a QVBoxLayout, which the cast relies on.
  static_cast<QVBoxLayout*>(layout())->addWidget(confirmBlock_);
  confirmBlock_->show();
}
