// The controller's installation, removal, login-item, crash-recovery and
// preview hooks, end to end: the real plug-in bundle installed into a sandbox
// HAL folder by a real shell through the confined stand-in pkexec, the
// in-process audio server restarted, the chain started again afterwards.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <csignal>

#include <cmath>
#include <memory>
#include <vector>

#include "AVFoundation/MicrophonePermission.h"
#include "AppResources.h"
#include "CoreAudio/AudioServer.h"
#include "EngineFixture.h"
#include "Foundation/Bundle.h"
#include "InstallerTestSupport.h"
#include "LegacyMigration.h"
#include "NaturalModel.h"
#include "ServiceManagement/SMAppService.h"
#include "StandInPkexec.h"

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(false);

const char* const kMicUID = "test-mic";

class InstallerHooks : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(sandbox.isValid());
    StandInPkexec::openUp(sandbox.path());
    hal = sandbox.path() + "/HAL";
    resources = sandbox.path() + "/Resources";
    ASSERT_TRUE(QDir().mkpath(hal));
    ASSERT_TRUE(QDir().mkpath(resources));
    // Only Resources gets the bundle here. HAL stays empty, so an engine built without
    // preinstall() first reports notInstalled.
    copyPlugIn(resources);
    StandInPkexec::handOver(sandbox.path());
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", QFile::encodeName(hal));
    AppResources::setFolderOverride(resources);
    // The restart follows the change of folder, because the server has to look for plug-ins again
    // in the sandbox.
    hal::AudioServer::shared().restart();
    useHardware({simulatedDevice("Test Microphone", kMicUID, 1, 0)}, kMicUID);
    pkexec = std::make_unique<StandInPkexec>(sandbox.path());
  }
  void TearDown() override {
    engine.reset();
    pkexec.reset();
    AppResources::setFolderOverride(std::nullopt);
    Bundle::setMainOverride(std::nullopt);
    // Points back at the environment's own folder instead of unsetting the variable. The sandbox
    // is deleted with the fixture, and the restart below must not look there.
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", (kEnvironment->root() + "/hal").toUtf8());
    hal::AudioServer::shared().restart();
    EngineFixture::TearDown();
  }

  // The target must not exist yet: cp -R onto an existing directory would put the bundle inside
  // it. A failed assertion leaves only this helper, and the caller goes on.
  static void copyPlugIn(const QString& folder) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"),
                                {"-R", QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), folder + "/OmbrelinMic.driver"}),
              0);
  }
  // The plug-in already installed, as the audio server finds it at start.
  void preinstall() {
    copyPlugIn(hal);
    StandInPkexec::handOver(hal);
    // The restart in SetUp saw an empty folder, so without a second one the copied plug-in would
    // go unnoticed.
    hal::AudioServer::shared().restart();
  }
  // Uses the fixture's defaults unless others are passed. Assigning over an existing engine
  // constructs the new one before the old one is destroyed, so a test that needs them strictly
  // apart resets `engine` first.
  void makeEngine(UserDefaults* on = nullptr) {
    engine = std::make_unique<ScramblerEngine>(on ? *on : *defaults);
    connect();
  }
  // Appends the new state at every signal, so one complete install reads {true, false}. The list
  // is not cleared between engines, and an engine built without makeEngine() does not feed it.
  void connect() {
    QObject::connect(engine.get(), &ScramblerEngine::installingChanged,
                     [this] { installing.push_back(engine->installing()); });
  }
  // Returns true at once when no install is running. It is useful right after installDriver()
  // because that call raises installing() before it returns. False means the time ran out.
  bool waitUntilInstalled(int ms = 20000) {
    return pumpUntil([&] { return !engine->installing(); }, ms);
  }

  QTemporaryDir sandbox;
  QString hal, resources;
  std::unique_ptr<StandInPkexec> pkexec;
  std::unique_ptr<ScramblerEngine> engine;
  std::vector<bool> installing;
};

