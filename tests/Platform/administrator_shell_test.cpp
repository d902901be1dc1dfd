// The administrator shell through a stand-in pkexec: exit statuses, which of
// them mean "dismissed", and standard error kept apart from standard output.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "Security/AdministratorShell.h"
#include "StandInPkexec.h"

namespace {

using AdministratorShell::Outcome;

class AdministratorShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.isValid());
    StandInPkexec::openUp(sandbox.path());
  }
  QTemporaryDir sandbox;
};

TEST_F(AdministratorShellTest, ScriptStatusesAndMessages) {
  StandInPkexec pkexec(sandbox.path());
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
  EXPECT_FALSE(QFile::exists(sandbox.path() + "/ran"));
}

TEST_F(AdministratorShellTest, TheScriptRunsConfinedInTheSandbox) {
  StandInPkexec pkexec(sandbox.path());
  // Root inside its namespace (so chown 0:0 works), but not on the real
  // file system.
  const auto result = AdministratorShell::run(
      QStringLiteral("touch made && chown 0:0 made && [ \"$(id -u)\" = 0 ] && ! touch /etc/ombrelin-escape"));
  EXPECT_EQ(result.outcome, Outcome::succeeded) << result.standardError.constData();
  EXPECT_TRUE(QFile::exists(sandbox.path() + "/made"));
  EXPECT_FALSE(QFile::exists(QStringLiteral("/etc/ombrelin-escape")));
}

TEST_F(AdministratorShellTest, NoPkexecOnThePath) {
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", sandbox.path().toUtf8());
  const auto result = AdministratorShell::run(QStringLiteral("true"));
  qputenv("PATH", path);
  EXPECT_EQ(result.outcome, Outcome::notStarted);
  EXPECT_FALSE(result.launchError.isEmpty());
}

}  // namespace
