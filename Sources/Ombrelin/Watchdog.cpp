#include "Watchdog.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QVariantList>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"

extern char** environ;

namespace Watchdog {

namespace {

const QString kKeyCleanExit = QStringLiteral("watchdogCleanExit");
const QString kKeyRecoveries = QStringLiteral("watchdogRecoveries");
constexpr double kRecoveryWindowSeconds = 120;
constexpr int kMaxRecoveries = 3;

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

// This process's arguments after the program name, read from the kernel so
// that no application object is needed yet.
std::vector<std::string> ownArguments() {
  QFile file(QStringLiteral("/proc/self/cmdline"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = file.readAll();
  std::vector<std::string> arguments;
  qsizetype start = 0;
  while (start < all.size()) {
    qsizetype end = all.indexOf('\0', start);
    if (end < 0) end = all.size();
    arguments.emplace_back(all.constData() + start, static_cast<size_t>(end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// A positive process id in signed 32-bit decimal ("+" or "-" allowed, digits
// only, no white space).
std::optional<pid_t> parsePid(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  if (first == last || !((*first >= '0' && *first <= '9') || *first == '-')) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, 10);
  if (error != std::errc() || end != last) return std::nullopt;
  // 0 would name our own process group; the application starts normally.
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Blocks until the process is gone. false on any failure other than "already
// gone", in which case nothing may be decided.
bool waitForExit(pid_t pid) {
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return errno == ESRCH;
  pollfd watched{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watched, 1, -1);
  } while (ready < 0 && errno == EINTR);
  close(pidfd);
  return ready == 1 && (watched.revents & POLLIN);
}

// Starts a program in a session of its own (a terminal's interrupt for the
// application must not reach it), standard streams on the null device.
std::optional<pid_t> spawnDetached(const QString& program, const std::vector<std::string>& arguments) {
  const QByteArray path = QFile::encodeName(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.constData()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, path.constData(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return std::nullopt;
  return pid;
}

// The relaunch times still inside the window, oldest first. A list holding
// anything but numbers counts as empty; times in the future (a clock set
// back) are dropped.
QVariantList recentRecoveries(UserDefaults& defaults, double now) {
  const auto stored = defaults.arrayForKey(kKeyRecoveries);
  if (!stored) return {};
  QVariantList kept;
  for (const QVariant& entry : *stored) {
    const int type = entry.typeId();
    if (type != QMetaType::Double && type != QMetaType::LongLong) return {};
    const double when = entry.toDouble();
    if (when <= now && now - when < kRecoveryWindowSeconds) kept << when;
  }
  return kept;
}

[[noreturn]] void watch(pid_t pid) {
  if (!waitForExit(pid)) std::exit(0);
  UserDefaults& defaults = UserDefaults::standard();
  // The flag as the application left it on disk, read only now.
  defaults.synchronize();
  if (defaults.boolForKey(kKeyCleanExit)) std::exit(0);

  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  QVariantList recoveries = recentRecoveries(defaults, now);
  if (recoveries.size() >= kMaxRecoveries) std::exit(0);
  recoveries << now;
  defaults.set(recoveries, kKeyRecoveries);
  spawnDetached(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(), {"--recovered"});
  std::exit(0);
}

}  // namespace

void runIfRequested() {
  const std::vector<std::string> arguments = ownArguments();
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--watchdog") continue;
    if (i + 1 >= arguments.size()) return;
    const std::optional<pid_t> pid = parsePid(arguments[i + 1]);
    if (!pid) return;
    watch(*pid);
  }
}

void arm() {
  const Bundle bundle = Bundle::main();
  const std::optional<QString> executable = bundle.executablePath();
  // A bare executable outside an application bundle gets no watchdog.
  if (!bundle.bundlePath().endsWith(QLatin1String(".app")) || !executable) return;
  UserDefaults::standard().set(false, kKeyCleanExit);
  const std::optional<pid_t> pid = spawnDetached(*executable, {"--watchdog", std::to_string(getpid())});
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
