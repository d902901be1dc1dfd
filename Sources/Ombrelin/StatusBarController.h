#pragma once
// The status item and its dropdown panel. The status item is a tray icon
// whose picture follows the controller (off, disguising, bypass); a click
// with either button opens the 320 pt panel under it, which grows and
// shrinks with its content, keeps its top edge while it does, and closes on a
// second click, a click anywhere else, Escape (after closing an open
// confirmation) or when it loses focus. Where the desktop has no tray, the
// panel is an ordinary window instead, so the application is never
// invisible; a tray that appears or goes later moves it between the two.
// Main thread only.
#include <QImage>
#include <QObject>
#include <QRect>
#include <QWidget>

#include <functional>

#include "PanelNavigation.h"

class DesktopAppearanceWatcher;
class MenuBarPanel;
class QSystemTrayIcon;
class QTimer;
class QVariantAnimation;
class ScramblerEngine;
class ThemeSettings;

// The panel window. As a pop-up it holds the pointer while open, so a click
// anywhere else reaches it (and closes it) instead of another window; that
// press is not replayed, so a click on our own tray icon only closes.
class DropdownPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr double cornerRadius = 12, borderWidth = 0.5;
  explicit DropdownPanel(bool popup);
  bool isPopup() const { return popup_; }
  // Switches between pop-up and ordinary window; hides it.
  void setPopup(bool popup);

  std::function<void()> onEscape;
  std::function<void()> onHidden;      // hidden by anyone, Qt's pop-up handling included
  std::function<void()> onDeactivated;  // lost focus after having had it
  std::function<bool()> keepOpen;       // refuses closing while true
  std::function<void()> onCloseRequest;  // the ordinary window's close button
  bool quitting = false;                 // closes are final from now on

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void applyKind();

  bool popup_;
  bool wasActive_ = false;
  QWidget* border_;
};

class StatusBarController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPanelWidth = 320, kMinimumHeight = 200, kMargin = 8, kGap = 6;
  static constexpr int kResizeMs = 200;
  static constexpr int kMarkPoints = 18;
  // How often the desktop is asked whether it has a tray.
  static constexpr int kTrayPollMs = 1500;

  // Where the panel goes for a tray icon at `icon` (empty when the tray
  // reports no geometry) on a screen whose available area is `available`:
  // centred under the icon (above it when the tray is at the bottom), or at
  // the top right; always inside the available area, no taller than it.
  static QRect panelFrame(QRect icon, QRect available, int height);
  // The panel at `current` resized to `height`: the edge facing the icon
  // (the bottom one when `anchorBottom`) stays put as long as the panel
  // stays inside `available`, which wins otherwise.
  static QRect resizedFrame(QRect current, int height, QRect available, bool anchorBottom);

  // The product mark at `pixels` square in `color`: filled, outlined, or
  // outlined with a centre dot.
  static QImage markImage(bool filled, bool dot, QColor color, int pixels);

  StatusBarController(ScramblerEngine& engine, QObject* updates, ThemeSettings& themes, QObject* parent = nullptr);
  ~StatusBarController() override;

  void showPanel();
  void closePanel();
  void togglePanel();
  bool isOpen() const { return open_; }

  PanelNavigation& navigation() { return navigation_; }
  DropdownPanel* panel() const { return panel_; }
  MenuBarPanel* hosting() const { return hosting_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  bool trayAvailable() const { return trayAvailable_; }
  // Moves between icon and window; the poll calls it with the desktop's answer.
  void setTrayAvailable(bool available);
  QColor iconColor() const { return iconColor_; }
  int iconState() const { return iconState_; }
  double contentHeight() const { return contentHeight_; }
  QVariantAnimation* resizeAnimation() const { return resize_; }
  bool keepOpenForTest = false;

  // Tests place the icon where they like (a real tray reports its own).

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 signals:
  void panelShown();
  void panelClosed();
  void trayAvailabilityChanged(bool available);

 private:
  void contentHeightChanged(double h);
  void applyTheme();
  void refreshIconColor();
  void createStatusItem();
  void updateIcon();
  void panelHidden();
  void finishClosing();
  void resetAfterClosing();
  void escape();

  ScramblerEngine& engine_;
  ThemeSettings& themes_;
  PanelNavigation navigation_;
  QSystemTrayIcon* statusItem_ = nullptr;
  bool trayAvailable_;
  DropdownPanel* panel_;
  MenuBarPanel* hosting_;
  QVariantAnimation* resize_;
  QTimer* trayPoll_;
  DesktopAppearanceWatcher* appearanceWatcher_;
  QRect available_;            // the screen area the open panel keeps inside
  bool anchorBottom_ = false;  // the tray is below the panel
  double contentHeight_ = 0;
  int iconState_ = -1;
  bool open_ = false;
  bool resetPending_ = false;
  std::function<QRect()> iconGeometry_;
  QColor iconColor_;
};
