// The crash watchdog with real processes: a probe application in a bundle is
// armed and then killed, quits cleanly or is disarmed; the watchdog relaunches
// it with "--recovered" only after an unclean end, at most three times in
// 120 seconds, deciding from the clean-exit flag as it stands on disk.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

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
    QFile info(folder.path() + "/Probe.app/Contents/Info.plist");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>probe</string></dict></plist>");
    bundled = macOS + "/probe";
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

  QTemporaryDir folder;
  QString logPath;
  QString bundled;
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
