// The shared clock, IO counting and the loop ring from Feed to Microphone.
#include <cmath>
#include <thread>

#include "AllocationCounter.h"
#include "CoreAudio/HostTime.h"
#include "PlugInHarness.h"

using namespace plugin_harness;

namespace {

// Writes samples on the Feed, reads them back on the Microphone, and checks which survive, which
// come back as silence, and what the clock shared by both devices reports. Written samples are
// computed from their own sample time, so a read can tell frame by frame whether it got the sample
// belonging to that time. The LoopRing and Clock suites build on these helpers, and a table of
// writes and reads drives the parameterized suite. The clock tests also cover when the ring is
// emptied: on a start from idle and on a real rate change. The last test leaves the fixture aside
// and calls the driver table directly while counting allocations.
class RingTest : public PlugInTest {
 protected:
  void feed(int64_t from, UInt32 frames) { ASSERT_EQ(feedWrite(plugIn, Float64(from), samplesFor(from, frames)), 0); }

  // Which frames of a read came back as the Feed's samples for their own time;
  // every other frame must be silence.
  std::vector<bool> written(int64_t from, UInt32 frames) {
    const auto samples = micRead(plugIn, Float64(from), frames);
    std::vector<bool> fromFeed(frames);
    for (UInt32 i = 0; i < frames; ++i) {
      // An exact float comparison, which also relies on sampleFor not giving 0.0 for a tested
      // time; a silent frame would otherwise count as one from the Feed.
      fromFeed[i] = samples[i] == sampleFor(from + i);
      // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
      // A frame with a sample from some other time fails here, since it is neither its own sample
      // nor zero.
      EXPECT_TRUE(fromFeed[i] || samples[i] == 0.0f) << "time " << from + i << " read " << samples[i];
    }
    return fromFeed;
  }

