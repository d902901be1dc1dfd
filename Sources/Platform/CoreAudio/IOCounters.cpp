/*
 * Reads the process-wide counters into a plain snapshot, one relaxed load each, so a read during
 * an addition may pair an event count with an older frame total.
 */
#include "CoreAudio/IOCounters.h"

namespace hal {

IOCounterValues IOCounters::values() const {
  IOCounterValues v;
  v.feedResyncs = feedResyncs_.load(std::memory_order_relaxed);
  v.feedResyncFrames = feedResyncFrames_.load(std::memory_order_relaxed);
  v.skipAheads = skipAheads_.load(std::memory_order_relaxed);
  v.skippedFrames = skippedFrames_.load(std::memory_order_relaxed);
  v.lateCycles = lateCycles_.load(std::memory_order_relaxed);
  v.lateFrames = lateFrames_.load(std::memory_order_relaxed);
  return v;
}

IOCounters& ioCounters() {
  static IOCounters counters;
  return counters;
}

}  // namespace hal
