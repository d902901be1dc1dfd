/*
 * Builds the panel as one column, with the current gate's view on top and the error or notice line
 * below it. Signals from the engine, the navigation and the theme settings lead to refresh methods
 * that read the current state afresh and change the widgets only where it differs from what is
 * shown. Layout requests and show events end in measure(), which fits the panel's height to the
 * column and reports a new height to the outside.
 */
#include "MenuBarPanel.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "AboutPage.h"
#include "ErrorLine.h"
#include "MainPage.h"
#include "Motion.h"
#include "Onboarding.h"
#include "PanelKeys.h"
#include "ScramblerEngine.h"
#include "SettingsPage.h"
#include "SetupPage.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoicePage.h"
#include "VoiceSetupPage.h"

MenuBarPanel::MenuBarPanel(ScramblerEngine& engine, PanelNavigation& nav, ThemeSettings& themes, Updates& updates,
                           QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav), themes_(themes), updates_(updates), gate_(gateFor(engine)) {
  setFixedWidth(kWidth);
  // Promises Qt that paintEvent covers every pixel, so its fill must keep spanning the whole rect.
  setAttribute(Qt::WA_OpaquePaintEvent);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // The layout must not impose a size of its own, because measure() sets the panel's height.
  column_->setSizeConstraint(QLayout::SetNoConstraint);
  // Quits from every page, the onboarding included.
  PanelKeys::add(this, QKeySequence(Qt::CTRL | Qt::Key_Q), [] { QCoreApplication::quit(); });

  connect(&engine, &ScramblerEngine::onboardingDoneChanged, this, &MenuBarPanel::refreshGate);
  connect(&engine, &ScramblerEngine::driverStateChanged, this, &MenuBarPanel::refreshGate);
  connect(&engine, &ScramblerEngine::errorMessageChanged, this, &MenuBarPanel::refreshErrorLine);
  connect(&engine, &ScramblerEngine::noticeChanged, this, &MenuBarPanel::refreshErrorLine);
  connect(&nav, &PanelNavigation::pageChanged, this, &MenuBarPanel::refreshPages);
  connect(&themes, &ThemeSettings::themeChanged, this, &MenuBarPanel::applyTheme);
  applyTheme();
  // gate_ already holds the right value here, but gateContent_ is still null, and that is what
  // makes this first call build the view.
  refreshGate();
  refreshErrorLine();
}

MenuBarPanel::Gate MenuBarPanel::gateFor(const ScramblerEngine& e) {
  if (!e.onboardingDone()) return Gate::onboarding;
  // Onboarding is tested first, so a missing driver leads to setup only once onboarding is done.
  // Every other driver state lets the pages show.
  if (e.driverState() == DriverState::notInstalled || e.driverState() == DriverState::outdated) return Gate::setup;
  return Gate::pages;
}

QWidget* MenuBarPanel::page(PanelNavigation::Page p) const { return pages_[static_cast<size_t>(p)]; }

void MenuBarPanel::refreshGate() {
  const Gate gate = gateFor(engine_);
  // Several driver states share one gate, so a driver change often ends here and leaves the
  // current view and its state alone.
  if (gate == gate_ && gateContent_) return;
  gate_ = gate;
  // The onboarding and setup views are built anew each time and deleted when left. The page stack
  // is spared and only hidden, since pages_ keeps pointing into it.
  if (gateContent_ && gateContent_ != pageStack_) delete gateContent_;
  if (pageStack_) pageStack_->hide();
  if (gate == Gate::onboarding) {
    gateContent_ = new OnboardingView(engine_, nav_, this);
  } else if (gate == Gate::setup) {
    gateContent_ = new SetupPage(engine_, nav_, this);
    fadeInOnAppear(gateContent_);
  } else {
    if (!pageStack_) {
      // Every page lives here for the panel's life, so its own state
      // survives while another page shows.
      pageStack_ = new QWidget(this);
      auto* stack = new QVBoxLayout(pageStack_);
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(0);
      // The slots must follow the order of PanelNavigation::Page, because page() and the
      // visibility checks cast between index and enum value.
      pages_[0] = new MainPage(engine_, nav_, pageStack_);
      pages_[1] = new VoicePage(engine_, nav_, pageStack_);
      pages_[2] = new VoiceSetupPage(engine_, nav_, pageStack_);
      pages_[3] = new SettingsPage(engine_, nav_, updates_, themes_, pageStack_);
      pages_[4] = new AboutPage(engine_, nav_, pageStack_);
      for (QWidget* p : pages_) stack->addWidget(p, 0, Qt::AlignTop);
      // refreshPages() does nothing before the stack exists, so a page chosen during onboarding or
      // setup is picked up here.
      shownPage_ = nav_.page();
      for (size_t i = 0; i < pages_.size(); ++i) {
        const bool visible = static_cast<PanelNavigation::Page>(i) == shownPage_;
        pages_[i]->setVisible(visible);
        pages_[i]->setEnabled(visible);
      }
    }
    gateContent_ = pageStack_;
  }
  // Index 0 keeps the view above an error line that may already be in the column.
  column_->insertWidget(0, gateContent_);
  gateContent_->show();
}