  // Frames [begin, end) of the read at `from` hold the Feed's samples; the rest are zeros.
  void expectSpan(int64_t from, UInt32 frames, int64_t validBegin, int64_t validEnd) {
    // The valid range is half open, so equal bounds such as 0, 0 ask for silence in the whole
    // read.
    const auto fromFeed = written(from, frames);
    for (UInt32 i = 0; i < frames; ++i) {
      const int64_t time = from + i;
      // A fatal failure leaves only this helper, at the first wrong frame; the calling test goes
      // on with its next statement.
      ASSERT_EQ(fromFeed[i], time >= validBegin && time < validEnd) << "time " << time;
    }
  }
};

class LoopRing : public RingTest {};

TEST_F(LoopRing, FeedWriteIsReadBackAtTheSameSampleTime) {
  feed(1000, 256);
  const auto samples = micRead(plugIn, 1000, 256);
  // Compared bit for bit as values, so the path from write to read may apply no gain, mixing or
  // conversion.
  EXPECT_EQ(samples, samplesFor(1000, 256));
}

// Which frames a read gets back after a run of Feed writes: the Feed's own
// samples where the ring still holds them for that time, silence elsewhere.
struct SpanCase {
  // Becomes part of the gtest name through the generator below, so it must be unique in the table
  // and hold only characters valid in a test name.
  const char* name;
  struct Writes {
    int64_t from;
    UInt32 frames;
    int count;  // back to back
  };
  std::vector<Writes> writes;
  struct Read {
    int64_t from;
    UInt32 frames;
    // Sample times, not offsets into the read; the end is exclusive and equal values mean nothing
    // but silence.
    int64_t validBegin, validEnd;
  };
  std::vector<Read> reads;
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SpanCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

// In the one-ring case, 80 writes of 250 frames end at 20000, so the oldest held frame is 20000 -
// 16384 = 3616. The read at 3000 is all silence, the one at 3516 gets 100 silent frames and then
// samples, and the one at 19900 gets 100 samples and then silence. In the gap cases the first span
// is lost although it is less than one ring old. In the last case the clock falls from 40000 to
// 100, and the old samples around 39000 must not come back.
const SpanCase kSpanCases[] = {
    {"NothingPlayedIsSilence", {}, {{0, 512, 0, 0}, {1000, 512, 0, 0}, {16384, 512, 0, 0}, {123456, 512, 0, 0}}},
    {"SpansNeverWrittenReadAsZerosForThoseFramesOnly",
     {{1000, 256, 1}},
     {{1100, 256, 1000, 1256},     // runs past the newest write
      {900, 256, 1000, 1256},      // starts before the first
      {600, 2000, 1000, 1256}}},   // around it
    // Newest end 20000: only the last 16384 frames are still held.
    {"SamplesOlderThanOneRingAreGone",
     {{0, 250, 80}},
     {{20000 - 17000, 256, 20000 - 16384, 20000},
      {20000 - 16384 - 100, 200, 20000 - 16384, 20000},
      {19900, 200, 20000 - 16384, 20000}}},
    {"AWriteAfterAGapRestartsTheSpanAtItsOwnTime",
     {{0, 256, 1}, {5000, 256, 1}},
     {{0, 256, 5000, 5256}, {4900, 512, 5000, 5256}}},
    {"ContinuingAfterAGapExtendsTheNewSpan",
     {{0, 256, 1}, {5000, 256, 2}},
     {{4900, 1000, 5000, 5512}}},
    {"AClockThatWentBackRestartsTheSpan",
     {{20000, 500, 40}, {100, 256, 1}},
     {{100, 256, 100, 356}, {39000, 512, 0, 0}}},
};

class LoopRingSpans : public RingTest, public ::testing::WithParamInterface<SpanCase> {};

TEST_P(LoopRingSpans, ReadsHoldTheFeedsSamplesOnlyWhereTheRingStillHasThem) {
  for (const auto& run : GetParam().writes)
    for (int i = 0; i < run.count; ++i) feed(run.from + int64_t(i) * run.frames, run.frames);
  for (const auto& read : GetParam().reads) {
    // Names the read in each failure below it. All reads of a case run, because a failed assertion
    // in expectSpan returns only from that helper.
    SCOPED_TRACE("read of " + std::to_string(read.frames) + " at " + std::to_string(read.from));
    expectSpan(read.from, read.frames, read.validBegin, read.validEnd);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopRingSpans, ::testing::ValuesIn(kSpanCases),
                         [](const ::testing::TestParamInfo<SpanCase>& info) { return info.param.name; });

// The rewrite goes back in time but lies inside the held span 1000 to 1512, so it must not restart
// the span as a clock that went far back does. Only frames 1100 to 1227 change, and the end stays
// at 1512.
TEST_F(LoopRing, RewritingAnOlderSpanKeepsTheNewerOne) {
  feed(1000, 512);
  std::vector<float> replaced(128, 0.5f);
  ASSERT_EQ(feedWrite(plugIn, 1100, replaced), 0);
  const auto samples = micRead(plugIn, 1000, 512);
  for (int64_t i = 0; i < 512; ++i) {
    const int64_t time = 1000 + i;
    // Checked by hand because expectSpan accepts only the sampleFor values or zero, and the
    // replaced frames hold 0.5.
    const float expected = time >= 1100 && time < 1228 ? 0.5f : sampleFor(time);
    ASSERT_EQ(samples[i], expected) << time;
  }
}

TEST_F(LoopRing, OnlyTheFeedsWriteAndTheMicrophonesReadMoveSamples) {
  const auto cycle = cycleAt(1000, 256);
  struct Call {
    const char* what;
    AudioObjectID device, stream;
    UInt32 operation;
    bool withCycle;
    bool inMainBuffer;  // else the secondary one, with no main buffer
  };
  // Client id 1 is used throughout. An operation that moves no samples still has to return 0, so
  // the status alone can't show that it was ignored; the checks below look at the ring and the
  // buffer.
  auto run = [&](const Call& c, float* buffer) {
    return t().DoIOOperation(driver(), c.device, c.stream, 1, c.operation, 256, c.withCycle ? &cycle : nullptr,
                             c.inMainBuffer ? buffer : nullptr, c.inMainBuffer ? nullptr : buffer);
  };

  const Call writesThatMustNotLand[] = {
      {"mix output on the Feed", kFeed, kFeedStream, kAudioServerPlugInIOOperationMixOutput, true, true},
      {"write mix on the Microphone", kMic, kMicStream, kAudioServerPlugInIOOperationWriteMix, true, true},
      {"write mix without a cycle", kFeed, kFeedStream, kAudioServerPlugInIOOperationWriteMix, false, true},
      {"write mix without a buffer", kFeed, kFeedStream, kAudioServerPlugInIOOperationWriteMix, true, false},
  };
  auto samples = samplesFor(1000, 256);
  for (const Call& c : writesThatMustNotLand) EXPECT_EQ(run(c, samples.data()), 0) << c.what;
  // The refused writes all aimed at this span, so a single one landing would show up here.
  expectSpan(1000, 256, 0, 0);

  feed(1000, 256);
  const Call readsThatLeaveTheBufferAlone[] = {
      {"read input on the Feed", kFeed, kFeedStream, kAudioServerPlugInIOOperationReadInput, true, true},
      {"process input on the Microphone", kMic, kMicStream, kAudioServerPlugInIOOperationProcessInput, true, true},
      {"read input without a cycle", kMic, kMicStream, kAudioServerPlugInIOOperationReadInput, false, true},
  };
  for (const Call& c : readsThatLeaveTheBufferAlone) {
    // Filled with -1 so that a call that clears the buffer to silence is caught as well as one
    // that copies the Feed's samples.
    std::vector<float> untouched(256, -1.0f);
    EXPECT_EQ(run(c, untouched.data()), 0) << c.what;
    EXPECT_EQ(untouched, std::vector<float>(256, -1.0f)) << c.what;
  }
}

TEST_F(LoopRing, ReadsUseTheInputTimeAndWritesTheOutputTime) {
  auto samples = samplesFor(3000, 256);
  auto cycle = cycleAt(0, 256);
  // Only the output time moves to 3000 here, and only the input time for the read below. The
  // samples match only if the write and the read each use their own field.
  cycle.mOutputTime.mSampleTime = 3000;
  ASSERT_EQ(t().DoIOOperation(driver(), kFeed, kFeedStream, 1, kAudioServerPlugInIOOperationWriteMix, 256, &cycle,
                              samples.data(), nullptr),
            0);
  std::vector<float> read(256);
  cycle = cycleAt(0, 256);
  cycle.mInputTime.mSampleTime = 3000;
  ASSERT_EQ(t().DoIOOperation(driver(), kMic, kMicStream, 1, kAudioServerPlugInIOOperationReadInput, 256, &cycle,
                              read.data(), nullptr),
            0);
  EXPECT_EQ(read, samples);
}

TEST_F(LoopRing, UnusableSampleTimesReadSilenceAndWriteNothing) {
  feed(0, 256);
  // None of these converts to a 64-bit integer: for NaN, infinity and values out of range the
  // conversion is undefined in C++, so the driver has to test the time before using it as a ring
  // position.
  for (Float64 bad : {std::numeric_limits<Float64>::quiet_NaN(), std::numeric_limits<Float64>::infinity(), 1e300,
                      -1e300}) {
    std::vector<float> loud(256, 1.0f);
    EXPECT_EQ(feedWrite(plugIn, bad, loud), 0);
    EXPECT_EQ(micRead(plugIn, bad, 256), std::vector<float>(256, 0.0f));
  }
  // The earlier span must survive in full, which shows that a refused write neither stores samples
  // nor moves or restarts the span.
  expectSpan(0, 256, 0, 256);
}

class Clock : public RingTest {
 protected:
  struct Stamp {
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
  };
  Stamp stamp(AudioObjectID device = kMic) {
    Stamp s{};
    EXPECT_EQ(t().GetZeroTimeStamp(driver(), device, 1, &s.sampleTime, &s.hostTime, &s.seed), 0);
    return s;
  }
};

TEST_F(Clock, StartIOResetsOnlyAnIdlePlugIn) {
  ASSERT_EQ(startIO(kFeed), 0);
  const Stamp anchor = stamp();
  feed(1000, 256);
  // Lets the host clock move on, so that an unwanted re-anchoring would show as a different host
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(startIO(kMic), 0);  // the Feed is running: no reset
  expectSpan(1000, 256, 1000, 1256);
  // Holds while less than one period has passed since the anchor: 16384 frames, about 341 ms at
  // the default 48 kHz. After that the stamp moves to the next boundary without any reset.
  EXPECT_EQ(stamp().hostTime, anchor.hostTime);
  ASSERT_EQ(stopIO(kFeed), 0);
  // The Feed's own count goes from zero to one here, yet nothing resets, because idleness is
  // judged over both devices.
  ASSERT_EQ(startIO(kFeed), 0);  // the Microphone still runs
  expectSpan(1000, 256, 1000, 1256);

  // StopIO alone resets nothing.
  ASSERT_EQ(stopIO(kFeed), 0);
  ASSERT_EQ(stopIO(kMic), 0);
  expectSpan(1000, 256, 1000, 1256);
  EXPECT_EQ(stamp().hostTime, anchor.hostTime);

  // Starting again on the idle plug-in empties the ring and re-anchors.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(startIO(kMic), 0);
  expectSpan(1000, 256, 0, 0);
  EXPECT_GT(stamp().hostTime, anchor.hostTime);
}

TEST_F(Clock, ARateChangeReanchorsAndEmptiesTheRing) {
  ASSERT_EQ(startIO(kFeed), 0);
  feed(1000, 256);
  const Stamp before = stamp();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The action argument carries the new rate in Hz. Changing it through the Feed also changes the
  // Microphone, as the repeated call on the Microphone below relies on.
  ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), kFeed, 96000, nullptr), 0);
  expectSpan(1000, 256, 0, 0);
  EXPECT_GT(stamp().hostTime, before.hostTime);
  // The same rate again changes nothing.
  feed(2000, 256);
  ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), kMic, 96000, nullptr), 0);
  expectSpan(2000, 256, 2000, 2256);
}

