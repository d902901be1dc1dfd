// The program entry: a tray application without a main window. The watchdog
// child is decided before anything of the interface exists; everything else
// happens in the delegate's launch, inside the main loop.
#include <QApplication>

#include <cstdlib>

#include "AppDelegate.h"
#include "MainThread.h"
#include "DesktopSettings.h"
#include "Foundation/UserDefaults.h"
#include "Motion.h"
#include "ScramblerEngine.h"
#include "SingleInstance.h"
#include "Snapshot.h"
#include "StatusBarController.h"
#include "Watchdog.h"

int main(int argc, char** argv) {
  UserDefaults::setStandardDomainName(ScramblerEngine::bundleIdentifier());
  Watchdog::runIfRequested();
  // A Wayland shell offers no tray of the kind Qt can use and no window
  // placement: run through XWayland.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  Snapshot::prepareProcess();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ombrelin"));
  // Before our theme replaces it: the tray icon's colour follows the desktop's.
  DesktopSettings::saveDesktopPalette();
  // A second launch hands over to the running one.
  SingleInstance instance;
  if (SingleInstance::applies() && !instance.claim()) return 0;
  // Closing the panel never quits.
  QApplication::setQuitOnLastWindowClosed(false);
  Motion::setReduceMotion(DesktopSettings::reduceMotion());
  AppDelegate delegate(UserDefaults::standard(), QApplication::arguments());
  QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, [&delegate] {
    if (StatusBarController* bar = delegate.statusBar()) bar->showPanel();
  });
  MainThread::post(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return QApplication::exec();
}