TEST_F(InstallerHooks, InstallRestartsARunningChainAfterTheFollowUpAndHoldsAutomaticStarts) {
  preinstall();
  makeEngine();
  ASSERT_EQ(engine->driverState(), DriverState::installed);
  engine->start();
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();

  // With the prompt held, the install stays pending until release(), which gives the checks below
  // a stable middle state.
  pkexec->hold();
  engine->installDriver();
  EXPECT_FALSE(engine->running());
  EXPECT_TRUE(engine->installing());
  engine->installDriver();  // while one runs: nothing

  // A call listening during the install does not start the chain in the
  // middle of the audio-server restart.
  ListeningClient call(ScramblerEngine::kMicrophoneUID);
  ASSERT_TRUE(call.start());
  // A check that something does not happen needs time to pass, so the loop runs for 1.5 s with the
  // call listening.
  pump(1500);
  EXPECT_FALSE(engine->running());
  EXPECT_TRUE(engine->micInUse()) << "the microphone-in-use tracking goes on";

  // Timed from the install's end, where the follow-up starts, not from
  // whenever a busy machine lets the loop below notice it.
  QElapsedTimer clock;
  const auto timing = QObject::connect(engine.get(), &ScramblerEngine::installingChanged, [&] {
    if (!engine->installing()) clock.start();
  });
  pkexec->release();
  ASSERT_TRUE(waitUntilInstalled());
  // One prompt and one {true, false} pair show that the second installDriver() call neither queued
  // another install nor signalled anything.
  EXPECT_EQ(pkexec->calls(), 1);
  EXPECT_EQ(installing, std::vector<bool>({true, false}));
  EXPECT_FALSE(engine->errorMessage());
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 20000));
  // The lambda refers to the local clock while the engine lives on until TearDown, so the
  // connection is cut before the clock goes out of scope.
  QObject::disconnect(timing);
  // The 50 ms of slack allows for a timer that fires slightly early.
  EXPECT_GE(clock.elapsed(), ScramblerEngine::kInstallFollowUpMs - 50);
  EXPECT_FALSE(engine->startedAutomatically()) << "the chain ran as the user's; it comes back so";
  EXPECT_EQ(engine->driverState(), DriverState::installed);
  EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), DriverInstaller::version(resources + "/OmbrelinMic.driver"));
}

TEST_F(InstallerHooks, RoutingChangesDuringAnInstallWaitForItsFollowUp) {
  // Replaces the single microphone from SetUp, so that there is a second input to switch to.
  useHardware({simulatedDevice("Test Microphone", kMicUID, 1, 0),
               simulatedDevice("Second Microphone", "second-mic", 1, 0)},
              kMicUID);
  preinstall();
  // Built directly rather than with makeEngine(), because the probe's calls have to be passed in
  // for probe.engines to count.
  engine = std::make_unique<ScramblerEngine>(*defaults, probe.calls());
  pkexec->hold();
  engine->installDriver();
  engine->start();  // the user's own start is not held
  ASSERT_TRUE(engine->running());
  // The baseline is taken after the start. Changing the input must leave the count alone, and the
  // follow-up must then raise it by exactly one, so the new input and the replaced devices share a
  // single restart.
  const int engines = probe.engines;
  engine->setInputUID(QStringLiteral("second-mic"));
  EXPECT_EQ(probe.engines, engines) << "no restart while installing";
  EXPECT_EQ(engine->defaults().stringForKey(QStringLiteral("inputUID")), QStringLiteral("second-mic"))
      << "the setting is still written";
  pkexec->release();
  ASSERT_TRUE(waitUntilInstalled());
  // The follow-up's refresh finds the chain on devices the restart replaced.
  ASSERT_TRUE(pumpUntil([&] { return probe.engines == engines + 1; }, 5000));
  EXPECT_TRUE(engine->running());
}

TEST_F(InstallerHooks, AFirstInstallBringsTheDevicesAfterTheFollowUp) {
  makeEngine();
  ASSERT_EQ(engine->driverState(), DriverState::notInstalled);
  engine->installDriver();
  ASSERT_TRUE(waitUntilInstalled());
  EXPECT_FALSE(engine->errorMessage());
  // The feed device is already there when installing() falls, whereas the engine's own
  // driverState() gets up to 5 s to catch up.
  EXPECT_TRUE(AudioHardware::device(QString::fromLatin1(ScramblerEngine::kFeedUID))) << "the server restarted";
  EXPECT_TRUE(pumpUntil([&] { return engine->driverState() == DriverState::installed; }, 5000));
  // No chain ran before the install, so there is none to bring back.
  EXPECT_FALSE(engine->running());
}

