#include "StatusBarController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantAnimation>

#include "MainThread.h"
#include "DesktopSettings.h"
#include "MenuBarPanel.h"
#include "Motion.h"
#include "ScramblerEngine.h"
#include "Theme.h"
#include "Updates.h"
#include "VoiceGlyph.h"
#include "VoiceParams.h"

namespace {

// The panel's update wrapper: the application's, or an inert one of the
// controller's own when it was given none (so the settings page offers no
// update check).
Updates& updatesOrInert(QObject* updates, QObject* owner) {
  if (auto* given = qobject_cast<Updates*>(updates)) return *given;
  return *new Updates(nullptr, false, owner);
}

QPainterPath roundedOutline(QRectF r) {
  QPainterPath path;
  path.addRoundedRect(r, DropdownPanel::cornerRadius, DropdownPanel::cornerRadius);
  return path;
}

// The 0.5 pt border over the content, which the content would otherwise
// paint over.
class PanelBorder : public QWidget {
 public:
  explicit PanelBorder(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  AppTheme theme = AppTheme::black;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::panelBorder(theme), DropdownPanel::borderWidth * 2));  // half of it is cut by the shape
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedOutline(QRectF(rect())));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// DropdownPanel

DropdownPanel::DropdownPanel(bool popup) : QWidget(nullptr), popup_(popup) {
  applyKind();
  setWindowTitle(QStringLiteral("Ombrelin"));
  setFixedWidth(StatusBarController::kPanelWidth);
  border_ = new PanelBorder(this);
}

void DropdownPanel::applyKind() {
  if (popup_) {
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_NoMouseReplay);
  } else {
    setWindowFlags(Qt::Window);
    setAttribute(Qt::WA_NoMouseReplay, false);
    clearMask();
  }
}

void DropdownPanel::setPopup(bool popup) {
  hide();
  if (popup == popup_) return;
  popup_ = popup;
  applyKind();
  if (popup_) resizeEvent(nullptr);  // the rounded shape again
}

void DropdownPanel::keyPressEvent(QKeyEvent* e) {
  // Escape is ours in two stages; a pop-up would close itself at once.
  if (e->key() == Qt::Key_Escape) {
    if (onEscape) onEscape();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void DropdownPanel::showEvent(QShowEvent* e) {
  wasActive_ = false;
  QWidget::showEvent(e);
}

void DropdownPanel::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (onHidden) onHidden();
}

void DropdownPanel::closeEvent(QCloseEvent* e) {
  if (keepOpen && keepOpen()) {
    e->ignore();
    return;
  }
  if (popup_ && !quitting) {
    // Qt dismisses a pop-up (a click outside it) by closing it, which throws
    // its native window away; the next one would be placed afresh, over the
    // tray. Hidden, it keeps its window.
    e->ignore();
    hide();
    return;
  }
  if (onCloseRequest) onCloseRequest();
  QWidget::closeEvent(e);
}

bool DropdownPanel::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) wasActive_ = true;
  if (e->type() == QEvent::WindowDeactivate && wasActive_ && isVisible() && popup_ && onDeactivated) {
    wasActive_ = false;
    onDeactivated();
  }
  return QWidget::event(e);
}

void DropdownPanel::resizeEvent(QResizeEvent* e) {
  if (e) QWidget::resizeEvent(e);
  border_->setGeometry(rect());
  border_->raise();
  if (popup_) {
    // Rounded corners without relying on a compositor: the window's own shape.
    setMask(QRegion(roundedOutline(QRectF(rect())).toFillPolygon().toPolygon()));
  }
}

// ---------------------------------------------------------------------------
// StatusBarController

QRect StatusBarController::panelFrame(QRect icon, QRect available, int height) {
  int x, y;
  if (icon.isValid() && !icon.isEmpty()) {
    x = icon.center().x() + 1 - kPanelWidth / 2;
    const bool trayAtBottom = icon.center().y() > available.center().y();
    y = trayAtBottom ? icon.top() - kGap - height : icon.bottom() + 1 + kGap;
  } else {
    x = available.right() + 1 - kPanelWidth - kMargin;
    y = available.top() + kGap;
  }
  // The right margin wins when the screen cannot hold both.
  x = std::max(x, available.left() + kMargin);
  x = std::min(x, available.right() + 1 - kPanelWidth - kMargin);
  if (available.isValid()) height = std::min(height, available.height());
  y = std::min(y, available.bottom() + 1 - height);
  y = std::max(y, available.top());
  return {x, y, kPanelWidth, height};
}

QRect StatusBarController::resizedFrame(QRect current, int height, QRect available, bool anchorBottom) {
  int y = anchorBottom ? current.bottom() + 1 - height : current.top();
  if (available.isValid()) {
    height = std::min(height, available.height());
    if (anchorBottom) y = current.bottom() + 1 - height;
    y = std::min(y, available.bottom() + 1 - height);
    y = std::max(y, available.top());
  }
  return {current.x(), y, kPanelWidth, height};
}

