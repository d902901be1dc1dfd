#pragma once
// The audio server's hardware when a PipeWire daemon runs: every audio source
// and sink node (except the ones we publish) is a device of the server, the
// defaults are PipeWire's, nodes that come and go are devices plugged in and
// out, and the plug-ins' visible input devices are published as source nodes.
// When the daemon goes away its devices go with it; the backend reconnects
// when it returns.
//
// Threads: PipeWire's callbacks run on the backend's loop thread with the
// loop locked, and never take the server lock: whatever they change reaches
// the server through jobs on its notification thread. The server may lock
// the loop while holding its own lock (devices opening streams).
#include <memory>
#include <string>
#include <vector>

#include "CoreAudio/ServerDevice.h"

namespace hal {

class AudioServer;

class PipeWireBackend {
 public:
  // Whether a PipeWire daemon answers a connection now.
  static bool daemonAnswers();

  // Connects (or keeps trying every half second until a daemon answers).
  explicit PipeWireBackend(AudioServer& server);
  ~PipeWireBackend();
  PipeWireBackend(const PipeWireBackend&) = delete;
  PipeWireBackend& operator=(const PipeWireBackend&) = delete;

  // The plug-in devices loaded now; the visible ones with input are
  // published, unless another process already publishes a node of that UID.
  // Called with no server lock held.
  void publish(const std::vector<std::shared_ptr<ServerDevice>>& plugInDevices);
  // Withdraws every published node; returns once no callback can read the
  // plug-in devices any more.
  void withdraw();

  bool connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hal
