#pragma once
// What plays a plug-in's input device into its PipeWire node. The node itself
// (named by the device's UID, described by its name) belongs to the daemon
// and outlives us (PipeWireBackend makes it); this is our side: a playback
// stream that links to nothing by itself, whose process callback reads the
// device's input side at the device's own clock. The backend links its port
// to the node. The plug-in's loop ring absorbs the difference in pace.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "CoreAudio/PipeWireDevices.h"

struct pw_stream;

namespace hal {

// Where a feed reads the device's input next: a cycle's frames end
// kReadMargin behind the device's present. A reader that falls further than
// kMaxLag behind (nobody read for a while), runs more than kMaxLead ahead, or
// finds the device's clock reset starts again there, so unread audio never
// turns into delay; each such start after the first counts a resync.
class FeedCursor {
 public:
  static constexpr UInt32 kReadMargin = 64;
  static constexpr UInt32 kMaxLag = 2048;
  static constexpr UInt32 kMaxLead = 128;

  // The first sample time to read for a cycle of `frames` at the device's
  // present sample time; the cursor then moves on by `frames`.
  Float64 next(Float64 present, UInt32 frames, UInt64 seed);
  UInt64 resyncs() const { return resyncs_; }

 private:
  bool synced_ = false;
  Float64 position_ = 0;
  UInt64 seed_ = 0;
  UInt64 resyncs_ = 0;
};

class PipeWireSource {
 public:
  // Made and destroyed with the connection's loop locked. `changed` is told,
  // on the loop thread, whenever the stream's state changes (it may not
  // destroy the source from there).
  PipeWireSource(pw_core* core, std::shared_ptr<ServerDevice> device, std::string uid, std::string name,
                 Float64 rate, std::function<void()> changed);
  ~PipeWireSource();
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  bool connected() const { return stream_ != nullptr; }
  // The stream's node once the daemon has made it; SPA_ID_INVALID before.
  uint32_t nodeID() const;
  // The daemon dropped the stream or it failed: it must be made again.
  bool failed() const { return failed_; }
  const std::string& uid() const { return uid_; }
  const std::shared_ptr<ServerDevice>& device() const { return device_; }

  // The stream's node name, one per published device.
  static std::string feedName(const std::string& uid) { return uid + ".feed"; }

  // The data thread's process callback.
  void process();
  void stateChanged(int state);

  static constexpr UInt32 kReadMargin = FeedCursor::kReadMargin;

 private:
  std::shared_ptr<ServerDevice> device_;
  std::string uid_;
  Float64 rate_;
  std::function<void()> changed_;
  pw_stream* stream_ = nullptr;
  struct Hook;
  std::unique_ptr<Hook> hook_;
  // Data thread only.
  FeedCursor cursor_;
  UInt64 counter_ = 0;
  bool failed_ = false;  // loop thread
};

}  // namespace hal