TEST_F(Clock, ZeroTimeStampsFallOnWholePeriodsWithSeedOne) {
  // 96 kHz keeps the period short: 16384 frames are about 171 ms.
  ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), kMic, 96000, nullptr), 0);
  ASSERT_EQ(startIO(kMic), 0);
  const Float64 ticksPerPeriod = 16384 * 1e9 / 96000;
  const Stamp first = stamp();
  EXPECT_EQ(first.sampleTime, 0.0);
  EXPECT_EQ(first.seed, 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The two readings bracket the call, so the stamp can be checked against a time before and a
  // time after it was taken.
  const UInt64 before = mach_absolute_time();
  // Asks the Feed although only the Microphone was started, since both devices report the same
  // clock.
  const Stamp later = stamp(kFeed);
  const UInt64 after = mach_absolute_time();
  EXPECT_EQ(later.seed, 1u);
  // Two periods take about 341 ms, less than the 400 ms slept, so at least the second boundary has
  // passed.
  EXPECT_GE(later.sampleTime, 2 * 16384.0);
  EXPECT_EQ(std::fmod(later.sampleTime, 16384.0), 0.0);
  const Float64 periods = later.sampleTime / 16384;
  // The first stamp is the anchor at sample time 0. The tolerance of one covers the fraction of a
  // period lost to rounding, but not a drift that grows with the number of periods.
  EXPECT_NEAR(Float64(later.hostTime - first.hostTime), periods * ticksPerPeriod, 1.0);
  // The stamp is the last period boundary before the call.
  EXPECT_LE(later.hostTime, after);
  // Subtracted as Float64 because a boundary may fall between the first reading and the call; the
  // unsigned difference would then wrap to a huge value.
  EXPECT_LT(Float64(before) - Float64(later.hostTime), ticksPerPeriod + 1.0);
}

