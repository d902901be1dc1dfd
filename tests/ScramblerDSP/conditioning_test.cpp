/*
 * Checks sound conditioning from its parts up to the whole: filter sections and the soft limiter
 * by their numbers, the leveller by its gain over time, then the engine's switch and the pass over
 * a finished recording. Most signals are tone bursts with near-silent gaps, so a level estimate
 * has both speech and pauses to deal with. Levels and gains are in dB, and processing is fed in
 * chunks of 256 samples. Results that depend on measured levels get wide tolerances, while samples
 * that must pass untouched are compared exactly.
 */
#include "conditioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine_test_support.h"

using namespace engine_test;
using scrambler::Biquad;
using scrambler::Leveller;

namespace {

constexpr double kRate = 48000;

// Evaluates (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) on the unit circle at the given
// frequency. The leading 1 means the coefficients must already be normalised. The filter's running
// state is neither used nor changed.
double magnitudeAt(const Biquad& f, double frequency, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * frequency / rate);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((double(f.b0) + double(f.b1) * z1 + double(f.b2) * z2) /
                  (1.0 + double(f.a1) * z1 + double(f.a2) * z2));
}

// Speech-like bursts: 300 ms of tone at levelDb (RMS) and 200 ms near silence.
std::vector<float> bursts(double seconds, double levelDb, double rate = kRate) {
  // A sine's peak is sqrt(2) times its RMS: -40 dB is an RMS of 0.01 and a peak of about 0.0141.
  const float amplitude = float(std::sqrt(2.0) * std::pow(10.0, levelDb / 20));
  std::vector<float> x(size_t(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const bool on = std::fmod(t, 0.5) < 0.3;
    // The gap holds a fixed pattern below 1e-5, that is under -100 dB, so it is quiet but not
    // digital zero, and each run gets the same samples.
    x[i] = on ? amplitude * float(std::sin(2 * std::numbers::pi * 220 * t)) : 1e-5f * float((i * 7919) % 13) / 13;
  }
  return x;
}

// The leveller's gain in dB after each 256-sample chunk.
std::vector<float> gainTrace(const scrambler::LevellerSettings& settings, std::vector<float> x) {
  Leveller l;
  l.reset(settings, kRate);
  std::vector<float> gainDb;
  // process works in place, which is why x is taken by value. A tail shorter than 256 samples is
  // dropped; 20 seconds at 48 kHz make exactly 3750 chunks.
  for (size_t done = 0; done + 256 <= x.size(); done += 256) {
    l.process(x.data() + done, 256);
    gainDb.push_back(20 * std::log10(l.gain()));
  }
  return gainDb;
}

}  // namespace

TEST(Conditioning, RumbleHighPassMatchesItsDesignAndResponse) {
  const Biquad f = scrambler::rumbleHighPass(kRate);
  // The expected design is worked out here independently: k is the corner of 100 Hz warped for the
  // bilinear transform, about 0.00654 at 48 kHz, and q is 1/sqrt(2). That puts the response at the
  // corner at 20 * log10(1/sqrt(2)) = -3.01 dB.
  const double k = std::tan(std::numbers::pi * 100 / kRate), q = 0.7071067811865476;
  const double norm = 1 / (1 + k / q + k * k);
  EXPECT_FLOAT_EQ(f.b0, float(norm));
  EXPECT_FLOAT_EQ(f.b1, float(-2 * norm));
  EXPECT_FLOAT_EQ(f.b2, float(norm));
  EXPECT_FLOAT_EQ(f.a1, float(2 * (k * k - 1) * norm));
  EXPECT_FLOAT_EQ(f.a2, float((1 - k / q + k * k) * norm));
  EXPECT_NEAR(20 * std::log10(magnitudeAt(f, 100, kRate)), -3.01, 0.05);
  EXPECT_NEAR(magnitudeAt(f, 1000, kRate), 1.0, 0.01);
  // Stands in for DC. Far below the corner the response falls with the square of the frequency, so
  // the ideal value is about (0.01 / 100)^2 = 1e-8.
  EXPECT_LT(magnitudeAt(f, 0.01, kRate), 1e-6);
}

