// One application at a time, with the real executable on a private X server
// with a tray host: a second launch opens the running one's panel and ends;
// a crashed one's lock and socket do not stop the watchdog's relaunch.
#define PANEL_TEST_XVFB
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include "ApplicationProcess.h"
#include "PanelTestSupport.h"
#include "SingleInstance.h"

namespace {

template <typename F>
bool waitUntil(F done, int deadlineMs = 30000) {
  for (int waited = 0; waited < deadlineMs; waited += 50) {
    if (done()) return true;
    QThread::msleep(50);
  }
  return done();
}

bool alive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Whether some process runs as the watchdog of `pid` ("--watchdog <pid>").
bool watchdogOf(qint64 pid) {
  const QByteArray wanted = "--watchdog" + QByteArray(1, '\0') + QByteArray::number(pid) + QByteArray(1, '\0');
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(wanted)) return true;
  }
  return false;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid());
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // This test's own runtime folder: the guard is the test's alone.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    auto defaults = UserDefaults::suite(QStringLiteral("org.ombrelin.Ombrelin"));
    ASSERT_TRUE(defaults);
    ASSERT_TRUE(defaults->set(true, QStringLiteral("onboardingDone")));
  }

  // The process id the guard's lock file names, 0 when none.
  static qint64 owner() {
    QFile lock(SingleInstance::lockPath());
    if (!lock.open(QIODevice::ReadOnly)) return 0;
    return lock.readAll().trimmed().toLongLong();
  }
  static bool answers() {
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::socketPath());
    return socket.waitForConnected(1000);
  }
  // The panel window of `pid`, shown.
  // The tray icon's own window carries the same name, so only a window wider
  // than an icon counts.
  static bool panelShown(qint64 pid) {
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid), "--name",
                                             "^Ombrelin$", "getwindowgeometry", "--shell", "%@"});
    if (!search.waitForFinished(10000)) return false;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n'))
      if (line.startsWith("WIDTH=") && line.mid(6).toInt() > 64) return true;
    return false;
  }
  void start(QProcess& app, const QStringList& arguments = {}) {
    app.setProcessEnvironment(application_process::environment());
    app.start(QStringLiteral(OMBRELIN_APP_EXECUTABLE), arguments);
    ASSERT_TRUE(app.waitForStarted(10000));
  }
  static void end(qint64 pid) {
    if (!alive(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    waitUntil([pid] { return !alive(pid); });
  }

  QTemporaryDir runtime;
};

TEST_F(SingleInstanceTest, ASecondLaunchOpensTheFirstsPanelAndEnds) {
  QProcess first;
  start(first);
  ASSERT_TRUE(waitUntil([&] { return owner() == first.processId() && answers(); }));
  EXPECT_FALSE(panelShown(first.processId()));

  QProcess second;
  start(second);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_TRUE(waitUntil([&] { return panelShown(first.processId()); }));
  EXPECT_EQ(owner(), first.processId());

  first.terminate();
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(SingleInstanceTest, ACrashLeavesNothingThatBlocksTheWatchdogsRelaunch) {
  QProcess first;
  start(first);
  ASSERT_TRUE(waitUntil([&] { return owner() == first.processId() && answers(); }));
  const qint64 crashed = first.processId();
  // Killed only once its watchdog child is there: the tray icon's window can
  // reach the X server before the launch has armed it.
  ASSERT_TRUE(waitUntil([&] { return watchdogOf(crashed); }));
  ::kill(static_cast<pid_t>(crashed), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(30000));
  // The lock file and the socket are still there.
  EXPECT_TRUE(QFile::exists(SingleInstance::lockPath()));
  EXPECT_TRUE(QFile::exists(SingleInstance::socketPath()));
  // The relaunch takes the guard over.
  qint64 relaunched = 0;
  EXPECT_TRUE(waitUntil([&] {
    relaunched = owner();
    return relaunched != crashed && alive(relaunched) && answers();
  }));
  end(relaunched);
}

}  // namespace
