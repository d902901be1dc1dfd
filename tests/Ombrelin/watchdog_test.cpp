// The crash watchdog with real processes: a probe application in a bundle is
// armed and then killed, quits cleanly or is disarmed; the watchdog relaunches
// it with "--recovered" only after an unclean end, at most three times in
// 120 seconds, deciding from the clean-exit flag as it stands on disk.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstring>
#include <optional>

#include "EngineTestEnvironment.h"
#include "Foundation/UserDefaults.h"

namespace {

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(false);

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    UserDefaults::setStandardDomainName(QStringLiteral("watchdog.probe"));
    defaults().removePersistentDomain(QStringLiteral("watchdog.probe"));
    logPath = folder.path() + "/launches";
    qputenv("PROBE_LOG", logPath.toUtf8());
    qunsetenv("PROBE_MODE");
    qunsetenv("PROBE_ONCE");
    // The probe inside an application bundle, as arm() requires.
    const QString macOS = folder.path() + "/Probe.app/Contents/MacOS";
    ASSERT_TRUE(QDir().mkpath(macOS));
    ASSERT_TRUE(QFile::copy(QStringLiteral(WATCHDOG_PROBE), macOS + "/probe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(WATCHDOG_PROGRAM), macOS + "/OmbrelinWatchdog"));
    QFile info(folder.path() + "/Probe.app/Contents/Info.plist");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>probe</string><key>CFBundleIdentifier</key><string>watchdog.probe</string></dict></plist>");
    bundled = macOS + "/probe";
    watchdogProgram = macOS + "/OmbrelinWatchdog";
  }

  static UserDefaults& defaults() { return UserDefaults::standard(); }

  // Runs a probe and waits for that process (not for what it starts); a
  // generous deadline, since a busy machine starts processes slowly.
  static void runProbe(const QString& program, const QStringList& arguments) {
    QProcess probe;
    probe.start(program, arguments);
    ASSERT_TRUE(probe.waitForFinished(30000));
  }

  QStringList launches() const {
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(log.readAll()).split('\n');
    lines.removeLast();
    return lines;
  }

  // Waits for `count` launches, then a while longer to see that no more come
  // (a relaunch takes well under that).
  QStringList settle(int count) const {
    pumpUntil([&] { return launches().size() >= count; }, 20000);
    pump(1500);
    return launches();
  }

  static QVariantList recoveries() {
    defaults().synchronize();
    return defaults().arrayForKey(QStringLiteral("watchdogRecoveries")).value_or(QVariantList());
  }

  // The id of a process that has already ended.
  static QString goneProcess() {
    QProcess gone;
    gone.start(QStringLiteral("/bin/true"), {});
    gone.waitForStarted();
    const qint64 pid = gone.processId();
    gone.waitForFinished();
    return QString::number(pid);
  }

  // The processes running the bundle's programs: the application, its
  // watchdog and any relaunch. One of them exists from the probe's start
  // until the last has ended, so once there are none every launch is in the
  // log.
  QList<qint64> probeProcesses() const {
    const QStringList programs = {QFileInfo(bundled).canonicalFilePath(),
                                  QFileInfo(watchdogProgram).canonicalFilePath()};
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool number = false;
      const qint64 pid = entry.toLongLong(&number);
      if (number && programs.contains(executableOf(pid))) found << pid;
    }
    return found;
  }

  static QString executableOf(qint64 pid) {
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
  }

  // The watchdog of `pid`: the process started with "--watchdog <pid>".
  std::optional<qint64> watchdogOf(qint64 pid) const {
    const QByteArray arguments = QByteArray("--watchdog", sizeof "--watchdog") + QByteArray::number(pid) + '\0';
    for (const qint64 candidate : probeProcesses()) {
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(candidate));
      if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().endsWith(arguments)) return candidate;
    }
    return std::nullopt;
  }

  bool quiet() const {
    return pumpUntil([&] { return probeProcesses().isEmpty(); }, 60000);
  }

  // Whether the watchdog of `pid` holds a socket (its display connection).
  bool watchdogConnected(qint64 pid) const {
    const std::optional<qint64> watchdog = watchdogOf(pid);
    if (!watchdog) return false;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(*watchdog);
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System))
      if (QFileInfo(fds + '/' + fd).symLinkTarget().contains(QLatin1String("socket:"))) return true;
    return false;
  }

  QTemporaryDir folder;
  QString logPath;
  QString bundled;
  QString watchdogProgram;
};

// A private X server that picks a free display; empty name when Xvfb is
// missing or does not start.
struct PrivateDisplay {
  PrivateDisplay() {
    server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24"});
    if (!server.waitForStarted(10000)) return;
    QByteArray number;
    while (!number.contains('\n') && server.waitForReadyRead(30000)) number += server.readAllStandardOutput();
    if (number.contains('\n')) name = ':' + QString::fromLatin1(number.trimmed());
  }
  ~PrivateDisplay() { end(); }
  void end() {
    if (server.state() == QProcess::NotRunning) return;
    server.terminate();
    if (!server.waitForFinished(10000)) server.kill();
    server.waitForFinished();
  }
  QProcess server;
  QString name;
};

