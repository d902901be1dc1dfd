// The application's start-up order as a trace of its steps, for the normal
// launch, a relaunch after a crash, every diagnostic variable and the panel
// probes; the will-terminate record on quit, SIGTERM and SIGHUP; the watchdog
// child of the real executable; and the panel's placement rules.
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <csignal>

#include "AppDelegate.h"
#include "PanelTestSupport.h"
#include "StatusBarController.h"

namespace {

using panel_test::PanelFixture;

class AppStartupTest : public PanelFixture {
 protected:
  void TearDown() override {
    for (const char* v : kVariables) qunsetenv(v);
    PanelFixture::TearDown();
  }
  static constexpr const char* kVariables[] = {"OMBRELIN_SNAPSHOT",   "OMBRELIN_NEURALTEST", "OMBRELIN_MODELTEST",
                                               "OMBRELIN_SCREENTEST", "OMBRELIN_LONGTEST",   "OMBRELIN_PANELTEST",
                                               "OMBRELIN_SETUPTEST"};

  // Every step records its name; the objects are the real ones.
  AppDelegate::Steps recording() {
    AppDelegate::Steps s;
    auto note = [this](const char* name) { return [this, name] { trace << name; }; };
    s.snapshot = note("snapshot");
    s.neuralTest = note("neuralTest");
    s.modelTest = note("modelTest");
    s.screenTest = note("screenTest");
    s.longTest = note("longTest");
    s.migrateSettings = [this](UserDefaults&) { trace << "migrate"; };
    s.makeEngine = [this](UserDefaults&) {
      trace << "engine";
      return std::move(engine);
    };
    s.makeUpdates = [this](ScramblerEngine&, bool start) {
      trace << (start ? "updates" : "inertUpdates");
      return new QObject;
    };
    s.makeThemes = [this](UserDefaults& d) {
      trace << "themes";
      return std::make_unique<ThemeSettings>(d, false);
    };
    s.makeStatusBar = [this](ScramblerEngine& e, QObject* u, ThemeSettings& t) {
      trace << "statusBar";
      return std::make_unique<StatusBarController>(e, u, t);
    };
    s.panelFrameTest = [this](StatusBarController&, ScramblerEngine&) { trace << "panelFrameTest"; };
    s.setupFreezeTest = [this](StatusBarController&, ScramblerEngine&) { trace << "setupFreezeTest"; };
    s.armWatchdog = note("armWatchdog");
    s.recoverAfterCrash = [this](ScramblerEngine&) { trace << "recoverAfterCrash"; };
    s.showPanel = [this](StatusBarController&) { trace << "showPanel"; };
    s.markCleanExit = [this](ScramblerEngine*) { trace << "cleanExit"; };
    return s;
  }