TEST(PlugInRealTime, IOAndTheRunningAndRateReadsNeverAllocate) {
  SKIP_WITHOUT_ALLOCATION_COUNTER();
  LoadedPlugIn& p = LoadedPlugIn::get();
  ASSERT_NE(p.driver, nullptr);
  AudioServerPlugInDriverInterface& t = p.table();
  ASSERT_EQ(t.Initialize(p.driver, nullptr), 0);
  ASSERT_EQ(t.StartIO(p.driver, kFeed, 1), 0);
  ASSERT_EQ(t.StartIO(p.driver, kMic, 2), 0);
  float buffer[512] = {};
  // Both addresses are built before the counting scope opens, so that only driver calls and plain
  // locals run inside it.
  const auto goin = propertyAddress(FourCC("goin"));
  const auto nsrt = propertyAddress(FourCC("nsrt"));
  // Declared outside the scope so that the check runs after counting has ended; the assertion's
  // own allocations are then not counted.
  uint64_t allocations;
  {
    alloc_count::Scope scope;
    // 200 cycles of 512 frames make 102400 frames, more than six times round the ring of 16384, so
    // passing its end is covered too.
    for (int cycle = 0; cycle < 200; ++cycle) {
      const auto info = cycleAt(cycle * 512.0, 512);
      Boolean willDo;
      t.WillDoIOOperation(p.driver, kFeed, 1, kAudioServerPlugInIOOperationWriteMix, &willDo, nullptr);
      t.BeginIOOperation(p.driver, kFeed, 1, kAudioServerPlugInIOOperationWriteMix, 512, &info);
      t.DoIOOperation(p.driver, kFeed, kFeedStream, 1, kAudioServerPlugInIOOperationWriteMix, 512, &info, buffer,
                      nullptr);
      t.EndIOOperation(p.driver, kFeed, 1, kAudioServerPlugInIOOperationWriteMix, 512, &info);
      t.DoIOOperation(p.driver, kMic, kMicStream, 2, kAudioServerPlugInIOOperationReadInput, 512, &info, buffer,
                      nullptr);
      Float64 sampleTime;
      UInt64 hostTime, seed;
      t.GetZeroTimeStamp(p.driver, kMic, 2, &sampleTime, &hostTime, &seed);
      UInt32 running = 0, size = 0;
      Float64 rate = 0;
      t.GetPropertyData(p.driver, kMic, 0, &goin, 0, nullptr, sizeof running, &size, &running);
      t.GetPropertyData(p.driver, kFeed, 0, &nsrt, 0, nullptr, sizeof rate, &size, &rate);
      t.GetPropertyDataSize(p.driver, kMic, 0, &goin, 0, nullptr, &size);
      t.HasProperty(p.driver, kFeed, 0, &nsrt);
    }
    allocations = scope.allocations();
  }
  EXPECT_EQ(allocations, 0u);
  // The loaded plug-in is reached by reference and can outlive this test, so both starts are
  // undone with the client ids they used.
  t.StopIO(p.driver, kFeed, 1);
  t.StopIO(p.driver, kMic, 2);
}

}  // namespace