TEST_F(WatchdogTest, KilledIsRelaunchedAtMostThreeTimesWithin120Seconds) {
  qputenv("PROBE_MODE", "crash");
  runProbe(bundled, {});
  const QStringList seen = settle(4);
  EXPECT_EQ(seen, QStringList({"", "--recovered", "--recovered", "--recovered"}));
  EXPECT_EQ(recoveries().size(), 3) << "the fourth unclean end leaves the list unchanged";
  EXPECT_FALSE(defaults().boolForKey(QStringLiteral("watchdogCleanExit")));
}

TEST_F(WatchdogTest, CleanExitAndDisarmAreNotRelaunched) {
  for (const char* mode : {"clean", "disarm"}) {
    QFile::remove(logPath);
    qputenv("PROBE_MODE", mode);
    runProbe(bundled, {});
    EXPECT_EQ(settle(1), QStringList({""})) << mode;
    EXPECT_TRUE(recoveries().isEmpty()) << mode;
    if (std::strcmp(mode, "clean") == 0) {
      EXPECT_TRUE(defaults().boolForKey(QStringLiteral("watchdogCleanExit")));
    }
  }
}

TEST_F(WatchdogTest, AHangUpIsAnOrderlyEnd) {
  // A wrong relaunch only logs, so it cannot go on.
  qputenv("PROBE_MODE", "hangup");
  qputenv("PROBE_ONCE", "1");
  runProbe(bundled, {});
  ASSERT_TRUE(quiet());
  EXPECT_EQ(launches(), QStringList({""}));
  EXPECT_TRUE(recoveries().isEmpty());
  EXPECT_TRUE(defaults().boolForKey(QStringLiteral("watchdogCleanExit")));
}

