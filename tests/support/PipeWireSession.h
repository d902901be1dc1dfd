#pragma once
// A private PipeWire session for tests (scripts/pipewire-session): its own
// session D-Bus, pipewire and wireplumber under a temporary 0700 runtime
// folder, configuration and state in temporary folders, stopped and removed
// at the end. The test process is pointed at it (XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, PIPEWIRE_LATENCY) and asks for the PipeWire
// backend; clients it starts inherit the same, with the real-time client
// configuration.
#include <sys/types.h>

#include <string>
#include <vector>

namespace pipewire_session {

// Every client asks for 256-frame quanta at 48 kHz.
inline constexpr const char* kLatency = "256/48000";

class Session {
 public:
  Session() = default;
  ~Session() { stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False (with why()) when the session does not come up.
  bool start();
  void stop();
  // The daemons alone, as when the user's session restarts its sound server.
  void stopDaemons();
  bool startDaemons();
  const std::string& folder() const { return dir_; }
  const std::string& why() const { return why_; }

  // A client of the session in the background (its output in the session's
  // log folder); 0 when it does not start. end() stops it and waits.
  pid_t spawn(const std::vector<std::string>& argv);
  static void end(pid_t pid);

  // A virtual microphone that pw-play can feed: a loopback whose playback
  // side is a source named `name` (described as `description`) and whose
  // capture side is a sink `name`_in. 0 when it does not appear in time.
  pid_t virtualMicrophone(const std::string& name, const std::string& description, int rate = 0);

  // Runs a command of the session to its end; its exit status.
  int run(const std::vector<std::string>& argv);
  // Whether a node of this name is in the graph now (pw-cli).
  bool hasNode(const std::string& name);

 protected:
  std::string dir_;
  std::string why_;
  std::vector<pid_t> children_;
};

}  // namespace pipewire_session