TEST(Conditioning, CookbookSectionsHaveTheirCornerWhereDesigned) {
  const struct {
    bool highPass;
    double frequency, q, rate;
  } cases[] = {{true, 4000, 0.7071067811865476, 48000},
               {false, 7800, 0.7071067811865476, 44100},
               {true, 8000, 0.7071067811865476, 96000},
               {false, 9000, 0.7071067811865476, 24000}};
  for (const auto& c : cases) {
    Biquad f;
    // Leftover state is planted so that the checks below can tell whether design clears it.
    f.z1 = f.z2 = 5;
    f.design(c.highPass, c.frequency, c.q, c.rate);
    EXPECT_EQ(f.z1, 0.0f);
    EXPECT_EQ(f.z2, 0.0f);
    EXPECT_NEAR(20 * std::log10(magnitudeAt(f, c.frequency, c.rate)), -3.01, 0.05) << c.frequency;
    const double passband = c.highPass ? c.rate * 0.45 : 10;
    // A high-pass is probed a decade below its corner. A low-pass is probed at 2.5 times its
    // corner, held under half the sample rate: 7800 gives 19500, but 9000 at a rate of 24000 would
    // give 22500 and is held at 11760.
    const double stopband = c.highPass ? c.frequency / 10 : std::min(c.frequency * 2.5, c.rate * 0.49);
    EXPECT_NEAR(magnitudeAt(f, passband, c.rate), 1.0, 0.02) << c.frequency;
    EXPECT_LT(magnitudeAt(f, stopband, c.rate), 0.2) << c.frequency;
  }
}