TEST_F(WatchdogTest, NoRelaunchIntoADisplayOrSessionThatIsGone) {
  enum class Gone { nothing, display, runtimeFolder };
  const struct {
    const char* what;
    bool onDisplay;
    Gone gone;
  } cases[] = {
      {"the display still answers", true, Gone::nothing},
      {"the display has ended", true, Gone::display},
      {"the runtime folder is still there", false, Gone::nothing},
      {"the runtime folder has gone", false, Gone::runtimeFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(logPath);
    defaults().removeObject(QStringLiteral("watchdogRecoveries"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PROBE_MODE", "hold");
    environment.insert("PROBE_ONCE", "1");
    const QString runtime = folder.path() + "/runtime";
    ASSERT_TRUE(QDir().mkpath(runtime));
    environment.insert("XDG_RUNTIME_DIR", runtime);
    PrivateDisplay display;
    if (c.onDisplay) {
      if (display.name.isEmpty()) {
        GTEST_SKIP() << "no private X server (Xvfb)";
      }
      environment.insert("DISPLAY", display.name);
      environment.insert("QT_QPA_PLATFORM", "xcb");
    } else {
      display.end();
      environment.insert("QT_QPA_PLATFORM", "offscreen");
    }

    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(bundled, {});
    ASSERT_TRUE(probe.waitForStarted(10000));
    if (c.gone == Gone::display) {
      // Once the watchdog holds its connection, the display's number could
      // go to another server without fooling it.
      EXPECT_TRUE(pumpUntil([&] { return watchdogConnected(probe.processId()); }, 30000));
      display.end();
    }
    if (c.gone == Gone::runtimeFolder) {
      ASSERT_TRUE(QDir(runtime).removeRecursively());
    }
    probe.closeWriteChannel();
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit);
    const bool relaunched = c.gone == Gone::nothing;
    // A relaunch is waited for by what it writes, not only by the processes
    // the scan can see; nothing of this case then reaches the next one.
    if (relaunched) EXPECT_TRUE(pumpUntil([&] { return launches().size() >= 2; }, 30000));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(launches(), relaunched ? QStringList({"", "--recovered"}) : QStringList({""}));
    EXPECT_EQ(recoveries().size(), relaunched ? 1 : 0) << "a relaunch not made is not counted";
  }
}

// The child that only waits is the bundle's small program, not a copy of the
// application: none of Qt or of the model runtime is loaded in it. What it
// relaunches is the application.
TEST_F(WatchdogTest, TheWatchdogIsTheSmallProgramWithoutQtOrTheModelRuntime) {
  qputenv("PROBE_MODE", "hold");
  qputenv("PROBE_ONCE", "1");
  QProcess probe;
  probe.start(bundled, {});
  ASSERT_TRUE(probe.waitForStarted(10000));
  std::optional<qint64> watchdog;
  EXPECT_TRUE(pumpUntil([&] { return (watchdog = watchdogOf(probe.processId())).has_value(); }, 30000));
  if (watchdog) {
    EXPECT_EQ(executableOf(*watchdog), QFileInfo(watchdogProgram).canonicalFilePath());
    QFile maps(QStringLiteral("/proc/%1/maps").arg(*watchdog));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_FALSE(mapped.isEmpty());
    for (const char* library : {"libQt", "libtorch", "libc10"}) EXPECT_FALSE(mapped.contains(library)) << library;
  }
  probe.closeWriteChannel();
  ASSERT_TRUE(probe.waitForFinished(30000));
  EXPECT_TRUE(pumpUntil([&] { return launches().size() >= 2; }, 30000));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(launches(), QStringList({"", "--recovered"}));
  EXPECT_EQ(recoveries().size(), 1);
}

// How earlier builds started their watchdog: the application's own
// executable with "--watchdog <pid>". It hands over to the small program when
// the bundle has one (the same process), and waits itself otherwise.
TEST_F(WatchdogTest, TheOldCommandLineStillWatches) {
  for (const bool smallProgram : {true, false}) {
    SCOPED_TRACE(smallProgram ? "the small program beside" : "no small program");
    QFile::remove(logPath);
    defaults().set(false, QStringLiteral("watchdogCleanExit"));
    defaults().removeObject(QStringLiteral("watchdogRecoveries"));
    if (!smallProgram) {
      ASSERT_TRUE(QFile::remove(watchdogProgram));
    }
    QProcess watched;
    watched.start(QStringLiteral("sleep"), {"600"});
    ASSERT_TRUE(watched.waitForStarted(10000));
    QProcess old;
    old.start(bundled, {"--watchdog", QString::number(watched.processId())});
    ASSERT_TRUE(old.waitForStarted(10000));
    if (smallProgram) {
      const QString program = QFileInfo(watchdogProgram).canonicalFilePath();
      EXPECT_TRUE(pumpUntil([&] { return executableOf(old.processId()) == program; }, 30000));
    }
    watched.kill();
    ASSERT_TRUE(watched.waitForFinished(10000));
    ASSERT_TRUE(old.waitForFinished(30000));
    EXPECT_EQ(old.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(old.exitCode(), 0);
    EXPECT_EQ(settle(1), QStringList({"--recovered"}));
    EXPECT_EQ(recoveries().size(), 1);
  }
}

TEST_F(WatchdogTest, NoWatchdogOutsideAnApplicationBundle) {
  qputenv("PROBE_MODE", "crash");
  runProbe(QStringLiteral(WATCHDOG_PROBE), {});
  EXPECT_EQ(settle(1), QStringList({""}));
  EXPECT_FALSE(defaults().objectForKey(QStringLiteral("watchdogCleanExit")).isValid());
}

TEST_F(WatchdogTest, AProcessAlreadyGoneIsDecidedAtOnceFromTheFlagAndTheRecentRelaunches) {
  qputenv("PROBE_MODE", "none");
  const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  const struct {
    const char* what;
    bool cleanExit;
    QVariantList stored;
    bool relaunched;
    int keptBeforeNow;  // entries of `stored` kept, in order, before the new one
  } cases[] = {
      {"clean exit", true, {}, false, 0},
      {"first recovery", false, {}, true, 0},
      {"an entry 121 s old is dropped", false, {now - 121, now - 10}, true, 1},
      {"entries in the future are dropped", false, {now + 500, now + 600, now + 700}, true, 0},
      {"three within 120 s", false, {now - 30, now - 20, now - 10}, false, 3},
      {"a list of another type counts as empty", false, {QStringLiteral("x"), now - 5, now - 4}, true, 0},
  };
  for (const auto& c : cases) {
    QFile::remove(logPath);
    defaults().set(c.cleanExit, QStringLiteral("watchdogCleanExit"));
    if (c.stored.isEmpty())
      defaults().removeObject(QStringLiteral("watchdogRecoveries"));
    else
      defaults().set(c.stored, QStringLiteral("watchdogRecoveries"));
    runProbe(bundled, {"--watchdog", goneProcess()});  // returns: nothing waited on the gone process
    EXPECT_EQ(settle(c.relaunched ? 1 : 0), c.relaunched ? QStringList({"--recovered"}) : QStringList()) << c.what;
    const QVariantList after = recoveries();
    if (!c.relaunched) {
      EXPECT_EQ(after, c.stored) << c.what;
      continue;
    }
    ASSERT_EQ(after.size(), c.keptBeforeNow + 1) << c.what;
    for (int i = 0; i < c.keptBeforeNow; ++i) EXPECT_EQ(after[i], c.stored[c.stored.size() - c.keptBeforeNow + i]);
    EXPECT_NEAR(after.last().toDouble(), QDateTime::currentMSecsSinceEpoch() / 1000.0, 10) << c.what;
  }
}

TEST_F(WatchdogTest, AnInvalidProcessIdStartsTheApplicationNormally) {
  const QStringList arguments[] = {
      {"--watchdog", "abc"}, {"--watchdog", "-5"},  {"--watchdog", "0"},          {"--watchdog", ""},
      {"--watchdog"},        {"--watchdog", "+12x"}, {"--watchdog", "4294967297"}, {"--watchdog", " 5"},
  };
  for (const QStringList& args : arguments) {
    QFile::remove(logPath);
    runProbe(bundled, args);
    EXPECT_EQ(launches(), QStringList({args.join(' ')})) << args.join(' ').toStdString();
  }
}

}  // namespace
