#pragma once
// A plug-in's input device published to PipeWire as an audio source node
// (media class Audio/Source, named by the device's UID, described by its
// name), so that every application lists it as a microphone. The node's
// process callback reads the device's input side at the device's own clock;
// the plug-in's loop ring absorbs the difference in pace between the two.
#include <atomic>
#include <memory>
#include <functional>
#include <string>

#include "CoreAudio/PipeWireDevices.h"

struct pw_stream;

namespace hal {

class PipeWireSource {
 public:
  // Made and destroyed with the connection's loop locked. `readers` is told,
  // on the loop thread, whenever another client starts or stops reading the
  // node (our own stream never counts).
  PipeWireSource(pw_core* core, std::shared_ptr<ServerDevice> device, std::string uid, std::string name,
                 Float64 rate, std::function<void(bool)> readers);
  ~PipeWireSource();
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  bool connected() const { return stream_ != nullptr; }
  const std::string& uid() const { return uid_; }
  const std::shared_ptr<ServerDevice>& device() const { return device_; }

  // The data thread's process callback.
  void process();
  void stateChanged(int state);

  // Frames read behind the device's present; a reader that falls further
  // behind (nobody read for a while) or runs ahead starts again here, so
  // unread audio never turns into delay.
  static constexpr UInt32 kReadMargin = 64;
  static constexpr UInt32 kMaxLag = 2048;
  static constexpr UInt32 kMaxLead = 128;

 private:
  std::shared_ptr<ServerDevice> device_;
  std::string uid_;
  Float64 rate_;
  std::function<void(bool)> readers_;
  pw_stream* stream_ = nullptr;
  struct Hook;
  std::unique_ptr<Hook> hook_;
  // Data thread only.
  bool synced_ = false;
  Float64 readPosition_ = 0;
  UInt64 counter_ = 0;
  UInt64 seed_ = 0;
  bool reading_ = false;  // loop thread
};

}  // namespace hal
