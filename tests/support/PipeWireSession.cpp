/*
 * Brings up a PipeWire session through an external script, points this process's environment at it
 * and keeps track of the clients started in it. start() makes the folder, lets the script start
 * the daemons, then adopts the env file found there; clients come after that, since they inherit
 * this environment. spawn() records each pid so that stop() can end the clients before the
 * daemons. Commands that run to their end go through run(), which waits for them.
 */
#include "PipeWireSession.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pipewire_session {

namespace {

const std::string kScript = std::string(OMBRELIN_SOURCE_DIR) + "/scripts/pipewire-session";

// Looks the program up in PATH and returns 0 on failure, since posix_spawnp reports errors by its
// return value. The pointers in args refer to argv's strings, which outlive the call. With a log,
// stderr is duplicated from stdout so both append to one file; without one, the child keeps this
// process's output.
pid_t spawnWith(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : 0;
}

// A child killed by a signal gives -1, so it can't pass for an exit status of 0.
int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The variables of the session's env file (export NAME='value' lines).
void adoptEnvironment(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export ";
    if (line.rfind(prefix, 0) != 0) continue;
    // The first equals sign ends the name, so a value may hold more of them, as a D-Bus address
    // does. For export A='b' the sign is at 8, the name is the one character from 7, and the value
    // loses its quotes to become b.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(prefix.size(), eq - prefix.size());
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    // Our process needs the runtime folder, the bus and the latency; the
    // configuration folders are the daemons' only.
    if (name == "XDG_RUNTIME_DIR" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "PIPEWIRE_LATENCY")
      setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace

bool Session::start() {
  // Under /tmp itself, whatever $TMPDIR says: the session's sockets live
  // here, and their paths must stay short. The session script removes it.
  QTemporaryDir folder(QStringLiteral("/tmp/ombrelin-pipewire-XXXXXX"));
  if (!folder.isValid()) {
    why_ = "no temporary folder";
    return false;
  }
  // The QTemporaryDir is local, so otherwise the folder would vanish under the running daemons
  // when start() returns.
  folder.setAutoRemove(false);
  dir_ = folder.path().toStdString();
  // Must come before the first run(): with dir_ set, that opens its log in this folder, and a
  // failed open would fail the spawn. dir_ stays set if the script fails, so stop() still cleans
  // up.
  mkdir((dir_ + "/log").c_str(), 0755);
  if (run({kScript, "start", dir_}) != 0) {
    why_ = "the session did not start; logs in " + dir_ + "/log";
    return false;
  }
  adoptEnvironment(dir_ + "/env");
  setenv("OMBRELIN_AUDIO_BACKEND", "pipewire", 1);
  // The clients started here (players, loopbacks, recorders) run their data
  // threads at real-time priority, as audio clients do: on a busy machine the
  // test's own microphone would otherwise drop samples.
  setenv("PIPEWIRE_CONFIG_NAME", "client-rt.conf", 1);
  return true;
}

// Clients end newest first, so a player goes before the microphone it feeds, and all of them
// before the daemons. dir_ is cleared last because run() needs it; once empty, it turns a second
// call into a no-op.
void Session::stop() {
  if (dir_.empty()) return;
  unsetenv("PIPEWIRE_CONFIG_NAME");
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) end(*it);
  children_.clear();
  run({kScript, "stop", dir_});
  dir_.clear();
}

void Session::stopDaemons() { run({kScript, "stop-daemons", dir_}); }

bool Session::startDaemons() { return run({kScript, "daemons", dir_}) == 0; }

pid_t Session::spawn(const std::vector<std::string>& argv) {
  pid_t pid = spawnWith(argv, dir_ + "/log/clients.log");
  if (pid != 0) children_.push_back(pid);
  return pid;
}

void Session::end(pid_t pid) {
  if (pid <= 0) return;
  // Fails when the child was already reaped. One that has exited but was not waited for still
  // accepts the signal, and the first poll below collects it.
  if (kill(pid, SIGTERM) != 0) {
    waitpid(pid, nullptr, WNOHANG);
    return;
  }
  // 100 polls of 20 ms give the child about two seconds to leave before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t Session::virtualMicrophone(const std::string& name, const std::string& description, int rate) {
  std::string playback = "media.class=Audio/Source node.name=" + name + " node.description=\"" + description + "\"";
  std::string capture = "media.class=Audio/Sink node.name=" + name + "_in node.description=\"" + description +
                        " input\"";
  if (rate > 0) {
    playback += " audio.rate=" + std::to_string(rate);
    capture += " audio.rate=" + std::to_string(rate);
  }
  pid_t pid = spawn({"pw-loopback", "--name", name, "--capture-props=" + capture, "--playback-props=" + playback});
  // The loopback's two nodes are waited for together, for up to 10 seconds, since a player needs
  // the sink and a recorder the source. On a timeout the process stays in children_ for stop() to
  // end.
  if (pid == 0 || !QTest::qWaitFor([&] { return hasNode(name) && hasNode(name + "_in"); }, 10000)) return 0;
  return pid;
}

int Session::run(const std::vector<std::string>& argv) {
  pid_t pid = spawnWith(argv, dir_.empty() ? std::string() : dir_ + "/log/commands.log");
  return pid != 0 ? waitExit(pid) : -1;
}

bool Session::hasNode(const std::string& name) {
  const std::string out = dir_ + "/nodes.txt";
  pid_t pid = spawnWith({"sh", "-c", "pw-cli ls Node > '" + out + "' 2>/dev/null"}, "");
  if (pid == 0 || waitExit(pid) != 0) return false;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The closing quote is part of the search, so test_microphone is not found in
  // test_microphone_in.
  return text.str().find("node.name = \"" + name + "\"") != std::string::npos;
}

}  // namespace pipewire_session