TEST_F(InstallerHooks, AFailedInstallKeepsItsErrorAfterTheRestartAndADismissedOneShowsNothing) {
  preinstall();
  makeEngine();
  engine->start();
  ASSERT_TRUE(engine->running());
  pkexec->setAnswer(StandInPkexec::Answer::deny);
  engine->installDriver();
  ASSERT_TRUE(waitUntilInstalled());
  const QString failure = QStringLiteral("Installation failed: Not authorized");
  EXPECT_EQ(engine->errorMessage(), failure);
  // The chain that ran before comes back even though the install was denied, and its start must
  // not wipe the failure message, which is compared again afterwards.
  ASSERT_TRUE(pumpUntil([&] { return engine->running(); }, 5000));
  EXPECT_EQ(engine->errorMessage(), failure);

  // Clears both traces of the first half. With the chain stopped and no message left, whatever
  // shows up below comes from the dismissed prompt.
  engine->stop();
  engine->setErrorMessage(std::nullopt);
  pkexec->setAnswer(StandInPkexec::Answer::dismiss);
  engine->installDriver();
  ASSERT_TRUE(waitUntilInstalled());
  EXPECT_FALSE(engine->errorMessage());
  EXPECT_FALSE(engine->installing());
  // Leaves time for a restart to show itself. The user had stopped the chain, so none may come.
  pump(1700);
  EXPECT_FALSE(engine->running());
}

// Quitting while the administrator prompt is open: the prompt is ended, the
// application's teardown finds nothing to wait for, and the install's result
// is never acted on.
TEST_F(InstallerHooks, QuittingEndsAnOpenPrompt) {
  // There is no preinstall() here, so a plug-in found in HAL at the end could only come from the
  // install going ahead.
  makeEngine();
  pkexec->hold();
  engine->installDriver();
  ASSERT_TRUE(pumpUntil([&] { return pkexec->pid() > 0; }, 60000)) << "the prompt is open";
  const pid_t prompt = pkexec->pid();
  // quit() has no effect before exec() is running, so it is posted to fire as soon as the loop
  // starts.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(0)) << "nothing for the application's exit to wait for";
  EXPECT_TRUE(pumpUntil(
      [&] {
        // Signal 0 only asks whether the process exists. One that has ended but is not yet reaped
        // still counts as existing, so ESRCH proves both steps. errno is cleared first so that an
        // old value cannot match.
        errno = 0;
        return ::kill(prompt, 0) == -1 && errno == ESRCH;
      },
      60000))
      << "pkexec ended and reaped";
  // Lifting the hold after the prompt has ended gives any surviving shell the chance to carry on,
  // which the missing plug-in below rules out.
  pkexec->release();
  pump(300);
  EXPECT_EQ(pkexec->calls(), 1);
  EXPECT_FALSE(QFileInfo::exists(hal + "/OmbrelinMic.driver"));
  EXPECT_TRUE(engine->installing()) << "no result was delivered";
  EXPECT_FALSE(engine->errorMessage());
}

