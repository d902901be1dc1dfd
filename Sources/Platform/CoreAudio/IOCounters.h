#pragma once
// Process-wide counts of the moments our own IO lost or repeated audio, so
// that a gap heard in a call can be given its cause. Any thread adds (relaxed
// atomic additions: no lock, no system call); the main thread reads them.
#include <atomic>

#include "CoreAudio/CoreAudioTypes.h"

namespace hal {

struct IOCounterValues {
  // A published node's feed started its read position again (nobody read for
  // a while, it ran ahead of the device, or the device's clock was reset),
  // and the frames it jumped, forward or back.
  UInt64 feedResyncs = 0;
  UInt64 feedResyncFrames = 0;
  // An IO thread too late to catch up started over at the present, and the
  // frames it left out.
  UInt64 skipAheads = 0;
  UInt64 skippedFrames = 0;
  // An IO thread handed its device output for a time that had already
  // passed (a reader on the device's clock may have read there first), and
  // how many frames after that time, summed.
  UInt64 lateCycles = 0;
  UInt64 lateFrames = 0;
};

class IOCounters {
 public:
  void feedResync(UInt64 frames) { add(feedResyncs_, feedResyncFrames_, frames); }
  void skipAhead(UInt64 frames) { add(skipAheads_, skippedFrames_, frames); }
  void lateCycle(UInt64 frames) { add(lateCycles_, lateFrames_, frames); }
  IOCounterValues values() const;

 private:
  static void add(std::atomic<UInt64>& events, std::atomic<UInt64>& frames, UInt64 n) {
    events.fetch_add(1, std::memory_order_relaxed);
    frames.fetch_add(n, std::memory_order_relaxed);
  }
  std::atomic<UInt64> feedResyncs_{0}, feedResyncFrames_{0};
  std::atomic<UInt64> skipAheads_{0}, skippedFrames_{0};
  std::atomic<UInt64> lateCycles_{0}, lateFrames_{0};
};

// The process's counters; they only grow.
IOCounters& ioCounters();

}  // namespace hal
