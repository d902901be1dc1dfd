#include "WatchdogChild.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "Foundation/DefaultsFile.h"

extern char** environ;

namespace WatchdogChild {

namespace {

constexpr const char* kKeyCleanExit = "watchdogCleanExit";
constexpr const char* kKeyRecoveries = "watchdogRecoveries";
constexpr double kRecoveryWindowSeconds = 120;
constexpr size_t kMaxRecoveries = 3;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Blocks until the process is gone. false on any failure other than "already
// gone", in which case nothing may be decided.
bool waitForExit(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd watched{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watched, 1, -1);
  } while (ready < 0 && errno == EINTR);
  close(pidfd);
  return ready == 1 && (watched.revents & POLLIN);
}

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the answer to one request, at most `timeoutMs`: a server that
// is shutting down takes requests but never answers them.
bool answers(xcb_connection_t* display, int timeoutMs) {
  if (xcb_connection_has_error(display)) return false;
  const unsigned int request = xcb_get_input_focus(display).sequence;
  if (xcb_flush(display) <= 0) return false;
  const int fd = xcb_get_file_descriptor(display);
  const int64_t until = monotonicMs() + timeoutMs;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(display, request, &reply, &error)) {
      const bool answered = reply != nullptr || error != nullptr;
      std::free(reply);
      std::free(error);
      return answered && !xcb_connection_has_error(display);
    }
    const int64_t left = until - monotonicMs();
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
    // The platform the application's Qt uses: the first of the list, without
    // its options.
    std::string platform = environment("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find(';'));
    platform = platform.substr(0, platform.find(':'));
    if (platform.empty() || platform == "xcb") {
      if (!environment("DISPLAY").empty()) watchX();
    } else if (platform.starts_with("wayland")) {
      watchWayland();
    }
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
      runtimeFolder_ = runtime;
      struct stat info {};
      if (stat(runtime.c_str(), &info) == 0) runtimeIdentity_ = {info.st_dev, info.st_ino};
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
    if (there && !runtimeFolder_.empty()) {
      struct stat info {};
      there = stat(runtimeFolder_.c_str(), &info) == 0 && std::pair(info.st_dev, info.st_ino) == runtimeIdentity_;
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
    std::string name = environment("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    if (!name.starts_with('/')) name = environment("XDG_RUNTIME_DIR") + '/' + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    wayland_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (name.size() >= sizeof(address.sun_path) || wayland_ < 0) {
      lost_ = true;
      return;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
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
  std::string runtimeFolder_;
  std::pair<dev_t, ino_t> runtimeIdentity_{};
  bool lost_ = false;
};

std::optional<DefaultsFile::Value> entry(const DefaultsFile::Contents& contents, const char* key) {
  const auto found = contents.entries.find(key);
  if (found == contents.entries.end()) return std::nullopt;
  return DefaultsFile::decode(*found);
}

// The relaunch times still inside the window, oldest first. A list holding
// anything but numbers counts as empty; times in the future (a clock set
// back) are dropped.
DefaultsFile::Value::Array recentRecoveries(const DefaultsFile::Contents& contents, double now) {
  const auto stored = entry(contents, kKeyRecoveries);
  const auto* list = stored ? std::get_if<DefaultsFile::Value::Array>(&stored->held) : nullptr;
  if (!list) return {};
  DefaultsFile::Value::Array kept;
  for (const DefaultsFile::Value& element : *list) {
    double when;
    if (const double* d = std::get_if<double>(&element.held)) when = *d;
    else if (const auto* n = std::get_if<std::int64_t>(&element.held)) when = double(*n);
    else return {};
    if (when <= now && now - when < kRecoveryWindowSeconds) kept.push_back(DefaultsFile::Value{when});
  }
  return kept;
}

// Stores the one key, keeping every other entry of the file as it is there
// now. A damaged file is moved aside first, as the application does, so that
// nothing of it is lost.
void store(const std::string& path, const char* key, const DefaultsFile::Value& value) {
  DefaultsFile::Contents contents = DefaultsFile::read(path);
  if (contents.state == DefaultsFile::Contents::State::damaged) {
    if (rename(path.c_str(), DefaultsFile::besideName(path, ".damaged-").c_str()) != 0 && errno != ENOENT) return;
    contents.entries = DefaultsFile::Json::object();
  }
  contents.entries[key] = DefaultsFile::encode(value);
  DefaultsFile::write(path, contents.entries);
}

}  // namespace

std::vector<std::string> ownArguments() {
  std::vector<std::string> arguments;
  FILE* file = std::fopen("/proc/self/cmdline", "re");
  if (!file) return arguments;
  std::string all;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) all.append(buffer, got);
  std::fclose(file);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

std::optional<pid_t> requestedPid(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--watchdog") continue;
    if (i + 1 >= arguments.size()) return std::nullopt;
    const std::string& text = arguments[i + 1];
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
  return std::nullopt;
}

std::optional<pid_t> spawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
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
  const int failed = posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return std::nullopt;
  return pid;
}

void watch(pid_t pid, const std::string& defaultsPath, const std::string& application) {
  Surroundings surroundings;
  if (!waitForExit(pid)) std::exit(0);
  // The flag as the application left it on disk, read only now.
  const DefaultsFile::Contents contents = DefaultsFile::read(defaultsPath);
  const auto clean = entry(contents, kKeyCleanExit);
  if (clean && DefaultsFile::truthOf(*clean)) std::exit(0);
  // Not a relaunch spent either.
  if (!surroundings.stillThere()) std::exit(0);

  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const double now = double(wall.tv_sec) + double(wall.tv_nsec / 1000000) / 1000.0;
  DefaultsFile::Value::Array recoveries = recentRecoveries(DefaultsFile::read(defaultsPath), now);
  if (recoveries.size() >= kMaxRecoveries) std::exit(0);
  recoveries.push_back(DefaultsFile::Value{now});
  store(defaultsPath, kKeyRecoveries, DefaultsFile::Value{std::move(recoveries)});
  spawnDetached(application, {"--recovered"});
  std::exit(0);
}

}  // namespace WatchdogChild