// The application's own files, for the uninstall.
class Uninstall : public InstallerHooks {
 protected:
  void SetUp() override {
    InstallerHooks::SetUp();
    // Each variable gets a folder of its own name below home, so XDG_DATA_HOME points to
    // home/XDG_DATA_HOME, as data() and cache() expect.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      qputenv(variable, (home.path() + '/' + variable).toUtf8());
    preinstall();
  }
  void TearDown() override {
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) qunsetenv(variable);
    InstallerHooks::TearDown();
  }

  // An application bundle with this identifier, its settings, models,
  // folders, login item and a denied microphone permission.
  void install(const QString& identifier) {
    // The serial gives every call a separate folder, Apps1, Apps2 and so on, since one test
    // installs three times and each uninstall takes its bundle away.
    bundle = home.path() + QStringLiteral("/Apps%1/Ombrelin.app").arg(++serial);
    ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/MacOS"));
    QFile info(bundle + "/Contents/Info.plist");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write(("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                identifier + "</string><key>CFBundleExecutable</key><string>Ombrelin</string></dict></plist>")
                   .toUtf8());
    info.close();
    QFile executable(bundle + "/Contents/MacOS/Ombrelin");
    ASSERT_TRUE(executable.open(QIODevice::WriteOnly));
    executable.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The order matters from here on: the identifier is read from the overridden bundle, it names
    // the standard defaults domain, and only then is the engine built on those defaults.
    Bundle::setMainOverride(bundle);
    b = ScramblerEngine::bundleIdentifier();
    UserDefaults::setStandardDomainName(b);
    makeEngine(&UserDefaults::standard());
    engine->setAutoMode(false);
    engine->saveVoice(QStringLiteral("Mine"));
    engine->setLaunchAtLogin(true);
    ASSERT_TRUE(engine->launchAtLogin());
    // Gives the earlier version's domain a value, so that its removal, or its survival, can be
    // seen.
    ASSERT_TRUE(engine->defaults().setPersistentDomain({{"autoMode", true}}, LegacyMigration::legacyIDs.first()));
    // appFolders() depends on `b`, so this has to follow the assignment above. The file in each
    // folder means that deleting an empty directory is not enough.
    for (const QString& folder : appFolders()) {
      ASSERT_TRUE(QDir().mkpath(folder));
      QFile(folder + "/file").open(QIODevice::WriteOnly);
    }
    // Neighbours inside the same base folders, which an uninstall has to leave alone.
    for (const QString& folder : {data() + "/other", cache() + "/other", home.path() + "/XDG_STATE_HOME/other"})
      ASSERT_TRUE(QDir().mkpath(folder));
    MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::denied);
  }
  QString data() const { return home.path() + "/XDG_DATA_HOME"; }
  QString cache() const { return home.path() + "/XDG_CACHE_HOME"; }
  // Folders named after the identifier are listed only when it is a plain name. With "..", cache()
  // + "/.." would be the home folder itself, and the set-up would put a file there.
  QStringList appFolders() const {
    QStringList folders{NaturalModel::modelsFolder(), NaturalModel::cacheFolder(), data() + "/Ombrelin/Previews"};
    if (!b.contains('/') && !b.contains(QLatin1String("..")))
      folders << cache() + '/' + b << data() + '/' + b << home.path() + "/XDG_STATE_HOME/" + b;
    return folders;
  }
  // Runs the main loop until the application exits; its status.
  int runUntilExit() {
    // If the exit never comes, the guard ends the loop after 30 s with status 99, so a stuck
    // uninstall fails a comparison with 0 instead of hanging the run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    return QCoreApplication::exec();
  }

  QTemporaryDir home;
  QString bundle, b;
  int serial = 0;
};

TEST_F(Uninstall, RemovesEverythingMovesTheAppToTheTrashThenExits) {
  install(QStringLiteral("local.ombrelin.test"));
  // Sampled while aboutToQuit is being emitted. Looking only after exec() has returned would not
  // show that the move came before the exit.
  bool bundleGoneAtExit = false;
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   [&] { bundleGoneAtExit = !QFileInfo::exists(bundle); });
  engine->uninstallEverything();
  engine->uninstallEverything();  // while one runs: nothing
  EXPECT_TRUE(engine->installing());
  EXPECT_EQ(runUntilExit(), 0);
  EXPECT_TRUE(bundleGoneAtExit) << "the exit comes only after the move to the Trash";
  EXPECT_EQ(pkexec->calls(), 1);
  EXPECT_EQ(installing, std::vector<bool>({true, false}));

  EXPECT_FALSE(QFileInfo::exists(hal + "/OmbrelinMic.driver"));
  EXPECT_FALSE(engine->defaults().persistentDomain(b)) << "every setting";
  EXPECT_FALSE(engine->defaults().persistentDomain(LegacyMigration::legacyIDs.first()));
  for (const QString& folder : appFolders()) EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
  // The parent of Previews has to go as well, not just the folder listed in appFolders().
  EXPECT_FALSE(QFileInfo::exists(data() + "/Ombrelin"));
  EXPECT_TRUE(QFileInfo::exists(data() + "/other"));
  EXPECT_TRUE(QFileInfo::exists(cache() + "/other"));
  EXPECT_FALSE(engine->launchAtLogin());
  EXPECT_EQ(MicrophonePermission::authorizationStatus(), AVAuthorizationStatus::authorized) << "reset";
  EXPECT_TRUE(QFileInfo::exists(data() + "/Trash/files/Ombrelin.app/Contents/Info.plist"));

  // Nothing writes the settings back: not the setters, not the timers.
  engine->setAutoMode(true);
  engine->shuffleVoice();
  engine->noteCleanExit();
  // Gives delayed writes time to fire before the domain is checked again.
  pump(1200);
  EXPECT_FALSE(engine->defaults().persistentDomain(b));
}

