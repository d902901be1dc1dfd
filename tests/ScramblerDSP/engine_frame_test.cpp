/*
 * Drives the whole engine through its C functions and checks levels, fades, ring behaviour and
 * counters, often to the exact frame. Captured audio passes the output gain and is queued in the
 * ring of each enabled output, from which render calls take it. Two states therefore decide what a
 * test hears: the gain, which opens only after a signal has arrived, and the ring, which plays
 * only once its target fill is reached. Most tests open the gain and drain the ring first, so that
 * the next captured sample is the next one played.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_test_support.h"

using namespace engine_test;

namespace {

constexpr double kRate = 48000;
constexpr int kRampFrames = 960;  // 20 ms at 48 kHz

// Opens the gain fully and drains what that put into output 0.
void openGain(ScramblerState* s) {
  // 960 frames of ramp and 960 more at full gain. Rendering the same 1920 frames leaves the ring
  // empty, which holds only if the output's target fill is no larger than that.
  capture(s, constant(2 * kRampFrames, 0.25f));
  render(s, 2 * kRampFrames);
}

}  // namespace

TEST(EngineLifecycle, LatencyIsOneVocoderFrameForEveryRate) {
  const struct {
    double rate;
    int latency;
  } cases[] = {{8000, 512}, {16000, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096}, {192000, 8192}};
  // The values are the voice's frame sizes: 192 kHz needs 7680 samples for 40 ms, rounded up to
  // 8192.
  for (const auto& c : cases) {
    State s(scrambler_create(c.rate));
    ASSERT_TRUE(s) << c.rate;
    EXPECT_EQ(scrambler_latency_frames(s.get()), c.latency) << c.rate;
  }
}

// The delay the engine reports is the one its output shows: a click through
// the whole capture path (conditioning on, neutral voice, smallest ring
// target, unresampled output) comes out that many frames later.
TEST(EngineLifecycle, AClickComesOutWhereTheReportedLatencySays) {
  for (double rate : {44100.0, 48000.0, 16000.0}) {
    State s(scrambler_create(rate));
    ASSERT_TRUE(s) << rate;
    const ScramblerParams neutral{};
    // All fields are zero, bypass included, so the sound really runs through the voice and picks
    // up its delay.
    scrambler_set_params(s.get(), &neutral);
    scrambler_enable_output(s.get(), 0, 64, 0);
    const int latency = scrambler_latency_frames(s.get());

    // Noise opens the output gain, silence lets the voice's tail die away,
    // then one click.
    std::vector<float> x(size_t(rate), 0.0f);
    // Unsigned arithmetic wraps by definition, so this sequence is the same on every platform.
    uint32_t seed = 0x9E3779B9u;
    for (size_t i = 0; i < size_t(0.25 * rate); ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits fit a float exactly. Scaled by 2^-23 they span 0 up to just under 2, and
      // less 1 that is -1 to just under 1.
      x[i] = 0.2f * (float(seed >> 8) * 0x1p-23f - 1);
    }
    // Placed so that the click should come out at 0.75 s: at 48 kHz it goes in at 33952 and is due
    // at 36000. The noise ended at 0.25 s.
    const size_t click = size_t(0.75 * rate) - size_t(latency);
    x[click] = 0.9f;
    std::vector<float> out;
    for (size_t done = 0; done < x.size(); done += 256) {
      const size_t n = std::min<size_t>(256, x.size() - done);
      capture(s.get(), std::vector<float>(x.begin() + long(done), x.begin() + long(done + n)));
      // Taking out as many frames as went in keeps positions in x and out comparable, so their
      // difference is the delay. The first block of 256 already exceeds the target of 64, so
      // pre-roll adds no silence.
      const std::vector<float> part = render(s.get(), unsigned(n));
      out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_EQ(out.size(), x.size()) << rate;
    // The search starts at the click, so the earlier noise cannot win.
    const auto loudest = std::max_element(out.begin() + long(click), out.end(),
                                          [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    // Makes sure a real click was found, since silence has a loudest sample too.
    ASSERT_GT(std::fabs(*loudest), 0.1f) << rate;
    EXPECT_NEAR(double(loudest - out.begin()) - double(click), latency, 2) << rate;
  }
}

TEST(EngineCapture, GainStaysClosedUntilSignalThenRampsOver20ms) {
  State s = transparentEngine();
  capture(s.get(), constant(1000, 0.00009f));  // below the latch threshold
  for (float y : render(s.get(), 1000)) ASSERT_EQ(y, 0.0f);

  capture(s.get(), constant(2000, 0.5f));
  const std::vector<float> out = render(s.get(), 2000);
  for (int i = 0; i < 2000; ++i) {
    // The ramp moves on the very sample that trips the latch: sample 0 has gain 1/960, sample 479
    // has one half and sample 959 has exactly 1.
    const float gain = std::min(float(i + 1) / kRampFrames, 1.0f);
    ASSERT_NEAR(out[size_t(i)], 0.5f * gain, 1e-4f) << i;
  }
  EXPECT_LT(out[kRampFrames - 2], 0.5f);
  EXPECT_EQ(out[kRampFrames - 1], 0.5f);  // full gain exactly 20 ms after the latch
}

TEST(EngineCapture, ReadsOnlyChannelZeroOfBufferZero) {
  State s = transparentEngine();
  BufferList in({2, 1}, 2048);
  for (size_t i = 0; i < 2048; ++i) {
    // The three channels carry different levels, and the unwanted ones are louder, so a wrong
    // channel or a mix would show in the peak.
    in.samples(0)[2 * i] = 0.5f;
    in.samples(0)[2 * i + 1] = -0.9f;
  }
  for (float& x : in.samples(1)) x = 0.95f;
  scrambler_capture_input(s.get(), in.list());

  float inputPeak = 0;
  scrambler_get_meters(s.get(), &inputPeak, nullptr, nullptr, nullptr);
  EXPECT_FLOAT_EQ(inputPeak, 0.5f);
  const std::vector<float> out = render(s.get(), 2048);
  // The last of 2048 frames lies well past the 960-frame ramp, so it has full gain.
  EXPECT_EQ(out.back(), 0.5f);
}

TEST(EngineCapture, PeaksDecayOncePerCallEvenWithoutAWholeFrame) {
  State s = transparentEngine();
  capture(s.get(), constant(256, 0.5f));
  float inPeak = 0, outPeak = 0;
  scrambler_get_meters(s.get(), &inPeak, &outPeak, nullptr, nullptr);
  EXPECT_FLOAT_EQ(inPeak, 0.5f);
  const float rampedPeak = outPeak;
  // The call ended 256 frames into the ramp, so the peak is 0.5 * 256 / 960, about 0.133.
  EXPECT_NEAR(rampedPeak, 0.5f * 256 / kRampFrames, 1e-4f);

  BufferList tiny({1}, 1);
  tiny.buffer(0).mDataByteSize = 3;  // less than one frame
  // The list is valid but holds no whole four-byte sample, so no audio is processed, yet both
  // peaks still fall by 0.85: the input peak from 0.5 to 0.425.
  scrambler_capture_input(s.get(), tiny.list());
  scrambler_get_meters(s.get(), &inPeak, &outPeak, nullptr, nullptr);
  EXPECT_FLOAT_EQ(inPeak, 0.5f * 0.85f);
  EXPECT_FLOAT_EQ(outPeak, rampedPeak * 0.85f);
}

// The hold value of a starved neural output decays once per chunk, which
// shows where the chunks of one long buffer begin.
TEST(EngineCapture, LongBuffersAreProcessedInChunksOf256) {
  State s = transparentEngine();
  const ScramblerParams disguise{};
  // Replaces the parameters set up by transparentEngine with zeros, which turns bypass off.
  scrambler_set_params(s.get(), &disguise);
  scrambler_set_neural(s.get(), 1, 0);
  const std::vector<float> ones = constant(4096, 1.0f);
  // Exactly the 1920 frames openGain will capture, so the neural queue is empty afterwards without
  // having run dry.
  scrambler_neural_write_output(s.get(), ones.data(), 2 * kRampFrames);
  openGain(s.get());
  ASSERT_EQ(scrambler_neural_underrun_frames(s.get()), 0u);

  scrambler_neural_write_output(s.get(), ones.data(), 100);
  // 1000 captured frames meet 100 queued ones, which leaves 900 to be filled with the held value.
  capture(s.get(), constant(1000, 0.1f));
  EXPECT_EQ(scrambler_neural_underrun_frames(s.get()), 900u);
  const std::vector<float> out = render(s.get(), 1000);
  // The time constant is 96 samples, so the factor is exp(-1/96), about 0.9896.
  const float decay = std::exp(-1 / (0.002f * float(kRate)));
  for (int i = 0; i < 1000; ++i) {
    const int chunk = i / 256;
    // Frames 100 to 255 hold the last sample decayed once, and 768 to 999 hold it decayed four
    // times, about 0.959. A decay on every sample would be far lower by then.
    const float expected = i < 100 ? 1.0f : std::pow(decay, float(chunk + 1));
    ASSERT_NEAR(out[size_t(i)], expected, 1e-5f) << i;
  }
}

TEST(EngineFade, ReachesExactlyZeroWithin20msAndReportsFaded) {
  State s = transparentEngine();
  openGain(s.get());
  scrambler_fade_out(s.get());
  EXPECT_EQ(scrambler_output_faded(s.get()), 0);  // the gain was last stored at 1

  // 959 frames and then 1 split the fade just before its last step, which pins its length to
  // exactly 960.
  capture(s.get(), constant(kRampFrames - 1, 0.5f));
  EXPECT_EQ(scrambler_output_faded(s.get()), 0);
  capture(s.get(), constant(1, 0.5f));
  EXPECT_EQ(scrambler_output_faded(s.get()), 1);
  const std::vector<float> out = render(s.get(), kRampFrames);
  EXPECT_GT(out[kRampFrames - 2], 0.0f);
  EXPECT_EQ(out[kRampFrames - 1], 0.0f);

  // Loud input after the fade would open a fresh gain, but must not reopen this one.
  capture(s.get(), constant(256, 0.5f));  // no fade back in
  for (float y : render(s.get(), 256)) ASSERT_EQ(y, 0.0f);
}

TEST(EngineFade, AStateThatNeverSoundedIsFadedAtOnce) {
  State s = transparentEngine();
  // The gain is still zero here, but no fade has been asked for: the report needs both.
  EXPECT_EQ(scrambler_output_faded(s.get()), 0);
  scrambler_fade_out(s.get());
  EXPECT_EQ(scrambler_output_faded(s.get()), 1);
}

TEST(EngineRender, PrerollsToTheTargetFillThenTrimsAnOverrun) {
  State s = transparentEngine(512);
  openGain(s.get());
  // Enabling again empties the ring, clears the counters and returns to pre-roll, while the gain
  // stays open.
  scrambler_enable_output(s.get(), 0, 512, 0);
  EXPECT_EQ(render(s.get(), 256), constant(256, 0.0f));
  // One frame short of the target of 512, so the second request is silent as well, making 2 * 256
  // silent frames.
  capture(s.get(), constant(511, 0.5f));
  EXPECT_EQ(render(s.get(), 256), constant(256, 0.0f));
  EXPECT_EQ(glitches(s.get()).silent, 512u);

  // The 512th frame starts playback. After this request 256 frames stay in the ring.
  capture(s.get(), constant(1, 0.5f));
  EXPECT_EQ(render(s.get(), 256), constant(256, 0.5f));

  // 3000 frames queued for a 256-frame request: play from 512 behind the writer.
  std::vector<float> ramp(2744);
  // Every value is different and exact in a float, so a sample tells which position it came from.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1) / 4096;
  capture(s.get(), ramp);
  const std::vector<float> out = render(s.get(), 256);
  const Glitches g = glitches(s.get());
  EXPECT_EQ(g.overruns, 1u);
  // The 256 left over and 2744 new frames make 3000; keeping the newest 512 drops 2488.
  EXPECT_EQ(g.dropped, 2488u);
  EXPECT_EQ(g.underruns, 0u);
  // Playback resumes at ramp[2232], and its 256 frames end at ramp[2487].
  EXPECT_FLOAT_EQ(out[0], ramp[ramp.size() - 512]);
  EXPECT_FLOAT_EQ(out[255], ramp[ramp.size() - 257]);
}

TEST(EngineRender, UnderrunPlaysWhatIsLeftThenPrerollsAgain) {
  State s = transparentEngine(64);
  openGain(s.get());
  capture(s.get(), constant(100, 0.5f));
  std::vector<float> out = render(s.get(), 256);
  EXPECT_EQ(out[99], 0.5f);
  EXPECT_EQ(out[100], 0.0f);
  Glitches g = glitches(s.get());
  EXPECT_EQ(g.underruns, 1u);
  // 100 of the 256 frames were there, so the other 156 were filled with zeros.
  EXPECT_EQ(g.silent, 156u);

  capture(s.get(), constant(63, 0.5f));  // below the target fill: still pre-rolling
  EXPECT_EQ(render(s.get(), 32), constant(32, 0.0f));
  g = glitches(s.get());
  // Silence during pre-roll adds to the silent count, 156 + 32, but is not a second underrun.
  EXPECT_EQ(g.underruns, 1u);
  EXPECT_EQ(g.silent, 188u);
  capture(s.get(), constant(1, 0.5f));
  // The 63 frames held back earlier play now, together with the one that completed the target.
  EXPECT_EQ(render(s.get(), 64), constant(64, 0.5f));
}

TEST(EngineRender, CapsOneCallAt4096Frames) {
  State s = transparentEngine();
  openGain(s.get());
  capture(s.get(), constant(6000, 0.5f));
  const std::vector<float> out = render(s.get(), 8192);
  // The buffer is twice the cap: its second half stays zero even though 1904 frames are still
  // queued, and that half is not counted as an underrun.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 4096 ? 0.5f : 0.0f) << i;
  EXPECT_EQ(glitches(s.get()).underruns, 0u);
}

TEST(EngineRender, FansOutToEveryChannelOfEveryBuffer) {
  State s = transparentEngine();
  openGain(s.get());
  capture(s.get(), constant(64, 0.5f));
  BufferList out({2, 0, 1, 1}, 128);
  out.buffer(1).mDataByteSize = 64;  // no channels: untouched
  std::vector<float> untouched(64, 7.0f);
  // Gives the channel-less buffer storage of its own, filled with 7, so that any write to it would
  // be noticed.
  out.buffer(1).mData = untouched.data();
  out.buffer(3).mDataByteSize = 2;  // less than one frame: untouched
  out.samples(3).assign(1, 7.0f);
  scrambler_render_output(s.get(), 0, out.list());
  for (size_t j = 0; j < 128; ++j) {
    // Only 64 frames were queued for 128, so the second half of each usable channel must be
    // silence.
    const float expected = j < 64 ? 0.5f : 0.0f;
    ASSERT_EQ(out.samples(0)[2 * j], expected);
    ASSERT_EQ(out.samples(0)[2 * j + 1], expected);
    ASSERT_EQ(out.samples(2)[j], expected);
  }
  EXPECT_EQ(untouched, std::vector<float>(64, 7.0f));
  EXPECT_EQ(out.samples(3)[0], 7.0f);
}

TEST(EngineRender, DisabledOrUnknownOutputsRenderSilence) {
  State s = transparentEngine();
  openGain(s.get());
  capture(s.get(), constant(512, 0.5f));
  // Output 1 exists but was not enabled; 2 and 7 do not exist.
  for (unsigned index : {1u, 2u, 7u}) {
    BufferList out({2, 1}, 64);
    // Filled with 3 first, so zeros afterwards prove that render wrote the silence itself.
    for (size_t b = 0; b < 2; ++b) out.samples(b).assign(out.samples(b).size(), 3.0f);
    scrambler_render_output(s.get(), index, out.list());
    EXPECT_EQ(out.samples(0), std::vector<float>(128, 0.0f)) << index;
    EXPECT_EQ(out.samples(1), std::vector<float>(64, 0.0f)) << index;
  }
  // Output 0 still has 512 frames queued, and disabling it must silence it all the same.
  scrambler_disable_output(s.get(), 0);
  EXPECT_EQ(render(s.get(), 64), constant(64, 0.0f));
}

TEST(EngineCounters, GlitchesAndMetersSkipNullPointersAndUnknownOutputs) {
  State s = transparentEngine(512);
  // Nothing has been captured, so all 100 frames are pre-roll silence.
  render(s.get(), 100);
  unsigned silent = 0, untouched = 99;
  scrambler_output_glitches(s.get(), 0, nullptr, nullptr, nullptr, &silent);
  EXPECT_EQ(silent, 100u);
  // An unknown output must leave the caller's variables as they were, which the 99 shows.
  scrambler_output_glitches(s.get(), 2, &untouched, &untouched, &untouched, &untouched);
  EXPECT_EQ(untouched, 99u);

  capture(s.get(), constant(256, 0.5f));
  float outPeak = -1;
  scrambler_get_meters(s.get(), nullptr, &outPeak, nullptr, nullptr);
  EXPECT_GT(outPeak, 0.0f);
  scrambler_get_meters(s.get(), nullptr, nullptr, nullptr, nullptr);

  // Enabling again clears the counters and empties the ring.
  scrambler_enable_output(s.get(), 0, 512, 0);
  scrambler_output_glitches(s.get(), 0, nullptr, nullptr, nullptr, &silent);
  EXPECT_EQ(silent, 0u);
  EXPECT_EQ(render(s.get(), 256), constant(256, 0.0f));
}

TEST(EngineBadInput, MalformedBufferListsChangeNothingAndNeverCrash) {
  State s = transparentEngine();
  openGain(s.get());
  // These 512 frames are the probe: the last line of the test plays what the bad calls left of
  // them.
  capture(s.get(), constant(512, 0.5f));
  float before = 0, after = 0;
  scrambler_get_meters(s.get(), &before, nullptr, nullptr, nullptr);

  scrambler_capture_input(s.get(), nullptr);
  BufferList none({}, 0);
  scrambler_capture_input(s.get(), none.list());
  BufferList noData({1}, 256);
  noData.buffer(0).mData = nullptr;
  scrambler_capture_input(s.get(), noData.list());
  BufferList noChannels({0}, 256);
  // 1024 bytes with no channels: a frame size worked out from the channel count would be zero and
  // could not be divided by.
  noChannels.buffer(0).mDataByteSize = 1024;
  scrambler_capture_input(s.get(), noChannels.list());
  scrambler_get_meters(s.get(), &after, nullptr, nullptr, nullptr);
  // Rejected lists do not even decay the peak, unlike a valid list that holds less than one frame.
  EXPECT_EQ(after, before);

  scrambler_render_output(s.get(), 0, nullptr);
  scrambler_render_output(s.get(), 0, none.list());
  scrambler_render_output(s.get(), 0, noChannels.list());
  scrambler_render_output(s.get(), 0, noData.list());  // takes its 256 frames, writes nowhere
  scrambler_enable_output(s.get(), 2, 512, 48000);
  scrambler_disable_output(s.get(), 5);
  // The render without data used up 256 of the 512 queued frames, so these are the other 256.
  EXPECT_EQ(render(s.get(), 256), constant(256, 0.5f));  // the queue is intact
}

TEST(EngineBadInput, ZeroRatesStillGiveAWorkingEngine) {
  State s(scrambler_create(0));
  ASSERT_TRUE(s);
  const ScramblerParams p = bypassParams();
  scrambler_set_params(s.get(), &p);
  scrambler_enable_output(s.get(), 0, 64, 0);
  // The second output has a rate of its own, so a zero engine rate also meets the setup of an
  // output at 44100 Hz.
  scrambler_enable_output(s.get(), 1, 64, 44100);
  capture(s.get(), constant(512, 0.5f));
  for (unsigned index : {0u, 1u})
    for (float y : render(s.get(), 512, index)) ASSERT_TRUE(std::isfinite(y));
  float in = 0, out = 0;
  scrambler_get_meters(s.get(), &in, &out, nullptr, nullptr);
  EXPECT_FLOAT_EQ(in, 0.5f);
  EXPECT_TRUE(std::isfinite(out));
}

// One non-finite sample from a device must not poison the filters, the voice
// and the resampler for the rest of the run.
TEST(EngineBadInput, NonFiniteInputSamplesAreHeardAsSilence) {
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    State s(scrambler_create(kRate));
    const ScramblerParams voice{4, 3.1f, 0.105f, 0.8f, -0.6f, 0.4f, 0, 0.45f, 0.7f, 0};
    scrambler_set_params(s.get(), &voice);
    // An output at 44100 Hz brings the resampler into the path, where a NaN could otherwise linger
    // in its state.
    scrambler_enable_output(s.get(), 0, 512, 44100);
    std::vector<float> first = sine(200, kRate, 256, 0.3f);
    first[100] = bad;
    capture(s.get(), first);
    float inputPeak = 0;
    scrambler_get_meters(s.get(), &inputPeak, nullptr, nullptr, nullptr);
    EXPECT_TRUE(std::isfinite(inputPeak)) << bad;

    std::vector<float> out;
    for (size_t start = 256; start < 256 * 200; start += 256) {
      // The start index continues the sine's phase from block to block, so the bad sample is the
      // only disturbance.
      capture(s.get(), sine(200, kRate, 256, 0.3f, start));
      // 256 frames at 48 kHz become 235.2 at 44.1 kHz. Asking for 235 takes slightly less than
      // arrives, so the ring does not run dry.
      const std::vector<float> part = render(s.get(), 235);
      out.insert(out.end(), part.begin(), part.end());
    }
    double sum = 0;
    // Only the second half is measured, about half a second after the bad sample, when start-up is
    // over and only lasting damage would remain.
    for (size_t i = out.size() / 2; i < out.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[i])) << bad << " at " << i;
      sum += double(out[i]) * out[i];
    }
    EXPECT_GT(std::sqrt(sum / double(out.size() - out.size() / 2)), 0.01) << bad;
  }
}

// As with free, null is a no-op; the test passes by returning.
TEST(EngineBadInput, DestroyIgnoresNull) { scrambler_destroy(nullptr); }
