#include "Watchdog.h"

#include <QFile>
#include <QFileInfo>

#include <optional>
#include <string>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"
#include "WatchdogChild.h"

namespace Watchdog {

namespace {

const QString kKeyCleanExit = QStringLiteral("watchdogCleanExit");

// The child arm() started: its pidfd, so that a signal can never reach a
// process that later took the same id.
struct Child {
  pid_t pid;
  int pidfd;
};
std::optional<Child> process;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string ownExecutable() {
  return QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).toStdString();
}

}  // namespace

void runIfRequested() {
  const std::optional<pid_t> pid = WatchdogChild::requestedPid(WatchdogChild::ownArguments());
  if (!pid) return;
  // A watchdog started the old way, as a copy of the application: the small
  // program beside it takes over (the same process, so a disarm still
  // reaches it), and only without one does this process wait itself.
  const std::string self = ownExecutable();
  const std::string program = self.substr(0, self.rfind('/') + 1) + WatchdogChild::kProgramName;
  const std::string id = std::to_string(*pid);
  const char* const argv[] = {program.c_str(), "--watchdog", id.c_str(), nullptr};
  execv(program.c_str(), const_cast<char* const*>(argv));
  const QString domain = UserDefaults::storageDirectory() + '/' + UserDefaults::standardDomainName() + ".json";
  WatchdogChild::watch(*pid, QFile::encodeName(domain).toStdString(), self);
}

void arm() {
  const Bundle bundle = Bundle::main();
  const std::optional<QString> executable = bundle.executablePath();
  // A bare executable outside an application bundle gets no watchdog.
  if (!bundle.bundlePath().endsWith(QLatin1String(".app")) || !executable) return;
  UserDefaults::standard().set(false, kKeyCleanExit);
  // The small watchdog program of the bundle; a bundle without one gets a
  // copy of the application, which waits as well.
  QString program = QFileInfo(*executable).absolutePath() + '/' + QLatin1String(WatchdogChild::kProgramName);
  if (!QFileInfo(program).isExecutable()) program = *executable;
  const std::optional<pid_t> pid = WatchdogChild::spawnDetached(QFile::encodeName(program).toStdString(),
                                                                {"--watchdog", std::to_string(getpid())});
  if (!pid) return;
  // An earlier child is forgotten, not stopped.
  if (process) close(process->pidfd);
  process.reset();
  // Our own unreaped child: its id cannot have been reused yet.
  const int pidfd = pidfdOpen(*pid);
  if (pidfd >= 0) process = Child{*pid, pidfd};
}

void disarm() {
  if (!process) return;
  pidfdSendSignal(process->pidfd, SIGTERM);
  // Reaped here: the child ends at once, having nothing to tidy.
  waitpid(process->pid, nullptr, 0);
  close(process->pidfd);
  process.reset();
}

void markCleanExit() {
  if (!process) return;
  UserDefaults& defaults = UserDefaults::standard();
  defaults.set(true, kKeyCleanExit);
  defaults.synchronize();
}

}  // namespace Watchdog
