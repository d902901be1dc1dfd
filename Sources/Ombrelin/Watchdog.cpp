#include "Watchdog.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QVariantList>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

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

// Waits for the answer to one request, at most `timeoutMs`: a server that
// is shutting down takes requests but never answers them.
bool answers(xcb_connection_t* display, int timeoutMs) {
  if (xcb_connection_has_error(display)) return false;
  const unsigned int request = xcb_get_input_focus(display).sequence;
  if (xcb_flush(display) <= 0) return false;
  const int fd = xcb_get_file_descriptor(display);
  const QDeadlineTimer until(timeoutMs);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(display, request, &reply, &error)) {
      const bool answered = reply != nullptr || error != nullptr;
      std::free(reply);
      std::free(error);
      return answered && !xcb_connection_has_error(display);
    }
    const qint64 left = until.remainingTime();
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

// What the application runs in: its display and its login session's runtime
// folder, taken when the watchdog starts, while the application runs. A
// relaunch into a display or session that has gone since (a logout, a closed
// remote connection) could not show anything, so there is none then.
class Surroundings {
 public:
  Surroundings() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(';').first().split(':').first();
    if (platform.isEmpty() || platform == "xcb") {
      if (!qEnvironmentVariableIsEmpty("DISPLAY")) watchX();
    } else if (platform.startsWith("wayland")) {
      watchWayland();
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
      runtimeFolder_ = runtime;
      struct stat info {};
      if (stat(runtime.constData(), &info) == 0) runtimeIdentity_ = {info.st_dev, info.st_ino};
      else lost_ = true;
    }
  }
  ~Surroundings() { release(); }
  Surroundings(const Surroundings&) = delete;
  Surroundings& operator=(const Surroundings&) = delete;

  // Whether the display still answers and the runtime folder is the one the
  // application had. Connections are given up either way, so that nothing of
  // them reaches a relaunch.
  bool stillThere() {
    bool there = !lost_;
    if (there && x_) there = answers(x_, 10000);
    if (there && wayland_ >= 0) {
      // The compositor sends nothing unasked: anything to read is its end.
      pollfd watched{wayland_, POLLIN, 0};
      there = poll(&watched, 1, 0) == 0;
    }
    if (there && !runtimeFolder_.isEmpty()) {
      struct stat info {};
      there = stat(runtimeFolder_.constData(), &info) == 0 &&
              std::pair(info.st_dev, info.st_ino) == runtimeIdentity_;
    }
    release();
    return there;
  }

 private:
  // Our own connection from now on: it breaks when that very server ends,
  // even if another one takes its number later.
  void watchX() {
    x_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x_)) lost_ = true;
  }

  void watchWayland() {
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) name = "wayland-0";
    if (!name.startsWith('/')) name = qgetenv("XDG_RUNTIME_DIR") + '/' + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    wayland_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (name.size() >= qsizetype(sizeof(address.sun_path)) || wayland_ < 0) {
      lost_ = true;
      return;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (connect(wayland_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) lost_ = true;
  }

  void release() {
    if (x_) xcb_disconnect(x_);
    x_ = nullptr;
    if (wayland_ >= 0) close(wayland_);
    wayland_ = -1;
  }

  xcb_connection_t* x_ = nullptr;
  int wayland_ = -1;
  QByteArray runtimeFolder_;
  std::pair<dev_t, ino_t> runtimeIdentity_{};
  bool lost_ = false;
};

[[noreturn]] void watch(pid_t pid) {
  Surroundings surroundings;
  if (!waitForExit(pid)) std::exit(0);
  UserDefaults& defaults = UserDefaults::standard();
  // The flag as the application left it on disk, read only now.
  defaults.synchronize();
  if (defaults.boolForKey(kKeyCleanExit)) std::exit(0);
  // Not a relaunch spent either.
  if (!surroundings.stillThere()) std::exit(0);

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
