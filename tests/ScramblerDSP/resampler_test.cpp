/*
 * Tests sample-rate conversion for engine outputs, first on the resampler itself and then through
 * the whole engine. The direct tests steer an OutputResampler with a buffer fill level and push
 * chunks of up to 256 frames through it; the engine tests capture a signal and judge what render
 * returns. Tones are checked by fitting a sine at the expected frequency, so level errors and
 * pitch errors show up separately. The ratio may move only after a warm-up counted in input
 * frames, so tests of steering first feed enough frames to finish it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine_test_support.h"
#include "output_resampler.h"

using namespace engine_test;
using scrambler::OutputResampler;

namespace {

// Crossed with itself this list gives 144 rate pairs, from 24:1 down to 1:24.
const double kDeviceRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Amplitude of the component at frequency (cycles per sample) by least squares,
// and the RMS of what is left: a resampler that moved the tone leaves it all.
struct ToneFit {
  double amplitude, residual;
};
// Fits a sine and a cosine together by solving the two normal equations over samples from up to,
// but not including, to. The range must not be empty, and the frequency must lie strictly between
// 0 and 0.5: at either end the sine is zero on every sample and det vanishes.
ToneFit fitTone(const std::vector<float>& y, size_t from, size_t to, double cyclesPerSample) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = from; i < to; ++i) {
    const double s = std::sin(2 * std::numbers::pi * cyclesPerSample * double(i)),
                 c = std::cos(2 * std::numbers::pi * cyclesPerSample * double(i));
    ss += s * s, cc += c * c, sc += s * c, ys += y[i] * s, yc += y[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double residual = 0;
  for (size_t i = from; i < to; ++i) {
    const double e = y[i] - a * std::sin(2 * std::numbers::pi * cyclesPerSample * double(i)) -
                     b * std::cos(2 * std::numbers::pi * cyclesPerSample * double(i));
    residual += e * e;
  }
  // The two parts combine into one amplitude whatever the phase, so a delay in the signal path
  // does not disturb the result: a = 0.3 and b = 0.4 give 0.5.
  return {std::hypot(a, b), std::sqrt(residual / double(to - from))};
}

std::vector<float> resampleAll(OutputResampler& r, const std::vector<float>& x) {
  std::vector<float> y;
  for (size_t done = 0; done < x.size(); done += 256) {
    // The last chunk may be short: 1000 samples go in as 256, 256, 256 and 232.
    const int n = int(std::min<size_t>(256, x.size() - done));
    const int produced = r.process(x.data() + done, n);
    y.insert(y.end(), r.output(), r.output() + produced);
  }
  return y;
}

}  // namespace

TEST(OutputResampler, TapsPerSideFollowTheCutoff) {
  const struct {
    double in, out;
    // Going down in rate needs a longer filter, 26 taps at 3:1 against 9 at equal rates, while
    // going up from 44100 to 48000 stays at 9. At 24:1 the count is 96, well short of growing in
    // proportion.
    int taps;
  } cases[] = {{48000, 48000, 9}, {48000, 44100, 10}, {44100, 48000, 9}, {48000, 16000, 26}, {192000, 8000, 96}};
  for (const auto& c : cases) {
    OutputResampler r;
    ASSERT_TRUE(r.setup(c.in, c.out));
    EXPECT_EQ(r.tapsPerSide(), c.taps) << c.in << " -> " << c.out;
    // The ratio is input frames per output frame, so 48000 to 16000 gives 3.
    EXPECT_DOUBLE_EQ(r.nominalRatio(), c.in / c.out);
  }
  OutputResampler off;
  EXPECT_FALSE(off.setup(48000, 0));
  EXPECT_FALSE(off.setup(0, 48000));
  EXPECT_FALSE(off.on());
}

// For three seconds of input the ratio stays nominal whatever the fill does;
// then the setpoint is the learnt fill, never below the target fill.
TEST(OutputResampler, WarmUpKeepsTheNominalRatioAndLearnsTheSetpoint) {
  // The fill wanders over 300 values above its base. In the first case that averages near 5150,
  // well above the target, and is learnt; in the second it stays within 100 to 399, so the
  // setpoint is raised to the target of 620.
  const struct {
    uint32_t fill, target;
    double setpoint;
  } cases[] = {{5000, 620, 5150}, {100, 620, 620}};
  for (const auto& c : cases) {
    OutputResampler r;
    r.setup(48000, 44100);
    // Three seconds are 144000 frames or 562.5 chunks, so the 563rd chunk is the one that
    // completes the warm-up.
    const int warmupChunks = int(3 * 48000 / 256) + 1;
    for (int chunk = 0; chunk < warmupChunks; ++chunk) {
      // Checked before each steer, and compared exactly because the nominal ratio must not be
      // touched at all; the check after the loop covers the last steer.
      ASSERT_EQ(r.ratio(), 48000.0 / 44100) << chunk;
      r.steer(c.fill + uint32_t(chunk % 300), c.target, 256);  // a wandering fill
    }
    EXPECT_FALSE(r.warmingUp());
    EXPECT_EQ(r.ratio(), 48000.0 / 44100);
    EXPECT_NEAR(r.setpoint(), c.setpoint, 100);
    EXPECT_GE(r.setpoint(), c.target);
  }
}

TEST(OutputResampler, SteeringRisesSlowlyAndNeverPassesTwoPerMille) {
  const struct {
    int excess;
    // after1s bounds the ratio after one second, from above for a positive excess and from below
    // for a negative one. limit is the exact value after 200 s, which even an excess of 100 frames
    // must reach, so the correction has to build up while the excess lasts.
    double after1s, limit;
  } cases[] = {{100, 1.0006, 1.002}, {-100, 0.9994, 0.998}, {20000, 1.002, 1.002}};
  for (const auto& c : cases) {
    OutputResampler r;
    r.setup(48000, 48000);
    // 600 chunks are 153600 frames, past the 144000 of the warm-up. Fill and target are equal
    // throughout, so the setpoint becomes 8192 and the excess is measured from there.
    for (int chunk = 0; chunk < 600; ++chunk) r.steer(8192, 8192, 256);  // warm up at 8192
    ASSERT_FALSE(r.warmingUp());
    const uint32_t fill = uint32_t(8192 + c.excess);
    double previous = 1;
    for (int chunk = 1; chunk <= 200 * 188; ++chunk) {  // 200 s
      r.steer(fill, 8192, 256);
      const double ratio = r.ratio();
      ASSERT_LE(std::fabs(ratio - 1), 0.002 + 1e-12);
      // Multiplying by the excess lets one check serve both signs: the ratio may only rise for a
      // positive excess and only fall for a negative one. Zero is allowed, as the ratio stands
      // still at its limit.
      ASSERT_GE((ratio - previous) * c.excess, 0.0);  // moves only toward correcting the excess
      // 188 chunks of 256 frames are 48128 frames, about one second.
      if (chunk == 188) {
        EXPECT_TRUE(c.excess > 0 ? ratio <= c.after1s : ratio >= c.after1s) << ratio;
      }
      previous = ratio;
    }
    EXPECT_DOUBLE_EQ(previous, c.limit) << c.excess;
  }
}

// The slowest steered ratio yields the most output per chunk: it must always
// fit the chunk buffer, and nothing may be held back or lost.
TEST(OutputResampler, ChunkBufferHoldsTheMostAnyRatePairCanProduce) {
  std::vector<std::pair<double, double>> pairs;
  for (double in : kDeviceRates)
    for (double out : kDeviceRates) pairs.push_back({in, out});
  pairs.push_back({8000, 1536000});  // beyond any device, still safe
  for (const auto& [in, out] : pairs) {
    OutputResampler r;
    ASSERT_TRUE(r.setup(in, out));
    const std::vector<float> chunk(256, 0.25f);
    // A fill of 1 is far below the target, so the setpoint ends at 8192 and the later steers see a
    // large shortage.
    r.steer(1, 8192, int(3 * in));  // the whole warm-up at once
    double consumed = 0;
    long produced = 0;
    for (int i = 0; i < 200; ++i) {
      r.steer(1, 8192, 256);  // far below the setpoint: the slowest ratio
      const int n = r.process(chunk.data(), 256);
      // Strictly less, so even the fullest chunk leaves room for one more frame. At 8000 to
      // 1536000 a chunk grows to about 49250 frames.
      ASSERT_LT(n, r.outputCapacity()) << in << " -> " << out;
      produced += n;
      consumed += 256;
    }
    EXPECT_DOUBLE_EQ(r.ratio(), r.nominalRatio() * 0.998) << in << " -> " << out;
    const double expected = consumed / r.ratio();
    // The tolerance adds 0.2 % for the frames made before the ratio reached its limit, the input
    // still held in the filter, and 2 frames of rounding. For 48000 to 16000 that is 34 + 17 + 2
    // frames around an expected 17101.
    EXPECT_NEAR(double(produced), expected, expected * 0.002 + 2.0 * r.tapsPerSide() / r.ratio() + 2)
        << in << " -> " << out;
  }
}

TEST(OutputResampler, SineKeepsItsFrequencyAndLevelFrom48To44_1kHz) {
  for (double frequency : {1000.0, 8000.0, 15000.0}) {
    OutputResampler r;
    r.setup(48000, 44100);
    // One second of input gives about 44100 output samples; the fit leaves out 1000 at each end,
    // where the filter has no full set of input.
    const std::vector<float> y = resampleAll(r, sine(frequency, 48000, 48000, 0.5f));
    // Output sample k sits one input sample late: input time k * ratio - 1.
    const ToneFit fit = fitTone(y, 1000, y.size() - 1000, frequency / 44100);
    // The band edge is allowed more droop: 0.02 dB is about 0.2 % in amplitude, 0.1 dB about 1.2
    // %.
    EXPECT_NEAR(20 * std::log10(fit.amplitude / 0.5), 0.0, frequency < 10000 ? 0.02 : 0.1) << frequency;
    EXPECT_LT(fit.residual, 0.5 * 1e-3) << frequency;  // below -66 dB of the tone
  }
}

TEST(OutputResampler, SoftClipBendsAbovePointSeven) {
  const struct {
    // Above 0.7 the curve is 0.7 + 0.19 * tanh((x - 0.7) / 0.19), which levels off at 0.89 and is
    // mirrored for negative input.
    float in, out;
  } cases[] = {{0.5f, 0.5f}, {0.7f, 0.7f}, {2.0f, 0.7f + 0.19f * std::tanh(1.3f / 0.19f)}, {-2.0f, -0.89f}};
  for (const auto& c : cases) EXPECT_NEAR(scrambler::outputSoftClip(c.in), c.out, 1e-3f) << c.in;
}

TEST(BandwidthExtension, OnlyFromTwentyFourKilohertzUp) {
  const struct {
    double rate;
    bool on;
  } cases[] = {{0, false},    {16000, false}, {22050, false}, {23999, false},
               {24000, true}, {48000, true},  {192000, true}};
  for (const auto& c : cases) {
    scrambler::BandwidthExtension e;
    e.setup(c.rate);
    EXPECT_EQ(e.on(), c.on) << c.rate;
  }
}

namespace {

// Output 0 of an engine fed a 5 kHz tone, in Efficient bypass or through the
// neural rings, with or without the extension switch.
std::vector<float> engineOutput(double outputRate, bool neural, bool extension) {
  // Two calls that differ only in the extension argument run the same steps on fresh engines, so
  // their outputs can be compared sample by sample.
  State s(scrambler_create(48000));
  const ScramblerParams p = neural ? ScramblerParams{} : bypassParams();
  scrambler_set_params(s.get(), &p);
  scrambler_set_conditioning(s.get(), 0);
  scrambler_set_bandwidth_extension(s.get(), extension);
  scrambler_enable_output(s.get(), 0, 64, outputRate);
  scrambler_set_neural(s.get(), neural, 0);
  const std::vector<float> tone = sine(5000, 48000, 256 * 94, 0.3f);
  // The neural voice is written in one go before the loop, so every render finds its samples
  // waiting.
  if (neural) scrambler_neural_write_output(s.get(), tone.data(), unsigned(tone.size()));
  std::vector<float> out;
  for (size_t done = 0; done < tone.size(); done += 256) {
    capture(s.get(), std::vector<float>(tone.begin() + long(done), tone.begin() + long(done + 256)));
    // The frame count is cut to a whole number: 256 at 48000, but 85 instead of 85.33 at 16000.
    const std::vector<float> part = render(s.get(), unsigned(256 * outputRate / 48000));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

TEST(BandwidthExtension, RunsOnlyForTheNeuralVoiceAtWideOutputs) {
  const struct {
    double outputRate;
    bool neural;
    bool changesTheOutput;
  } cases[] = {{48000, true, true}, {48000, false, false}, {16000, true, false}};
  for (const auto& c : cases) {
    const std::vector<float> with = engineOutput(c.outputRate, c.neural, true);
    const std::vector<float> without = engineOutput(c.outputRate, c.neural, false);
    // Equal sizes are required first, since the loop indexes both vectors by the size of one.
    ASSERT_EQ(with.size(), without.size());
    double difference = 0;
    for (size_t i = 0; i < with.size(); ++i) difference = std::max(difference, double(std::fabs(with[i] - without[i])));
    if (c.changesTheOutput) {
      EXPECT_GT(difference, 1e-3) << c.outputRate;
    } else {
      // Exact zero, not a tolerance: where the extension does not run, the switch must not alter a
      // single sample.
      EXPECT_EQ(difference, 0.0) << c.outputRate << (c.neural ? " neural" : " efficient");
    }
  }
}

TEST(EngineOutputs, RateZeroOutputsAreUnresampledAndUnclippedOthersAreClipped) {
  const struct {
    double outputRate;
    // For 0.9 the soft clip gives about 0.849, far enough from 0.9 for the 0.002 tolerance to tell
    // the two paths apart.
    float expected;
  } cases[] = {{0, 0.9f}, {48000, scrambler::outputSoftClip(0.9f)}};
  for (const auto& c : cases) {
    State s(scrambler_create(48000));
    const ScramblerParams p = bypassParams();
    scrambler_set_params(s.get(), &p);
    scrambler_set_conditioning(s.get(), 0);
    scrambler_enable_output(s.get(), 0, 64, c.outputRate);
    capture(s.get(), constant(2048, 0.9f));
    // 1024 frames outlast the ramp's 960 at 48 kHz, and the 2048 captured frames cover this render
    // and the next.
    render(s.get(), 1024);  // past the 20 ms gain ramp
    const std::vector<float> out = render(s.get(), 256);
    EXPECT_NEAR(out[200], c.expected, 2e-3f) << c.outputRate;
  }
}

TEST(EngineOutputs, A48kHzSineReachesA44_1kHzOutputAtItsFrequencyAndLevel) {
  State s(scrambler_create(48000));
  const ScramblerParams p = bypassParams();
  scrambler_set_params(s.get(), &p);
  scrambler_set_conditioning(s.get(), 0);
  scrambler_enable_output(s.get(), 0, 620, 44100);
  std::vector<float> out;
  size_t start = 0;
  for (int call = 0; call < 400; ++call, start += 256) {
    // start carries the phase from call to call; without it each chunk would begin the sine afresh
    // and the fit would see jumps.
    capture(s.get(), sine(440, 48000, 256, 0.5f, start));
    // 256 input frames are worth 235.2 output frames. Taking 235, and 236 on every 16th call,
    // averages 235.06, so the buffer gains about 55 frames over the 400 calls rather than running
    // dry.
    const std::vector<float> part = render(s.get(), call % 16 == 15 ? 236 : 235);
    out.insert(out.end(), part.begin(), part.end());
  }
  const Glitches g = glitches(s.get());
  EXPECT_EQ(g.underruns + g.overruns, 0u);
  // The level is full once the 20 ms gain ramp is over; fit after it.
  const ToneFit fit = fitTone(out, 4000, out.size(), 440.0 / 44100);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
  EXPECT_LT(fit.residual, 0.005);
}
