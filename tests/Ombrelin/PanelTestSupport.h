#pragma once
// Shared set-up of the panel's page tests: the engine controller's
// environment (a private home, a HAL folder with the built
// plug-in) under an offscreen QApplication, and a fixture with a controller,
// a navigation and the theme on a fresh defaults suite. Each test executable
// includes this header from exactly one file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include <memory>

#include "CoreAudio/SimulatedDevices.h"
#include "DesktopSettings.h"
#include "EngineFixture.h"
#include "PanelNavigation.h"
#include "PrivateHome.h"
#include "ScramblerEngine.h"
#include "Theme.h"

// fontconfig keeps its caches until exit on purpose, and libdbus the message
// buffers of the session bus connection Qt's tray and portal code open.
// Read by LeakSanitizer.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace panel_test {

// A private X server with a tray host, for the tests of real windows: the
// test executable defines PANEL_TEST_XVFB before including this header.
class XvfbSession {
 public:
  static constexpr int kWidth = 1280, kHeight = 800;
  XvfbSession() {
    // The servers end with the test process however it ends (a failed
    // assertion in set-up, a sanitizer's exit), never outliving it.
    for (QProcess* p : {&server_, &tray_, &manager_})
      p->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  }
  void start() {
    // A loaded machine now and then leaves the tray host without a window
    // (or the new server unreachable); a fresh server and tray is tried then,
    // since a failure here skips or aborts every test of the process.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (startOnce()) return;
      stop(tray_);
      stop(server_);
    }
    FAIL() << "no private X server with a tray after three tries";
  }
  // The tray host along one edge of the screen ("top" or "bottom").
  void startTray(const QString& edge = QStringLiteral("top")) { ASSERT_TRUE(trayStarted(edge)); }
  void stopTray() { stop(tray_); }
  // A small window manager, for the cases that need one.
  void startWindowManager() {
    manager_.start(QStringLiteral("openbox"), {});
    ASSERT_TRUE(manager_.waitForStarted(30000));
    QThread::msleep(500);
  }
  void stopWindowManager() { stop(manager_); }
  ~XvfbSession() {
    stop(manager_);
    stop(tray_);
    stop(server_);
  }
  static bool xdotool(const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

 private:
  bool startOnce() {
    // The server picks a free display itself and names it on its output, so
    // tests running side by side never share one. The waits are generous.
    server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight),
                                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!server_.waitForStarted(30000) || !server_.waitForReadyRead(30000)) return false;
    display_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
    if (display_.size() <= 1) return false;
    qputenv("DISPLAY", display_.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    return trayStarted(QStringLiteral("top"));
  }
  bool trayStarted(const QString& edge) {
    tray_.start(QStringLiteral("trayer"), {"--edge", edge, "--align", "right", "--widthtype", "request", "--height",
                                           "24", "--SetDockType", "true"});
    if (!tray_.waitForStarted(30000)) return false;
    return QTest::qWaitFor([] {
      return QProcess::execute(QStringLiteral("xdotool"), {"search", "--classname", "trayer"}) == 0;
    }, 20000);
  }
  static void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(3000)) p.kill();
    p.waitForFinished(1000);
  }
  QString display_;
  QProcess server_, tray_, manager_;
};

class PanelEnvironment : public ::testing::Environment {
 public:
#ifdef PANEL_TEST_XVFB
  XvfbSession xvfb;
#endif
  void SetUp() override {
#ifdef PANEL_TEST_XVFB
    xvfb.start();
#endif
    root_ = std::make_unique<PrivateHome>();
    ASSERT_TRUE(root_->isValid());
    ASSERT_FALSE(usePrivateHalFolder(*root_, OMBRELIN_PLUGIN_BUNDLE).isEmpty());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "panel_test";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process: static fonts and tokens outlive tests.
    static QApplication* app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // As the program entry does, before any theme sets its own.
    DesktopSettings::saveDesktopPalette();
    (void)app;
  }
  void TearDown() override { root_.reset(); }
  QString root() const { return root_->path(); }

 private:
  std::unique_ptr<PrivateHome> root_;
};

inline PanelEnvironment* const environment =
    static_cast<PanelEnvironment*>(::testing::AddGlobalTestEnvironment(new PanelEnvironment));

// A microphone and speakers; the plug-in adds its Feed and Microphone.
inline void useDefaultHardware() {
  hal::SimulatedDeviceConfig mic;
  mic.name = "Desk Mic";
  mic.uid = "test.mic";
  mic.transportType = kAudioDeviceTransportTypeUSB;
  mic.inputChannels = 1;
  mic.source = hal::SampleSource::tone(180);
  hal::SimulatedDeviceConfig speakers;
  speakers.name = "Speakers";
  speakers.uid = "test.speakers";
  speakers.transportType = kAudioDeviceTransportTypeBuiltIn;
  speakers.outputChannels = 2;
  hal::SimulatedDevices::configure({mic, speakers}, "test.mic", "test.speakers");
}

class PanelFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    useDefaultHardware();
    engine = newEngine(probe.calls());
    engine->setAutoMode(false);
    themes = std::make_unique<ThemeSettings>(*defaults, false);
  }
  void TearDown() override {
    engine.reset();
    EngineFixture::TearDown();
  }

  // A top-level window of the panel's width holding `w`, shown and active,
  // so that window shortcuts reach it.
  template <typename W>
  W* show(W* w) {
    host = std::make_unique<QWidget>();
    host->setFixedWidth(320);
    w->setParent(host.get());
    w->setFixedWidth(320);
    host->resize(320, std::max(100, w->sizeHint().height()));
    host->show();
    w->show();
    QApplication::setActiveWindow(host.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
    return w;
  }

  static void press(QWidget* target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(target->window(), static_cast<Qt::Key>(key), mods);
    QCoreApplication::processEvents();
  }

  std::unique_ptr<ScramblerEngine> engine;
  std::unique_ptr<ThemeSettings> themes;
  PanelNavigation nav;
  std::unique_ptr<QWidget> host;
};

}  // namespace panel_test
