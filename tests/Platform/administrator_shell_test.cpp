// The administrator shell, through a stand-in pkexec and run directly as a
// root process would: exit statuses, which of them mean "dismissed", standard
// error kept apart from standard output, and abandoning runs when quitting.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "Security/AdministratorShell.h"
#include "StandInPkexec.h"

namespace {

using AdministratorShell::Outcome;


// One run on a thread of its own, as the installer makes it.
class BackgroundRun {
 public:
  explicit BackgroundRun(const QString& script)
      : thread_([this, script] {
          result_ = AdministratorShell::run(script);
          done_ = true;
        }) {}
  ~BackgroundRun() { thread_.join(); }
  bool done() const { return done_; }
  // Valid once done().
  const AdministratorShell::Result& result() const { return result_; }

 private:
  AdministratorShell::Result result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class AdministratorShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.isValid());
    StandInPkexec::openUp(sandbox.path());
  }
  void TearDown() override { AdministratorShell::setRunsAsRootOverride(std::nullopt); }
  // An absolute path in the sandbox, ready for a script.
  QString at(const char* name) const { return '\'' + sandbox.path() + '/' + QLatin1String(name) + '\''; }
  bool exists(const char* name) const { return QFileInfo::exists(sandbox.path() + '/' + QLatin1String(name)); }

  QTemporaryDir sandbox;
};

// The same rules whether pkexec runs the wrapper or the root process does.
class BothPaths : public AdministratorShellTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AdministratorShellTest::SetUp();
    pkexec = std::make_unique<StandInPkexec>(sandbox.path());
    direct = GetParam();
    if (direct) AdministratorShell::setRunsAsRootOverride(true);
  }
  void TearDown() override {
    pkexec.reset();
    AdministratorShellTest::TearDown();
  }
  std::unique_ptr<StandInPkexec> pkexec;
  bool direct = false;
};

INSTANTIATE_TEST_SUITE_P(Paths, BothPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "direct" : "pkexec"; });

TEST_P(BothPaths, ScriptStatusesAndMessages) {
  struct Case {
    const char* script;
    Outcome outcome;
    int status;
    const char* standardError;
  } cases[] = {
      {"true", Outcome::succeeded, 0, ""},
      {"echo out; echo err >&2; exit 3", Outcome::failed, 3, "err\n"},
      // Only pkexec may say "dismissed" or "not authorized".
      {"exit 126", Outcome::failed, 1, ""},
      {"exit 127", Outcome::failed, 1, ""},
      {"no-such-command-here 2>/dev/null", Outcome::failed, 1, ""},
      // Far more output than a pipe holds, on both streams.
      {"yes out | head -c 1000000; yes err | head -c 200000 >&2; exit 0", Outcome::succeeded, 0, nullptr},
  };
  for (const Case& c : cases) {
    const auto result = AdministratorShell::run(QString::fromUtf8(c.script));
    EXPECT_EQ(result.outcome, c.outcome) << c.script;
    EXPECT_EQ(result.exitStatus, c.status) << c.script;
    if (c.standardError) {
      EXPECT_EQ(result.standardError, QByteArray(c.standardError)) << c.script;
    }
  }
  const auto big = AdministratorShell::run(QStringLiteral("yes err | head -c 200000 >&2"));
  EXPECT_EQ(big.standardError.size(), 200000);
  EXPECT_EQ(pkexec->calls(), direct ? 0 : int(std::size(cases)) + 1) << "pkexec only when not root";
}

