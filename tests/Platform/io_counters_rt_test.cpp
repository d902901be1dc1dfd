// The counts that name the cause of a gap in a call: a published node's feed
// starting its read position again, and an IO thread that skipped ahead or
// handed over output for a time already gone. Both are driven from clocks
// the test sets, never from how fast the machine is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "CoreAudio/DeviceIOThread.h"
#include "CoreAudio/HostTime.h"
#include "CoreAudio/IOCounters.h"
#include "CoreAudio/PipeWireSource.h"

namespace {

using hal::FeedCursor;

constexpr UInt32 kFrames = 256;

struct CursorCase {
  const char* what;
  Float64 presentJump;  // added to the present before the last cycle
  UInt64 seedAfter;
  UInt64 resyncs;
};

TEST(FeedCursorTest, ResyncsOnlyWhenTheReaderLosesTheDevice) {
  const CursorCase cases[] = {
      {"steady reads", 0, 1, 0},
      {"a little late", 300, 1, 0},
      {"not read for a while", 5000, 1, 1},
      {"ahead of the device", -400, 1, 1},
      {"the device's clock was reset", 0, 2, 1},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const hal::IOCounterValues before = hal::ioCounters().values();
    FeedCursor cursor;
    Float64 present = 100000.5;
    Float64 expected = std::floor(present) - kFrames - FeedCursor::kReadMargin;
    for (int i = 0; i < 20; ++i, present += kFrames, expected += kFrames)
      ASSERT_EQ(cursor.next(present, kFrames, 1), expected);
    EXPECT_EQ(cursor.resyncs(), 0u) << "the first position is no resync";
    present += c.presentJump;
    const Float64 at = cursor.next(present, kFrames, c.seedAfter);
    EXPECT_EQ(cursor.resyncs(), c.resyncs);
    const hal::IOCounterValues after = hal::ioCounters().values();
    EXPECT_EQ(after.feedResyncs - before.feedResyncs, c.resyncs);
    if (c.resyncs > 0) {
      EXPECT_EQ(at, std::floor(present) - kFrames - FeedCursor::kReadMargin);
      EXPECT_EQ(after.feedResyncFrames - before.feedResyncFrames, UInt64(std::fabs(c.presentJump)));
    } else {
      EXPECT_EQ(at, expected);
    }
  }
}

// A one-channel output whose zero time stamp moves the present `jump` frames
// forward once the IO thread has read it `jumpAfter` times, as a device
// whose thread was held up that long would see it.
class JumpingOutput final : public hal::ServerDevice {
 public:
  JumpingOutput(Float64 jump, UInt64 jumpAfter) : jump_(jump), jumpAfter_(jumpAfter) { bufferFrames_.store(kFrames); }

  Boolean hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
  OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                               UInt32*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32*,
                           void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                           const void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  bool uid(std::string& out) override {
    out = "jumping-output";
    return true;
  }
  bool isHidden() override { return false; }
  bool canBeDefault(bool input) override { return !input; }
  hal::IOShape ioShape() override {
    hal::IOShape s;
    s.sampleRate = 48000;
    s.outputChannels = 1;
    s.maxBufferFrames = 4096;
    return s;
  }
  OSStatus addClient(UInt32) override { return kAudioHardwareNoError; }
  void removeClient(UInt32) override {}
  OSStatus startIO(UInt32) override { return kAudioHardwareNoError; }
  void stopIO(UInt32) override {}
  bool clock(Float64& sampleTime, UInt64& hostTime, UInt64& seed) override {
    const UInt64 reads = reads_.fetch_add(1);
    sampleTime = 0;
    hostTime = reads < jumpAfter_ ? anchor_ : anchor_ - UInt64(jump_ * 1e9 / 48000);
    seed = 1;
    return true;
  }
  void readInput(const hal::IOCycle&, float*) override {}
  void writeOutput(const hal::IOCycle&, const float*) override { writes_.fetch_add(1); }

  UInt64 writes() const { return writes_.load(); }
  UInt64 reads() const { return reads_.load(); }

 private:
  const Float64 jump_;
  const UInt64 jumpAfter_;
  const UInt64 anchor_ = mach_absolute_time();
  std::atomic<UInt64> reads_{0};
  std::atomic<UInt64> writes_{0};
};

// Runs the device's IO thread until it has written `cycles` times after its
// clock jumped; the counters' change over that run.
hal::IOCounterValues runPastJump(Float64 jump, UInt64 cycles) {
  constexpr UInt64 kJumpAfter = 5;
  auto device = std::make_shared<JumpingOutput>(jump, kJumpAfter);
  hal::ServerClock clock;
  const hal::IOCounterValues before = hal::ioCounters().values();
  {
    hal::DeviceIOThread io(device, clock);
    io.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((device->reads() < kJumpAfter + cycles || device->writes() < kJumpAfter + cycles) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    io.stop();
  }
  const hal::IOCounterValues after = hal::ioCounters().values();
  hal::IOCounterValues delta;
  delta.skipAheads = after.skipAheads - before.skipAheads;
  delta.skippedFrames = after.skippedFrames - before.skippedFrames;
  delta.lateCycles = after.lateCycles - before.lateCycles;
  delta.lateFrames = after.lateFrames - before.lateFrames;
  return delta;
}

TEST(IOThreadCountersTest, AThreadTooLateToCatchUpCountsItsSkipAndTheFramesLeftOut) {
  const hal::IOCounterValues d = runPastJump(20000, 10);
  EXPECT_GE(d.skipAheads, 1u);
  // It resumes one buffer behind the present: all but that buffer and the
  // one it was about to run are left out.
  EXPECT_GE(d.skippedFrames, UInt64(20000 - 2 * kFrames));
}

TEST(IOThreadCountersTest, OutputWrittenAfterItsTimeCountsAsLate) {
  // 1000 frames behind: the thread catches up without skipping, but its
  // first cycles hand over output for times already gone.
  const hal::IOCounterValues d = runPastJump(1000, 10);
  EXPECT_GE(d.lateCycles, 1u);
  EXPECT_GE(d.lateFrames, UInt64(1000 - 2 * kFrames));
}

}  // namespace