TEST_F(Uninstall, AnIdentifierThatIsNoFolderNameDeletesNoFolder) {
  // Appended to the cache folder, ".." and "a/../.." both lead to the home folder, and "x/y" leads
  // to a folder nested in another. None may be used as a deletion path.
  for (const char* identifier : {"..", "a/../..", "x/y"}) {
    install(QString::fromLatin1(identifier));
    pkexec->setAnswer(StandInPkexec::Answer::run);
    engine->uninstallEverything();
    EXPECT_EQ(runUntilExit(), 0) << identifier;
    for (const QString& folder : {cache(), data(), home.path() + "/XDG_STATE_HOME", cache() + "/other"})
      EXPECT_TRUE(QFileInfo::exists(folder)) << identifier << ": " << folder.toStdString();
    // This folder does not depend on the identifier. Its absence shows that the uninstall really
    // ran and skipped only the paths built from the identifier.
    EXPECT_FALSE(QFileInfo::exists(NaturalModel::modelsFolder())) << identifier;
    // The uninstall removed the plug-in, so the next round needs it back, and the target of the
    // copy is free again.
    preinstall();
  }
}

TEST_F(Uninstall, AFailedOrDismissedRemovalKeepsEverything) {
  install(QStringLiteral("local.ombrelin.kept"));
  // Both answers work on the same installation, so the second round also shows that the first one
  // left everything in place.
  for (const auto answer : {StandInPkexec::Answer::deny, StandInPkexec::Answer::dismiss}) {
    pkexec->setAnswer(answer);
    engine->setErrorMessage(std::nullopt);
    engine->uninstallEverything();
    // A removal that does not succeed must not end the application, so the test waits for the
    // install state here instead of running the loop to its exit.
    ASSERT_TRUE(waitUntilInstalled());
    pump(200);
    if (answer == StandInPkexec::Answer::deny)
      EXPECT_EQ(engine->errorMessage(), QStringLiteral("Installation failed: Not authorized"));
    else
      EXPECT_FALSE(engine->errorMessage());
    EXPECT_TRUE(QFileInfo::exists(hal + "/OmbrelinMic.driver"));
    EXPECT_TRUE(engine->defaults().persistentDomain(b));
    EXPECT_TRUE(engine->defaults().persistentDomain(LegacyMigration::legacyIDs.first()));
    for (const QString& folder : appFolders()) EXPECT_TRUE(QFileInfo::exists(folder)) << folder.toStdString();
    EXPECT_TRUE(engine->launchAtLogin());
    EXPECT_TRUE(QFileInfo::exists(bundle));
    EXPECT_EQ(MicrophonePermission::authorizationStatus(), AVAuthorizationStatus::denied);
  }
  // install() left autoMode at false, so the true read back can only come from this write. After a
  // successful uninstall the same setter writes nothing.
  engine->setAutoMode(true);
  EXPECT_EQ(engine->defaults().objectForKey(QStringLiteral("autoMode")), QVariant(true)) << "settings still written";
}