TEST_P(BothPaths, AbandoningLeavesARunningScriptToFinish) {
  BackgroundRun run(QStringLiteral("touch %1; while [ ! -e %2 ]; do sleep 0.05; done; touch %3")
                        .arg(at("started"), at("release"), at("finished")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return exists("started"); }, 60'000));
  AdministratorShell::abandon();  // returns while the script still waits
  EXPECT_FALSE(exists("finished"));
  EXPECT_FALSE(run.done());
  QFile(sandbox.path() + "/release").open(QIODevice::WriteOnly);
  ASSERT_TRUE(QTest::qWaitFor([&] { return run.done(); }, 60'000));
  EXPECT_TRUE(exists("finished")) << "not ended: it runs as root";
  EXPECT_EQ(run.result().outcome, Outcome::abandoned);

  // Later runs are the application's again.
  EXPECT_EQ(AdministratorShell::run(QStringLiteral("true")).outcome, Outcome::succeeded);
}

TEST_F(AdministratorShellTest, PkexecsOwnAnswers) {
  StandInPkexec pkexec(sandbox.path());
  pkexec.setAnswer(StandInPkexec::Answer::dismiss);
  const auto dismissed = AdministratorShell::run(QStringLiteral("touch ran"));
  EXPECT_EQ(dismissed.outcome, Outcome::dismissed);
  pkexec.setAnswer(StandInPkexec::Answer::deny);
  const auto denied = AdministratorShell::run(QStringLiteral("touch ran"));
  EXPECT_EQ(denied.outcome, Outcome::failed);
  EXPECT_EQ(denied.exitStatus, 127);
  EXPECT_EQ(denied.standardError, QByteArray("Not authorized\n"));
  EXPECT_FALSE(exists("ran"));
}

TEST_F(AdministratorShellTest, AbandoningEndsAPromptStillOpen) {
  StandInPkexec pkexec(sandbox.path());
  pkexec.hold();
  BackgroundRun run(QStringLiteral("touch ran"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return pkexec.pid() > 0; }, 60'000)) << "at its prompt";
  const pid_t prompt = pkexec.pid();
  AdministratorShell::abandon();
  const bool ended = QTest::qWaitFor([&] { return run.done(); }, 60'000);
  if (!ended) pkexec.release();  // lets the run end, so the thread can be joined
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.result().outcome, Outcome::abandoned);
  errno = 0;
  EXPECT_EQ(::kill(prompt, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "pkexec ended and reaped";
  pkexec.release();
  EXPECT_FALSE(exists("ran"));
  EXPECT_EQ(pkexec.calls(), 1);
}

// A run asked for before a quit but reaching its start after it.
TEST_P(BothPaths, AnAbandonedRunNeverStarts) {
  const quint64 asked = AdministratorShell::epoch();
  AdministratorShell::abandon();
  EXPECT_EQ(AdministratorShell::run(QStringLiteral("touch %1").arg(at("ran")), asked).outcome, Outcome::abandoned);
  EXPECT_FALSE(exists("ran"));
  EXPECT_EQ(pkexec->calls(), 0);
  EXPECT_EQ(AdministratorShell::run(QStringLiteral("touch %1").arg(at("ran")), AdministratorShell::epoch()).outcome,
            Outcome::succeeded);
  EXPECT_TRUE(exists("ran"));
}

TEST_F(AdministratorShellTest, TheScriptRunsConfinedInTheSandbox) {
  StandInPkexec pkexec(sandbox.path());
  // Root inside its namespace (so chown 0:0 works), but not on the real
  // file system.
  const auto result = AdministratorShell::run(
      QStringLiteral("touch made && chown 0:0 made && [ \"$(id -u)\" = 0 ] && ! touch /etc/ombrelin-escape"));
  EXPECT_EQ(result.outcome, Outcome::succeeded) << result.standardError.constData();
  EXPECT_TRUE(exists("made"));
  EXPECT_FALSE(QFile::exists(QStringLiteral("/etc/ombrelin-escape")));
}

TEST_F(AdministratorShellTest, NoPkexecOnThePath) {
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", sandbox.path().toUtf8());
  AdministratorShell::setRunsAsRootOverride(false);
  const auto result = AdministratorShell::run(QStringLiteral("true"));
  // A root process needs none.
  AdministratorShell::setRunsAsRootOverride(true);
  const auto asRoot = AdministratorShell::run(QStringLiteral("true"));
  qputenv("PATH", path);
  EXPECT_EQ(result.outcome, Outcome::notStarted);
  EXPECT_EQ(result.launchError, QStringLiteral("The administrator prompt (pkexec) is not installed."));
  EXPECT_EQ(asRoot.outcome, Outcome::succeeded);
}

TEST_F(AdministratorShellTest, RootIsTheProcessesOwn) {
  EXPECT_EQ(AdministratorShell::runsAsRoot(), ::geteuid() == 0);
  AdministratorShell::setRunsAsRootOverride(::geteuid() != 0);
  EXPECT_NE(AdministratorShell::runsAsRoot(), ::geteuid() == 0);
}

}  // namespace
