#include "LoopRing.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ombrelin_mic {

namespace {

std::atomic<float> gRing[kRingFrames];
// First and one-past-last sample time of the span written and not overwritten.
std::atomic<Float64> gWriteStart{0};
std::atomic<Float64> gWriteEnd{0};

constexpr int64_t kMask = kRingFrames - 1;
static_assert((kRingFrames & (kRingFrames - 1)) == 0, "the ring is indexed with a mask");

// Odd while the valid span restarts (a gap, the clock going back, a reset)
// and advanced again when it is done, so a reader that copied during or
// across such a change drops its copy. Seeing the bounds alone is not enough:
// a reader can catch the old bounds just as a restart begins and then copy
// slots that the restart is overwriting for other sample times.
std::atomic<uint64_t> gRingGeneration{0};

// Sample times beyond this cannot be held exactly in a double or an int64.
constexpr Float64 kLargestSampleTime = 9.0e15;

bool usableTime(Float64 sampleTime) {
  return std::isfinite(sampleTime) && std::fabs(sampleTime) < kLargestSampleTime;
}

}  // namespace

void clearLoopRing() {
  gRingGeneration.fetch_add(1, std::memory_order_acq_rel);
  gWriteStart.exchange(0, std::memory_order_relaxed);
  gWriteEnd.exchange(0, std::memory_order_relaxed);
  for (auto& sample : gRing) sample.store(0.0f, std::memory_order_release);
  gRingGeneration.fetch_add(1, std::memory_order_release);
}

void writeLoopRing(Float64 sampleTime, const float* samples, UInt32 frames) {
  if (frames == 0 || !usableTime(sampleTime)) return;
  const int64_t t0 = static_cast<int64_t>(sampleTime);
  const int64_t n = frames;
  const int64_t period = kRingFrames;
  // This thread is the only writer, so its own bounds can be read relaxed.
  const Float64 start = gWriteStart.load(std::memory_order_relaxed);
  const Float64 end = gWriteEnd.load(std::memory_order_relaxed);
  const bool restart = Float64(t0) > end || end > Float64(t0 + period);
  const Float64 newEnd = (Float64(t0 + n) > end || end > Float64(t0 + period)) ? Float64(t0 + n) : end;
  // Older samples that this write overwrites in place.
  const Float64 overwrittenBelow = Float64(t0 + n - period);

  if (restart) {
    gRingGeneration.fetch_add(1, std::memory_order_acq_rel);
    gWriteStart.exchange(std::numeric_limits<Float64>::infinity(), std::memory_order_relaxed);
  } else if (overwrittenBelow > start) {
    // Equivalent for readers to keeping the old start: the span's lower end
    // is max(end - period, start), and the new end is at least t0 + n.
    gWriteStart.exchange(overwrittenBelow, std::memory_order_relaxed);
  }

  // Release on each sample (a plain store on x86): a reader that sees one of
  // them also sees the narrowed span above when it checks again.
  for (int64_t i = 0; i < n; ++i) gRing[(t0 + i) & kMask].store(samples[i], std::memory_order_release);

  gWriteEnd.exchange(newEnd, std::memory_order_release);
  if (restart) {
    gWriteStart.exchange(std::max(Float64(t0), overwrittenBelow), std::memory_order_release);
    gRingGeneration.fetch_add(1, std::memory_order_release);
  }
}

void readLoopRing(Float64 sampleTime, float* samples, UInt32 frames) {
  if (!usableTime(sampleTime)) {
    for (UInt32 i = 0; i < frames; ++i) samples[i] = 0.0f;
    return;
  }
  const int64_t t0 = static_cast<int64_t>(sampleTime);
  const Float64 period = kRingFrames;

  const uint64_t generation = gRingGeneration.load(std::memory_order_acquire);
  if (generation & 1) {  // a restart is under way: nothing is reliable yet
    for (UInt32 i = 0; i < frames; ++i) samples[i] = 0.0f;
    return;
  }
  const Float64 start = gWriteStart.load(std::memory_order_acquire);
  const Float64 end = gWriteEnd.load(std::memory_order_acquire);
  const Float64 lo = std::max(end - period, start);
  for (UInt32 i = 0; i < frames; ++i) {
    const int64_t t = t0 + i;
    const Float64 time = Float64(t);
    samples[i] = (time >= lo && time < end) ? gRing[t & kMask].load(std::memory_order_acquire) : 0.0f;
  }

  // Whatever the writer overwrote while we copied shows in the bounds now
  // (the acquire loads above keep these loads after the copy).
  if (gRingGeneration.load(std::memory_order_relaxed) != generation) {
    for (UInt32 i = 0; i < frames; ++i) samples[i] = 0.0f;
    return;
  }
  const Float64 stillValidFrom = std::max(gWriteEnd.load(std::memory_order_relaxed) - period,
                                          gWriteStart.load(std::memory_order_relaxed));
  for (UInt32 i = 0; i < frames && Float64(t0 + int64_t(i)) < stillValidFrom; ++i) samples[i] = 0.0f;
}

}  // namespace ombrelin_mic