QImage StatusBarController::markImage(bool filled, bool dot, QColor color, int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double k = pixels / double(kMarkPoints);
  const QRectF r(0, 0, pixels, pixels);
  const VoiceParams mark = VoiceParams::brandMark();
  const auto points = GlyphGeometry::points(r, filled ? 0.8 : 0.76, 240,
                                            [&mark](double theta) { return mark.glyphProfile(theta); });
  QPainterPath path;
  path.moveTo(points.front());
  for (size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
  path.closeSubpath();
  if (filled) {
    p.fillPath(path, color);
  } else {
    QPen pen(color, 1.5 * k);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(path, pen);
  }
  if (dot) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(r.center(), 1.8 * k, 1.8 * k);
  }
  return image;
}

StatusBarController::StatusBarController(ScramblerEngine& engine, QObject* updates, ThemeSettings& themes,
                                         QObject* parent)
    : QObject(parent),
      engine_(engine),
      themes_(themes),
      updates_(updatesOrInert(updates, this)),
      trayAvailable_(QSystemTrayIcon::isSystemTrayAvailable()),
      resize_(new QVariantAnimation(this)),
      trayPoll_(new QTimer(this)),
      appearanceWatcher_(new DesktopAppearanceWatcher(this)) {
  iconGeometry_ = [] { return QRect(); };

  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.2, 0.8), QPointF(0.2, 1.0), QPointF(1, 1));
  resize_->setEasingCurve(curve);
  connect(resize_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    panel_->setGeometry(resizedFrame(panel_->geometry(), v.toInt(), available_, anchorBottom_));
  });

  connect(&themes, &ThemeSettings::themeChanged, this, &StatusBarController::applyTheme);
  connect(appearanceWatcher_, &DesktopAppearanceWatcher::colorSchemeChanged, this,
          &StatusBarController::refreshIconColor);
  applyTheme();  // picks the icon's colour too
  if (trayAvailable_) createStatusItem();
  updateIcon();
  // A tray often comes up after us (launched at login), and may go.
  trayPoll_->setInterval(kTrayPollMs);
  connect(trayPoll_, &QTimer::timeout, this, [this] { setTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable()); });
  trayPoll_->start();
  // After the announced change is stored.
  connect(&engine, &ScramblerEngine::aboutToChange, this, [this] {
    MainThread::post(this, [this] { updateIcon(); });
  });
  // Losing key status: another of our windows becoming active (a pop-up is
  // never the active window itself), or the whole application losing it.
  qApp->installEventFilter(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive && open_ && panel_->isPopup()) closePanel();
  });
  QTimer::singleShot(kPanelBuildDelayMs, this, &StatusBarController::buildPanel);
}

void StatusBarController::buildPanel() {
  if (panel_) return;
  panel_ = new DropdownPanel(trayAvailable_);
  panel_->quitting = quitting_;
  hosting_ = new MenuBarPanel(engine_, navigation_, themes_, updates_, panel_);
  hosting_->move(0, 0);
  connect(hosting_, &MenuBarPanel::contentHeightChanged, this, &StatusBarController::contentHeightChanged);
  panel_->onEscape = [this] { escape(); };
  panel_->onHidden = [this] { panelHidden(); };
  panel_->onDeactivated = [this] { closePanel(); };
  panel_->keepOpen = [this] { return keepOpenForTest; };
  panel_->onCloseRequest = [] { QCoreApplication::quit(); };
  applyPanelTheme();
}

DropdownPanel* StatusBarController::panel() {
  buildPanel();
  return panel_;
}

MenuBarPanel* StatusBarController::hosting() {
  buildPanel();
  return hosting_;
}

bool StatusBarController::eventFilter(QObject* watched, QEvent* e) {
  // Quitting closes every window, and a refused close would hold it up.
  if (watched == QCoreApplication::instance() && e->type() == QEvent::Quit) {
    quitting_ = true;
    if (panel_) panel_->quitting = true;
  }
  if (e->type() == QEvent::WindowActivate && open_ && panel_->isPopup() && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->isWindow() && watched != panel_)
    closePanel();
  return false;
}

StatusBarController::~StatusBarController() { delete panel_; }

void StatusBarController::createStatusItem() {
  statusItem_ = new QSystemTrayIcon(this);
  // Either button opens and closes; a double click is the second of two
  // presses, so it toggles once more.
  connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
        reason == QSystemTrayIcon::DoubleClick)
      togglePanel();
  });
  iconGeometry_ = [this] { return statusItem_ ? statusItem_->geometry() : QRect(); };
  iconState_ = -1;
  updateIcon();
  statusItem_->show();
}

void StatusBarController::setTrayAvailable(bool available) {
  if (available == trayAvailable_) return;
  trayAvailable_ = available;
  // Whatever was open closes, as a closing does, and opens again in the
  // other form only where it has to.
  resize_->stop();
  const bool wasOpen = open_;
  open_ = false;
  if (panel_) panel_->setPopup(available);
  if (wasOpen) resetAfterClosing();
  if (available) {
    createStatusItem();
    if (wasOpen) emit panelClosed();
  } else {
    delete statusItem_;
    statusItem_ = nullptr;
    iconGeometry_ = [] { return QRect(); };
    if (wasOpen) emit panelClosed();
    // Nothing else could bring the application back.
    showPanel();
  }
  emit trayAvailabilityChanged(available);
}

