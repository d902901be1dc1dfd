#include "Security/AdministratorShell.h"

#include <QProcess>
#include <QStandardPaths>

namespace AdministratorShell {

const char* const kWrapper =
    "/bin/sh -c \"$1\"\n"
    "status=$?\n"
    "case $status in 126|127) exit 1 ;; esac\n"
    "exit $status";

namespace {

constexpr int kDismissed = 126;

}  // namespace

Result run(const QString& script) {
  Result result;
  const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
  if (pkexec.isEmpty()) {
    result.launchError = QStringLiteral("The administrator prompt (pkexec) is not installed.");
    return result;
  }
  QProcess process;
  // Separate channels: the message comes from standard error alone.
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  // Nothing wants standard output: the null device drains it, so a chatty
  // script can never fill a pipe while standard error is read.
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(pkexec, {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromLatin1(kWrapper),
                         QStringLiteral("sh"), script});
  if (!process.waitForStarted(-1)) {
    result.launchError = process.errorString();
    return result;
  }
  // The wait reads standard error as it arrives.
  process.waitForFinished(-1);
  result.standardError = process.readAllStandardError();
  if (process.exitStatus() != QProcess::NormalExit) {
    result.outcome = Outcome::failed;
    return result;
  }
  result.exitStatus = process.exitCode();
  if (result.exitStatus == 0)
    result.outcome = Outcome::succeeded;
  else if (result.exitStatus == kDismissed)
    result.outcome = Outcome::dismissed;
  else
    result.outcome = Outcome::failed;
  return result;
}

}  // namespace AdministratorShell
