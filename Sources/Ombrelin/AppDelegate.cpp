#include "AppDelegate.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <memory>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "EngineHooks.h"
#include "Foundation/UserDefaults.h"
#include "LongCallTest.h"
#include "ModelDownloadSelfTest.h"
#include "NeuralSelfTest.h"
#include "PanelFrameTest.h"
#include "ScreeningSelfTest.h"
#include "ScramblerEngine.h"
#include "SetupFreezeTest.h"
#include "Snapshot.h"
#include "StatusBarController.h"
#include "Visuals.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

QString AppDelegate::noTrayNotice() {
  return QStringLiteral("This desktop shows no status icons, so Ombrelin opens as a window.");
}

bool AppDelegate::present(const char* variable) { return std::getenv(variable) != nullptr; }

AppDelegate::Steps AppDelegate::Steps::standard() {
  Steps s;
  s.snapshot = [] { Snapshot::runIfRequested(); };
  // The headless modes end the process themselves, from the event loop.
  s.neuralTest = [] { NeuralSelfTest::runIfRequested(); };
  s.modelTest = [] { ModelDownloadSelfTest::runIfRequested(); };
  s.screenTest = [] { ScreeningSelfTest::runIfRequested(); };
  s.longTest = [] { LongCallTest::runIfRequested(); };
  s.migrateSettings = [](UserDefaults& d) { EngineHooks::migrateLegacySettings(d); };
  s.makeEngine = [](UserDefaults& d) { return std::make_unique<ScramblerEngine>(d); };
  s.makeUpdates = [](ScramblerEngine& e, bool start) { return EngineHooks::makeUpdates(e, start); };
  s.makeThemes = [](UserDefaults& d) { return std::make_unique<ThemeSettings>(d, true); };
  s.makeStatusBar = [](ScramblerEngine& e, QObject* u, ThemeSettings& t) {
    return std::make_unique<StatusBarController>(e, u, t);
  };
  s.panelFrameTest = [](StatusBarController& b, ScramblerEngine& e) { PanelFrameTest::runIfRequested(b, e); };
  s.setupFreezeTest = [](StatusBarController& b, ScramblerEngine& e) { SetupFreezeTest::runIfRequested(b, e); };
  s.armWatchdog = [] { EngineHooks::armWatchdog(); };
  s.recoverAfterCrash = [](ScramblerEngine& e) { EngineHooks::recoverAfterCrash(e); };
  s.showPanel = [](StatusBarController& b) { b.showPanel(); };
  s.markCleanExit = [](ScramblerEngine* e) { EngineHooks::markCleanExit(e); };
  return s;
}

AppDelegate::AppDelegate(UserDefaults& defaults, QStringList arguments, Steps steps, QObject* parent)
    : QObject(parent), defaults_(defaults), arguments_(std::move(arguments)), steps_(std::move(steps)) {}

AppDelegate::~AppDelegate() {
  // The panel's views hold the controller: they go first.
  statusBar_.reset();
  updates_.reset();
  engine_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
  steps_.snapshot();
  if (present("OMBRELIN_NEURALTEST")) return steps_.neuralTest();
  if (present("OMBRELIN_MODELTEST")) return steps_.modelTest();
  if (present("OMBRELIN_SCREENTEST")) return steps_.screenTest();
  if (present("OMBRELIN_LONGTEST")) return steps_.longTest();

  steps_.migrateSettings(defaults_);
  engine_ = steps_.makeEngine(defaults_);
  const bool testMode = present("OMBRELIN_PANELTEST") || present("OMBRELIN_SETUPTEST");
  updates_.reset(steps_.makeUpdates(*engine_, !testMode));
  themes_ = steps_.makeThemes(defaults_);
  statusBar_ = steps_.makeStatusBar(*engine_, updates_.get(), *themes_);
  steps_.panelFrameTest(*statusBar_, *engine_);
  steps_.setupFreezeTest(*statusBar_, *engine_);
  if (testMode) return;

  steps_.armWatchdog();
  if (arguments_.contains(QStringLiteral("--recovered"))) steps_.recoverAfterCrash(*engine_);
  if (!statusBar_->trayAvailable()) {
    // Nothing in the desktop can show a status icon: the panel stands as a
    // window from the start, so the application is never invisible.
    const QString noTray = noTrayNotice();
    if (engine_->notice()) {
      // One notice at a time: the one already there (the crash recovery's)
      // is read first, and this one follows once it is dismissed.
      auto waiting = std::make_shared<QMetaObject::Connection>();
      *waiting = connect(engine_.get(), &ScramblerEngine::noticeChanged, this, [this, waiting, noTray] {
        if (engine_->notice()) return;
        disconnect(*waiting);
        if (!statusBar_->trayAvailable()) engine_->setNotice(noTray);
      });
    } else {
      engine_->setNotice(noTray);
    }
    steps_.showPanel(*statusBar_);
  } else if (!engine_->onboardingDone()) {
    QTimer::singleShot(kFirstRunPanelDelayMs, statusBar_.get(), [this] { steps_.showPanel(*statusBar_); });
  }
  // A tray that comes or goes later moves the panel between icon and
  // window; the notice says why it is a window.
  connect(statusBar_.get(), &StatusBarController::trayAvailabilityChanged, this, [this](bool available) {
    // A notice already shown (the crash recovery's) is not overwritten.
    if (!available && !engine_->notice())
      engine_->setNotice(noTrayNotice());
    else if (engine_->notice() == noTrayNotice())
      engine_->setNotice(std::nullopt);
  });
  normalLaunch_ = true;
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    quitOnTerminationSignals();
  }
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  steps_.markCleanExit(engine_.get());
}

void AppDelegate::quitOnTerminationSignals() {
  if (signalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A closed terminal is an orderly end too, unless the user asked for the
  // hang-up to be ignored (nohup).
  struct sigaction hangUp {};
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}