  QStringList trace;
};

TEST_F(AppStartupTest, StepsRunInOrderForEachKindOfProcess) {
  const QStringList launch{"snapshot", "migrate", "engine", "updates", "themes", "statusBar", "panelFrameTest",
                           "setupFreezeTest", "armWatchdog"};
  const QStringList probeRun{"snapshot", "migrate", "engine", "inertUpdates", "themes", "statusBar", "panelFrameTest",
                          "setupFreezeTest"};
  struct Case {
    std::vector<const char*> variables;  // set, to an empty value
    QStringList arguments;
    QStringList trace;
    bool statusBar;
  } cases[] = {
      // Offscreen there is no tray: the panel opens as a window at once.
      {{}, {}, launch + QStringList{"showPanel"}, true},
      {{}, {"--recovered"}, launch + QStringList{"recoverAfterCrash", "showPanel"}, true},
      {{}, {"--recovered=1"}, launch + QStringList{"showPanel"}, true},
      {{"OMBRELIN_NEURALTEST", "OMBRELIN_PANELTEST"}, {}, {"snapshot", "neuralTest"}, false},
      {{"OMBRELIN_MODELTEST", "OMBRELIN_SCREENTEST"}, {}, {"snapshot", "modelTest"}, false},
      {{"OMBRELIN_SCREENTEST", "OMBRELIN_LONGTEST"}, {}, {"snapshot", "screenTest"}, false},
      {{"OMBRELIN_LONGTEST"}, {}, {"snapshot", "longTest"}, false},
      {{"OMBRELIN_PANELTEST"}, {"--recovered"}, probeRun, true},
      {{"OMBRELIN_SETUPTEST"}, {"--recovered"}, probeRun, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace.join(' ').toStdString());
    for (const char* v : kVariables) qunsetenv(v);
    for (const char* v : c.variables) qputenv(v, QByteArray());
    newDefaults();
    engine = newEngine(probe.calls());
    trace.clear();
    AppDelegate delegate(*defaults, QStringList{"Ombrelin"} + c.arguments, recording());
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(delegate.statusBar() != nullptr, c.statusBar);
    EXPECT_EQ(delegate.normalLaunch(), c.trace.contains("armWatchdog"));
  }
}

TEST_F(AppStartupTest, NoTrayMeansAWindowAndANotice) {
  AppDelegate::Steps steps = recording();
  steps.showPanel = [](StatusBarController& bar) { bar.showPanel(); };
  AppDelegate delegate(*defaults, {"Ombrelin"}, steps);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(delegate.statusBar());
  EXPECT_FALSE(delegate.statusBar()->trayAvailable());
  EXPECT_FALSE(delegate.statusBar()->statusItem());
  EXPECT_TRUE(delegate.statusBar()->panel()->isVisible());
  EXPECT_FALSE(delegate.statusBar()->panel()->isPopup());
  EXPECT_TRUE(delegate.engine()->notice().has_value());
  // Escape resets the window but never hides it: nothing else could bring it back.
  delegate.statusBar()->navigation().setPage(PanelNavigation::Page::settings);
  delegate.statusBar()->closePanel();
  EXPECT_TRUE(delegate.statusBar()->panel()->isVisible());
  EXPECT_EQ(delegate.statusBar()->navigation().page(), PanelNavigation::Page::main);
}

TEST_F(AppStartupTest, WithoutATrayTheRecoveryNoticeComesFirstAndTheNoTrayNoticeAfterIt) {
  AppDelegate::Steps steps = recording();
  steps.recoverAfterCrash = [](ScramblerEngine& e) { e.recoverAfterCrash(); };
  AppDelegate delegate(*defaults, {"Ombrelin", "--recovered"}, steps);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(delegate.statusBar());
  ASSERT_FALSE(delegate.statusBar()->trayAvailable());
  EXPECT_EQ(delegate.engine()->notice().value_or(""), QStringLiteral("Ombrelin quit unexpectedly and restarted itself."));
  delegate.engine()->setNotice(std::nullopt);  // dismissed
  EXPECT_EQ(delegate.engine()->notice().value_or(""),
            QStringLiteral("This desktop shows no status icons, so Ombrelin opens as a window."));
  delegate.engine()->setNotice(std::nullopt);
  EXPECT_FALSE(delegate.engine()->notice().has_value()) << "shown once";
}

TEST_F(AppStartupTest, OrderlyExitsRecordACleanExitOnlyAfterANormalLaunch) {
  struct Case {
    const char* variable;
    int signal;  // 0: a quit
    bool clean;
  } cases[] = {{nullptr, 0, true},
               {nullptr, SIGTERM, true},
               {nullptr, SIGHUP, true},  // the terminal closed
               {"OMBRELIN_SETUPTEST", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    for (const char* v : kVariables) qunsetenv(v);
    if (c.variable) qputenv(c.variable, "1");
    engine = newEngine(probe.calls());
    trace.clear();
    AppDelegate delegate(*defaults, {"Ombrelin"}, recording());
    delegate.applicationDidFinishLaunching();
    QTimer::singleShot(0, qApp, [&] {
      if (c.signal != 0)
        std::raise(c.signal);
      else
        QCoreApplication::quit();
    });
    // A loop that does not end by itself ends with 1.
    QTimer::singleShot(3000, qApp, [] { QCoreApplication::exit(1); });
    const int rc = QApplication::exec();
    if (c.clean) {
      EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(trace.contains("cleanExit"), c.clean);
    EXPECT_EQ(trace.count("cleanExit"), c.clean ? 1 : 0);
  }
}

TEST(AppEntryTest, WatchdogChildNeverStartsTheInterface) {
  // The child of a process that already ended cleanly: it has nothing to do
  // and ends, without a window, a status item or the controller's settings.
  // It reads the application's own domain, in this test's configuration folder.
  const QString domain = QStringLiteral("org.ombrelin.Ombrelin");
  auto defaults = UserDefaults::suite(domain);
  ASSERT_TRUE(defaults);
  ASSERT_TRUE(defaults->set(true, QStringLiteral("watchdogCleanExit")));
  // Should the child decide wrongly, its relaunch budget is spent anyway, so
  // no application is left running after the test.
  const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  ASSERT_TRUE(defaults->set(QVariantList{now, now, now}, QStringLiteral("watchdogRecoveries")));
  QProcess ended;
  ended.start("sleep", {"0.1"});
  ASSERT_TRUE(ended.waitForStarted());
  const qint64 pid = ended.processId();
  ASSERT_TRUE(ended.waitForFinished());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  child.start(QStringLiteral(OMBRELIN_APP_EXECUTABLE), {"--watchdog", QString::number(pid)});
  ASSERT_TRUE(child.waitForFinished(10000));
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
  defaults = UserDefaults::suite(domain);
  defaults->synchronize();
  EXPECT_FALSE(defaults->objectForKey(QStringLiteral("onboardingDone")).isValid());
  EXPECT_FALSE(defaults->objectForKey(QStringLiteral("theme")).isValid());
  EXPECT_TRUE(defaults->boolForKey(QStringLiteral("watchdogCleanExit")));
}

TEST(PanelPlacementTest, UnderTheIconInsideTheScreen) {
  const QRect screen(0, 0, 1280, 800);
  struct Case {
    QRect icon, available;
    int height;
    QRect frame;
  } cases[] = {
      {{600, 0, 22, 22}, screen, 300, {451, 28, 320, 300}},        // centred under it
      {{1256, 0, 22, 22}, screen, 300, {952, 28, 320, 300}},       // far right: 8 inside
      {{0, 0, 22, 22}, screen, 300, {8, 28, 320, 300}},            // far left: 8 inside
      {{600, 778, 22, 22}, screen, 300, {451, 472, 320, 300}},     // tray at the bottom: above it
      {{}, screen, 300, {952, 6, 320, 300}},                       // no geometry: top right
      {{100, 0, 22, 22}, {0, 0, 330, 800}, 300, {2, 28, 320, 300}},  // too narrow: the right margin wins
      {{600, 0, 22, 22}, {0, 0, 1280, 200}, 300, {451, 0, 320, 200}},  // taller than the screen: cut to it
  };
  for (const Case& c : cases) EXPECT_EQ(StatusBarController::panelFrame(c.icon, c.available, c.height), c.frame);
}

TEST(PanelPlacementTest, ResizingKeepsTheEdgeFacingTheIconInsideTheScreen) {
  const QRect screen(0, 24, 1280, 776);  // a tray along the top
  const QRect low(0, 0, 1280, 776);      // a tray along the bottom
  struct Case {
    QRect current;
    int height;
    QRect available;
    bool anchorBottom;
    QRect frame;
  } cases[] = {
      {{952, 29, 320, 300}, 420, screen, false, {952, 29, 320, 420}},     // grows downwards
      {{952, 29, 320, 420}, 300, screen, false, {952, 29, 320, 300}},     // shrinks upwards
      {{952, 400, 320, 300}, 500, screen, false, {952, 300, 320, 500}},   // would leave the screen: pushed up
      {{952, 470, 320, 300}, 653, low, true, {952, 117, 320, 653}},       // grows upwards, bottom fixed
      {{952, 117, 320, 653}, 311, low, true, {952, 459, 320, 311}},       // shrinks downwards
      {{952, 300, 320, 300}, 700, low, true, {952, 0, 320, 700}},         // would leave the top: pushed down
      {{952, 29, 320, 300}, 900, screen, false, {952, 24, 320, 776}},     // taller than the screen: cut to it
      {{952, 470, 320, 300}, 900, low, true, {952, 0, 320, 776}},
  };
  for (const Case& c : cases) {
    const QRect r = StatusBarController::resizedFrame(c.current, c.height, c.available, c.anchorBottom);
    EXPECT_EQ(r, c.frame) << r.y() << " " << r.height();
  }
}

}  // namespace