TEST(Conditioning, SoftLimiterBendsOnlyAbovePointEight) {
  // Up to 0.8 the sample passes unchanged, and the excess then goes through tanh scaled to the
  // remaining 0.2. An input of 1.0 gives 0.8 + 0.2 * 0.7616 = 0.952, and 10 comes out as 1 within
  // the tolerance.
  const struct {
    float in, out;
  } cases[] = {{0.5f, 0.5f},
               {0.8f, 0.8f},
               {-0.8f, -0.8f},
               {1.0f, 0.8f + 0.2f * std::tanh(1.0f)},
               {-1.0f, -0.8f - 0.2f * std::tanh(1.0f)},
               {10.0f, 1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(scrambler::softLimit(c.in), c.out, 1e-6f) << c.in;
  EXPECT_NEAR(scrambler::softLimit(1.0f), 0.952f, 0.001f);
}

TEST(Leveller, SilenceNeverCountsAsSpeechAndKeepsUnityGain) {
  for (const auto& settings : {scrambler::kInputLeveller, scrambler::kNeuralOutputLeveller}) {
    Leveller l;
    l.reset(settings, kRate);
    std::vector<float> x(256 * 940, 0.0f);  // five seconds
    for (size_t done = 0; done < x.size(); done += 256) l.process(x.data() + done, 256);
    EXPECT_EQ(l.speechBlocks(), 0);
    // Exact equality is meant: with no speech counted the gain must not drift even slightly.
    EXPECT_EQ(l.gain(), 1.0f);
  }
}

// Each leveller moves at most 6 dB per second of audio toward its target and
// stays inside its own gain range.
TEST(Leveller, GainFollowsSpeechWithinRateAndRangeLimits) {
  // Two cases reach their target: -32 + 10 = -22 for the input and -3 - 18 = -21 for the neural
  // output. The other three stop at the end of the gain range first; speech at -55, for example,
  // would need 33 dB and gets 20.
  const struct {
    const char* name;
    scrambler::LevellerSettings settings;
    double speechDb;
    double settlesAtDb;
  } cases[] = {
      {"input, 10 dB quiet", scrambler::kInputLeveller, -32, 10},
      {"input, far too quiet", scrambler::kInputLeveller, -55, 20},
      {"input, far too loud", scrambler::kInputLeveller, -3, -6},
      {"neural output, far too quiet", scrambler::kNeuralOutputLeveller, -50, 10},
      {"neural output, far too loud", scrambler::kNeuralOutputLeveller, -3, -18},
  };
  for (const auto& c : cases) {
    const std::vector<float> trace = gainTrace(c.settings, bursts(20, c.speechDb));
    // 6 * 256 / 48000 = 0.032 dB for each chunk, plus a little slack for float rounding. The trace
    // starts from 0 dB, so the first chunk is held to the same limit.
    const float perChunkLimit = float(6.0 * 256 / kRate) + 1e-4f;
    float previous = 0;
    for (float g : trace) {
      ASSERT_LE(std::fabs(g - previous), perChunkLimit) << c.name;
      ASSERT_LE(g, c.settings.maxGainDb + 1e-3f) << c.name;
      ASSERT_GE(g, c.settings.minGainDb - 1e-3f) << c.name;
      previous = g;
    }
    // Quiet levels are measured about 1.5 dB low over the bursts' near-silent gaps.
    EXPECT_NEAR(trace.back(), c.settlesAtDb, 2.5) << c.name;
  }
}

// Conditioning off: the voice gets the captured samples and the neural output
// reaches the ring without its leveller; on, both are changed.
TEST(Conditioning, SwitchGovernsTheInputAndTheNeuralOutputLeveller) {
  std::vector<float> x = bursts(0.6, -40);
  // Cuts the signal to whole chunks: 28800 samples become 112 * 256 = 28672, so the loop below
  // never reads past the end.
  x.resize(x.size() / 256 * 256);
  for (float& v : x) v += 0.05f;  // DC, which the high-pass removes
  for (int conditioning : {0, 1}) {
    for (int neural : {0, 1}) {
      State s = transparentEngine(64);
      const ScramblerParams disguise{};
      if (neural) scrambler_set_params(s.get(), &disguise);  // neural bypass would skip the leveller
      scrambler_set_conditioning(s.get(), conditioning);
      scrambler_set_neural(s.get(), neural, 0);
      // The whole neural output is queued before the first render, while the captured input is
      // still fed chunk by chunk.
      if (neural) scrambler_neural_write_output(s.get(), x.data(), unsigned(x.size()));
      std::vector<float> out;
      for (size_t done = 0; done < x.size(); done += 256) {
        capture(s.get(), std::vector<float>(x.begin() + long(done), x.begin() + long(done + 256)));
        const std::vector<float> part = render(s.get(), 256);
        out.insert(out.end(), part.begin(), part.end());
      }
      float largest = 0;
      // Compared sample by sample with no delay allowed for; the first 960 samples, 20 ms, are
      // left out.
      for (size_t i = 960; i < x.size(); ++i) largest = std::max(largest, std::fabs(out[i] - x[i]));
      // The gains start at 1, so the 0 expected with conditioning off must have been written by
      // the call.
      float inGain = 1, inLevel, outGain = 1, outLevel;
      scrambler_leveler_state(s.get(), &inGain, &inLevel, &outGain, &outLevel);
      if (conditioning) {
        EXPECT_GT(largest, 1e-3f) << "neural " << neural;
        EXPECT_GT(inGain, 0.5f) << "neural " << neural;
        if (neural) {
          EXPECT_GT(outGain, 0.5f);
        }
      } else {
        EXPECT_EQ(largest, 0.0f) << "neural " << neural;
        EXPECT_EQ(inGain, 0.0f);
        EXPECT_EQ(outGain, 0.0f);
      }
      EXPECT_FLOAT_EQ(scrambler_conditioning_gain_db(s.get()), inGain);
    }
  }
}

TEST(Conditioning, LevellerStateNeedsAllFourPointers) {
  State s = transparentEngine();
  float a = 7, b = 7, c = 7;
  // One missing pointer means nothing is written, not even through the three good ones.
  scrambler_leveler_state(s.get(), &a, &b, &c, nullptr);
  EXPECT_EQ(a, 7.0f);
  EXPECT_EQ(b, 7.0f);
  EXPECT_EQ(c, 7.0f);
  float d = 7;
  scrambler_leveler_state(s.get(), &a, &b, &c, &d);
  // An engine that has processed nothing reports gains of 0 dB, and as levels the same -22 and -21
  // that the leveller cases above settle at.
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(b, -22.0f);
  EXPECT_EQ(c, 0.0f);
  EXPECT_EQ(d, -21.0f);
}

TEST(ConditionRecording, EmptyOrMissingRecordingsAreLeftAlone) {
  float sample = 0.5f;
  scrambler_condition_recording(&sample, 0, 16000);
  EXPECT_EQ(sample, 0.5f);
  scrambler_condition_recording(&sample, -3, 16000);
  EXPECT_EQ(sample, 0.5f);
  // Nothing to compare here: the test passes if the call returns without touching the null
  // pointer.
  scrambler_condition_recording(nullptr, 100, 16000);
}

// The warm-up pass means the first words are already levelled, unlike a live
// conditioner that starts from unity gain; DC is gone either way.
TEST(ConditionRecording, LevelsFromTheFirstWordAndRemovesDc) {
  constexpr double rate = 16000;
  std::vector<float> recording = bursts(8, -40, rate);
  // The offset is larger than the tone's own peak of about 0.0141, so it would dominate a level
  // measured before it is removed.
  for (float& v : recording) v += 0.02f;
  std::vector<float> live = recording;
  scrambler_condition_recording(recording.data(), int(recording.size()), rate);
  scrambler::Conditioner fresh;
  fresh.reset(rate);
  for (size_t done = 0; done < live.size(); done += 256)
    fresh.process(live.data() + done, int(std::min<size_t>(256, live.size() - done)));

  auto rmsDb = [&](const std::vector<float>& x, double from, double to) {
    double sum = 0;
    const size_t a = size_t(from * rate), b = size_t(to * rate);
    for (size_t i = a; i < b; ++i) sum += double(x[i]) * x[i];
    return 10 * std::log10(sum / double(b - a));
  };
  // Both windows lie inside a burst, the first starting at 0 s and the last at 7.5 s, and skip its
  // first 50 ms.
  const double firstWord = rmsDb(recording, 0.05, 0.3), lastWord = rmsDb(recording, 7.55, 7.8);
  EXPECT_NEAR(firstWord, lastWord, 1.0);
  // From -40 dB to about -22 takes 18 dB. At 6 dB per second a gain that starts at unity rises
  // less than 2 dB in 0.3 s, hence the wide gap between the two.
  EXPECT_GT(firstWord - rmsDb(live, 0.05, 0.3), 10);

  double mean = 0;
  // Sums the last second only, which is exactly rate samples, so dividing by rate gives the mean.
  for (size_t i = size_t(7 * rate); i < recording.size(); ++i) mean += recording[i];
  EXPECT_NEAR(mean / rate, 0.0, 1e-3);
}

TEST(ConditionRecording, ANonFiniteSampleLeavesTheRestOfTheRecordingIntact) {
  constexpr double rate = 16000;
  for (float bad : {std::nanf(""), INFINITY}) {
    std::vector<float> recording = bursts(3, -30, rate);
    // Sample 4000 lies at 0.25 s, inside the first burst. In a recursive filter a NaN would stay
    // in the state and spoil each later sample, so the whole recording is checked.
    recording[4000] = bad;
    scrambler_condition_recording(recording.data(), int(recording.size()), rate);
    double sum = 0;
    for (size_t i = 0; i < recording.size(); ++i) {
      ASSERT_TRUE(std::isfinite(recording[i])) << bad << " at " << i;
      if (i >= size_t(2 * rate)) sum += double(recording[i]) * recording[i];
    }
    // Finite samples alone would also fit a recording turned to silence, so the part from 2 s on
    // must still carry energy.
    EXPECT_GT(sum, 0.0) << bad;
  }
}