TEST_F(InstallerHooks, LaunchAtLogin) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  // The apostrophe, the double quotes and the spaces in the path put the quoting of the Exec line
  // to the test.
  const QString app = config.path() + "/it's \"my\" app.app";
  QDir().mkpath(app + "/Contents/MacOS");
  QFile info(app + "/Contents/Info.plist");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
             "<string>local.login</string><key>CFBundleExecutable</key><string>run</string></dict></plist>");
  info.close();
  QFile executable(app + "/Contents/MacOS/run");
  ASSERT_TRUE(executable.open(QIODevice::WriteOnly));
  executable.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  Bundle::setMainOverride(app);
  makeEngine();
  int notices = 0;
  QObject::connect(engine.get(), &ScramblerEngine::aboutToChange, [&] { ++notices; });

  EXPECT_FALSE(engine->launchAtLogin());
  engine->setLaunchAtLogin(true);
  EXPECT_TRUE(engine->launchAtLogin());
  EXPECT_GE(notices, 1);
  QFile entry(config.path() + "/autostart/local.login.desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains(("Exec=" + SMAppService::execLine(app + "/Contents/MacOS/run")).toUtf8()));
  engine->setLaunchAtLogin(false);
  EXPECT_FALSE(engine->launchAtLogin());
  EXPECT_FALSE(engine->errorMessage());

  // A file where the autostart folder belongs.
  QFile blocker(config.path() + "/autostart");
  // Enabling the login item above created this folder. It has to go before a plain file can take
  // its name and make creating the folder fail.
  ASSERT_TRUE(QDir(config.path() + "/autostart").removeRecursively());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  engine->setLaunchAtLogin(true);
  EXPECT_EQ(engine->errorMessage(),
            QStringLiteral("Couldn't change Launch at Login: The autostart folder could not be created."));
  // The variable outlives the test and the temporary folder does not, and TearDown leaves this one
  // alone, so it is pointed back here.
  qputenv("XDG_CONFIG_HOME", (kEnvironment->root() + "/config").toUtf8());
}

TEST_F(InstallerHooks, RecoveryResumesAChainThatRanAsAUserStart) {
  preinstall();
  // Only wasRunning differs between the rounds. The notice appears in both, while the chain
  // resumes only in the first.
  for (const bool wasRunning : {true, false}) {
    engine.reset();  // it writes to its defaults as it goes
    newDefaults();
    // Written before the engine is built, as if an earlier process had left it behind.
    defaults->set(wasRunning, QStringLiteral("wasRunning"));
    defaults->set(true, QStringLiteral("autoMode"));
    makeEngine();
    engine->recoverAfterCrash();
    EXPECT_EQ(engine->notice(), QStringLiteral("Ombrelin quit unexpectedly and restarted itself."));
    EXPECT_EQ(engine->running(), wasRunning) << engine->errorMessage().value_or("").toStdString();
    EXPECT_FALSE(engine->startedAutomatically());
    // Automatic mode leaves a recovered chain running when no call listens.
    pump(2800);
    EXPECT_EQ(engine->running(), wasRunning);
    // A clean quit leaves nothing to resume.
    engine->noteCleanExit();
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("wasRunning")), QVariant(false));
  }
}

TEST_F(InstallerHooks, PreviewStates) {
  makeEngine();
  // HAL is empty and nothing was started, so the state, the running flag and the meters all come
  // from the preview.
  engine->_preview(DriverState::outdated, true);
  EXPECT_EQ(engine->driverState(), DriverState::outdated);
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(engine->statusDetail(), QStringLiteral("48 kHz · 35 ms"));
  EXPECT_EQ(defaults->objectForKey(QStringLiteral("wasRunning")), QVariant(true)) << "through running's observer";
  const LiveMeters& meters = engine->meters();
  // The expected values place index i at t = i × 0.05: 0 is t = 0, 40 is t = 2 and 179 is t =
  // 8.95. At t = 0 both sine terms vanish and the base value 112 remains.
  EXPECT_FLOAT_EQ(meters.inHistory()[0], 112.0f);
  // The output curve starts at phase 1 instead of 0, so its first value is about 145.58 rather
  // than the base 142.
  EXPECT_NEAR(meters.outHistory()[0], 142 * (1 + 0.03 * std::sin(1.0)), 1e-3);
  EXPECT_EQ(meters.inHistory()[40], 0.0f) << "t = 2: sin(4.6) < -0.4, unvoiced";
  EXPECT_NEAR(meters.inHistory()[179], (1 + 0.12 * std::sin(1.7 * 8.95) + 0.05 * std::sin(5.1 * 8.95)) * 112, 1e-3);
  ASSERT_EQ(meters.bands().size(), 32);
  EXPECT_NEAR(meters.bands()[0], 0.25, 1e-3);
  for (float v : meters.bands()) EXPECT_LE(v, 1.0f);

  // A second preview replaces the first one completely, and the status detail goes away with the
  // running state.
  engine->setPreviewState(DriverState::notInstalled, false);
  EXPECT_FALSE(engine->running());
  EXPECT_FALSE(engine->statusDetail());
  EXPECT_EQ(engine->driverState(), DriverState::notInstalled);
}

}  // namespace