void StatusBarController::showPanel() {
  buildPanel();
  finishClosing();
  if (open_) {
    // The window form is always open: asked again, it comes to the front.
    if (!panel_->isPopup()) {
      panel_->raise();
      panel_->activateWindow();
    }
    return;
  }
  // Measured afresh: a hidden panel's layout hears of no changes (the
  // closing's return to the main page among them).
  hosting_->adjustSize();
  contentHeight_ = hosting_->contentHeight();
  const int height = std::max<int>(kMinimumHeight, static_cast<int>(std::lround(contentHeight_)));
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  const QRect icon = iconGeometry_ ? iconGeometry_() : QRect();
  if (QScreen* s = QGuiApplication::screenAt(icon.center()); icon.isValid() && s) screen = s;
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  resize_->stop();
  open_ = true;
  available_ = available;
  anchorBottom_ = icon.isValid() && !icon.isEmpty() && icon.center().y() > available.center().y();
  panel_->setGeometry(panelFrame(icon, available, height));
  hosting_->resize(kPanelWidth, hosting_->contentHeight());
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  emit panelShown();
}

void StatusBarController::closePanel() {
  if (keepOpenForTest || !open_) return;
  if (!panel_->isPopup()) {
    // The window stands in for the tray icon: it resets but stays open.
    resetAfterClosing();
    return;
  }
  open_ = false;
  panel_->hide();
  resetAfterClosing();
  emit panelClosed();
}

void StatusBarController::panelHidden() {
  // Qt closed the pop-up itself (a click outside it).
  if (!open_ || !panel_->isPopup()) return;
  open_ = false;
  // Not from inside the hide: pages switched while their window is half
  // hidden are both measured, and the stale height would place the next
  // opening.
  resetPending_ = true;
  MainThread::post(this, [this] { finishClosing(); });
}

void StatusBarController::finishClosing() {
  if (!resetPending_) return;
  resetPending_ = false;
  resetAfterClosing();
  emit panelClosed();
}

void StatusBarController::resetAfterClosing() {
  resize_->stop();
  navigation_.setPage(PanelNavigation::Page::main);
  navigation_.dismissTransient();
  if (engine_.bypass()) engine_.setBypass(false);
}

void StatusBarController::togglePanel() {
  if (open_)
    closePanel();
  else
    showPanel();
}

void StatusBarController::escape() {
  if (navigation_.dismissTransient()) return;
  closePanel();
}

void StatusBarController::contentHeightChanged(double h) {
  if (h <= 1 || std::abs(h - contentHeight_) <= 0.5) return;
  contentHeight_ = h;
  if (!open_ || !panel_->isVisible()) return;
  const int target = static_cast<int>(std::lround(h));
  resize_->stop();
  const int duration = Motion::reduceMotion() ? 0 : kResizeMs;
  if (duration == 0) {
    panel_->setGeometry(resizedFrame(panel_->geometry(), target, available_, anchorBottom_));
    return;
  }
  resize_->setDuration(duration);
  resize_->setStartValue(panel_->height());
  resize_->setEndValue(target);
  resize_->start();
}

void StatusBarController::applyTheme() {
  applyPanelTheme();
  refreshIconColor();
}

void StatusBarController::applyPanelTheme() {
  if (!panel_) return;
  const AppTheme theme = themes_.theme();
  Appearance::set(panel_, Theme::appearanceFor(theme));
  QPalette palette = panel_->palette();
  palette.setColor(QPalette::Window, theme == AppTheme::white ? Qt::white : Qt::black);
  panel_->setPalette(palette);
  panel_->setAutoFillBackground(true);
  for (QObject* child : panel_->children())
    if (auto* border = dynamic_cast<PanelBorder*>(child)) border->theme = theme;
  panel_->update();
}

void StatusBarController::refreshIconColor() {
  const QColor color = DesktopSettings::prefersDark() ? QColor(Qt::white) : QColor(Qt::black);
  if (color == iconColor_) return;
  iconColor_ = color;
  iconState_ = -1;  // drawn again in the new colour
  updateIcon();
}

void StatusBarController::updateIcon() {
  const int state = !engine_.running() ? 0 : engine_.bypass() ? 2 : 1;
  static const char* const tips[] = {"Ombrelin", "Ombrelin: disguised", "Ombrelin: bypass"};
  if (statusItem_) statusItem_->setToolTip(QString::fromLatin1(tips[state]));
  if (state == iconState_) return;
  iconState_ = state;
  if (!statusItem_) return;
  QIcon icon;
  for (const int px : {18, 22, 36, 44}) icon.addPixmap(QPixmap::fromImage(markImage(state == 1, state == 2, iconColor_, px)));
  statusItem_->setIcon(icon);
}