void MenuBarPanel::refreshPages() {
  if (!pageStack_ || nav_.page() == shownPage_) return;
  shownPage_ = nav_.page();
  for (size_t i = 0; i < pages_.size(); ++i) {
    QWidget* p = pages_[i];
    const bool visible = static_cast<PanelNavigation::Page>(i) == shownPage_;
    // Hidden pages take no space, no clicks and no keys.
    p->setEnabled(visible);
    p->setVisible(visible);
    // Just the page coming into view fades, from 0.55 to full opacity; the old one disappears at
    // once.
    if (!visible) continue;
    auto* effect = new QGraphicsOpacityEffect(p);
    effect->setOpacity(hiddenPageOpacity);
    p->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", p);
    fade->setDuration(pageSwitchMs);
    fade->setStartValue(hiddenPageOpacity);
    fade->setEndValue(1.0);
    // The platform's ease-out: cubic Bézier 0, 0, 0.58, 1.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    fade->setEasingCurve(curve);
    // Removing the effect deletes it, and the page paints directly again instead of through an
    // offscreen image.
    connect(fade, &QPropertyAnimation::finished, p, [p] { p->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void MenuBarPanel::refreshErrorLine() {
  const bool error = engine_.errorMessage().has_value();
  // An error takes precedence over a notice. The notice stays in the engine and shows on a later
  // refresh once the error is gone.
  const std::optional<QString>& text = error ? engine_.errorMessage() : engine_.notice();
  if (!text) {
    delete errorLine_;
    errorLine_ = nullptr;
    return;
  }
  // The kind is compared as well as the text, since an error and a notice with the same words
  // differ in colour and in what dismissing them clears. An unchanged line is kept and does not
  // fade in again.
  if (errorLine_ && errorShown_ == error && lineText_ == *text) return;
  delete errorLine_;
  errorShown_ = error;
  lineText_ = *text;
  errorLine_ = new ErrorLine(*text, error ? Theme::caution() : Theme::text2(), [this, error] {
    if (error)
      engine_.setErrorMessage(std::nullopt);
    else
      engine_.setNotice(std::nullopt);
  }, this);
  fadeInOnAppear(errorLine_);
  column_->addWidget(errorLine_);
  errorLine_->show();
}

void MenuBarPanel::applyTheme() {
  // Colours are resolved against a widget, as in paintEvent, so the appearance is set on the panel
  // before the repaint is asked for.
  Appearance::set(this, Theme::appearanceFor(themes_.theme()));
  update();
}

int MenuBarPanel::contentHeight() const {
  QLayout* l = layout();
  // Wrapped text makes the height depend on the width, so the plain size hint serves only when no
  // item in the layout has such a dependency.
  return l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
}

void MenuBarPanel::measure() {
  const int h = contentHeight();
  if (height() != h) resize(kWidth, h);
  // reported_ starts at -1, which no content height equals, so the first measurement is always
  // announced. Later ones are announced only when the height changes.
  if (h != reported_) {
    reported_ = h;
    emit contentHeightChanged(h);
  }
}

bool MenuBarPanel::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  // A layout request follows when a child's size hint or visibility changes, which is how a page
  // switch or a new error line reaches the panel's height.
  if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Show) measure();
  return handled;
}

void MenuBarPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::background().resolve(this));
}
