#include "Security/AdministratorShell.h"

#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace AdministratorShell {

const char* const kWrapper =
    "echo started\n"
    "/bin/sh -c \"$1\" >/dev/null\n"
    "status=$?\n"
    "case $status in 126|127) exit 1 ;; esac\n"
    "exit $status";

namespace {

constexpr int kDismissed = 126;

// -1: ask the system; 0 or 1: a test's answer.
std::atomic<int> rootOverride{-1};

// One run in flight. Its pid is not reaped while it is listed, so abandon()
// can never signal a process that merely reuses the number.
struct Live {
  pid_t pid = -1;
  // The read end of the child's standard output, where the wrapper says it
  // has started.
  int started = -1;
  bool scriptRunning = false;
  bool abandoned = false;
};

struct Registry {
  std::mutex lock;
  std::vector<Live*> runs;
  quint64 epoch = 0;
};

// Never destroyed: a run may still end after the application's statics are
// gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// The byte that says the script runs is waiting in the pipe. Called with the
// registry locked.
bool markerWaiting(int fd) {
  pollfd probe{fd, POLLIN, 0};
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

bool runsAsRoot() {
  const int forced = rootOverride.load();
  if (forced >= 0) return forced == 1;
  return ::geteuid() == 0;
}

void setRunsAsRootOverride(std::optional<bool> root) { rootOverride.store(root ? int(*root) : -1); }

Result run(const QString& script) { return run(script, epoch()); }

Result run(const QString& script, quint64 since) {
  Result result;
  const bool root = runsAsRoot();
  QByteArray program = QByteArrayLiteral("/bin/sh");
  if (!root) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
      result.launchError = QStringLiteral("The administrator prompt (pkexec) is not installed.");
      return result;
    }
    program = QFile::encodeName(pkexec);
  }
  QByteArray wrapper(kWrapper);
  QByteArray scriptBytes = QFile::encodeName(script);
  QByteArray shell = QByteArrayLiteral("/bin/sh"), dashC = QByteArrayLiteral("-c"), zero = QByteArrayLiteral("sh");
  std::vector<char*> argv;
  argv.push_back(program.data());
  if (!root) argv.push_back(shell.data());
  argv.insert(argv.end(), {dashC.data(), wrapper.data(), zero.data(), scriptBytes.data(), nullptr});

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.launchError = errorText(errno);
    for (int* fd : {&input, &out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A script that outlives the application keeps none of its sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Whatever the application blocks or ignores (termination signals taken
  // through a pipe, SIGPIPE), the child starts with the defaults, so
  // abandon()'s SIGTERM ends it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Live live;
  live.started = out[0];
  // With no prompt the script starts at once: never signal it.
  live.scriptRunning = root;
  const int spawned = [&] {
    // Listed before it exists, so abandon() cannot miss a run that starts
    // while the application quits.
    std::lock_guard<std::mutex> guard(registry().lock);
    if (registry().epoch != since) return -1;
    const int status = ::posix_spawn(&live.pid, program.constData(), &actions, &attributes, argv.data(), environ);
    if (status == 0) registry().runs.push_back(&live);
    return status;
  }();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeFd(input);
  closeFd(out[1]);
  closeFd(err[1]);
  if (spawned != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    if (spawned < 0)
      result.outcome = Outcome::abandoned;
    else
      result.launchError = errorText(spawned);
    return result;
  }

  // Standard error to its end; the start line from standard output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[4096];
    if (fds[1].revents) {
      const ssize_t n = ::read(err[0], buffer, sizeof buffer);
      if (n > 0)
        result.standardError.append(buffer, n);
      else if (n == 0 || errno != EINTR)
        fds[1].fd = -1;
    }
    if (fds[0].revents) {
      std::lock_guard<std::mutex> guard(registry().lock);
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0)
        live.scriptRunning = true;
      else if (n == 0 || errno != EINTR)
        fds[0].fd = -1;  // still open: abandon() may look at it
    }
  }
  // Waited for without reaping while it is still listed.
  siginfo_t ended{};
  while (::waitid(P_PID, id_t(live.pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool abandoned;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    abandoned = live.abandoned;
    auto& runs = registry().runs;
    runs.erase(std::remove(runs.begin(), runs.end(), &live), runs.end());
  }
  int status = 0;
  while (::waitpid(live.pid, &status, 0) < 0 && errno == EINTR) {
  }
  closeFd(out[0]);
  closeFd(err[0]);

  if (abandoned) {
    result.outcome = Outcome::abandoned;
    return result;
  }
  if (!WIFEXITED(status)) {
    result.outcome = Outcome::failed;
    return result;
  }
  result.exitStatus = WEXITSTATUS(status);
  if (result.exitStatus == 0)
    result.outcome = Outcome::succeeded;
  else if (result.exitStatus == kDismissed)
    result.outcome = Outcome::dismissed;
  else
    result.outcome = Outcome::failed;
  return result;
}

quint64 epoch() {
  std::lock_guard<std::mutex> guard(registry().lock);
  return registry().epoch;
}

void abandon() {
  std::lock_guard<std::mutex> guard(registry().lock);
  ++registry().epoch;
  for (Live* live : registry().runs) {
    live->abandoned = true;
    if (live->scriptRunning || markerWaiting(live->started)) continue;
    // Still pkexec at its prompt, and still the user's own process. Should
    // it have become the script just now, the signal is refused (EPERM) and
    // the script runs on; its result is dropped either way.
    ::kill(live->pid, SIGTERM);
  }
}

}  // namespace AdministratorShell
