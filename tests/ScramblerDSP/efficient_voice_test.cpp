/*
 * Feeds synthetic signals to one voice object at a time and checks its samples, pitch meters and
 * display bands. The process helpers cut a signal into calls, store the parameters once, and
 * record the output along with both pitch readings after each call. The voice and, where a test
 * needs it, the meters are passed in by reference, so a second run continues from the state the
 * first one left. Tests that need a clean start build a new voice for each case.
 */
#include "efficient_voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "PitchEstimator.h"

using scrambler::AtomicParams;
using scrambler::EfficientVoice;
using scrambler::kDisplayBands;
using scrambler::Meters;

namespace {

ScramblerParams neutralVoice() { return ScramblerParams{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

ScramblerParams withPitch(float semitones) {
  ScramblerParams p = neutralVoice();
  p.pitch = semitones;
  return p;
}

// The phase comes from the sample index and starts at zero. A sine's RMS is its amplitude over the
// square root of two, so the default 0.3 gives about 0.21.
std::vector<float> tone(double hz, double rate, double seconds, float amplitude = 0.3f) {
  std::vector<float> x(size_t(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) x[i] = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return x;
}

// Output samples and the pitch meters after every call.
struct VoiceRun {
  std::vector<float> output;
  // One entry per call, not per sample or hop: 48000 samples in calls of 256 give 188 entries, the
  // last for a half-full call.
  std::vector<float> inputPitch, outputPitch;
};

// The voice keeps its history between runs, so two calls in a row on the same object act as one
// continuous stream with a change of parameters in the middle.
VoiceRun process(EfficientVoice& voice, const std::vector<float>& input, const ScramblerParams& voiceParams,
            Meters& meters, int chunk = 256) {
  AtomicParams params;
  params.store(voiceParams);
  VoiceRun run;
  run.output.resize(input.size());
  for (size_t i = 0; i < input.size(); i += size_t(chunk)) {
    // The last call takes what is left, so the input length need not be a multiple of the chunk.
    const int count = int(std::min(size_t(chunk), input.size() - i));
    voice.process(input.data() + i, run.output.data() + i, count, params, meters);
    run.inputPitch.push_back(meters.inputPitch.load());
    run.outputPitch.push_back(meters.outputPitch.load());
  }
  return run;
}

// For tests that need no meter beyond the recorded pitches: these meters are gone when the call
// returns.
VoiceRun process(EfficientVoice& voice, const std::vector<float>& input, const ScramblerParams& voiceParams) {
  Meters meters;
  return process(voice, input, voiceParams, meters);
}

}  // namespace

TEST(EfficientVoice, FrameSizeSpansFortyMillisecondsAtEveryRate) {
  const struct {
    double rate;
    int n;
  } cases[] = {{8000, 512}, {16000, 1024}, {22050, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096}};
  // Each expected size is the smallest power of two that holds 40 ms. At 48 kHz that is 1920
  // samples, rounded up to 2048; at 8 kHz it is 320, rounded up to 512.
  for (const auto& c : cases) {
    EXPECT_EQ(EfficientVoice::fftSizeForRate(c.rate), c.n) << c.rate;
    EfficientVoice voice(c.rate, c.n);
    ASSERT_TRUE(voice.valid()) << c.rate;
    EXPECT_EQ(voice.hop(), c.n / 8);
  }
  EXPECT_EQ(2048 - EfficientVoice(48000, 2048).hop(), 1792);
}

TEST(EfficientVoice, UnusableSizesAreRefusedAndPassTheVoiceThrough) {
  // None of these is a positive power of two; 2047 is one short of a good size.
  for (int n : {0, 1000, 2047, -2048}) {
    EfficientVoice voice(48000, n);
    EXPECT_FALSE(voice.valid()) << n;
    const std::vector<float> x = tone(300, 48000, 0.01);
    // Exact equality also rules out a delay: a refused voice copies its input at once instead of
    // one frame later.
    EXPECT_EQ(process(voice, x, neutralVoice()).output, x) << n;
  }
}

// The history starts N - hop deep, so the first hop out is silence and a
// click comes out one whole frame (N samples) after it went in.
TEST(EfficientVoice, FirstHopIsSilentAndAClickEmergesOneFrameLater) {
  for (double rate : {16000.0, 44100.0, 48000.0}) {
    const int n = EfficientVoice::fftSizeForRate(rate);
    EfficientVoice voice(rate, n);
    // Three frames leave room for the click: at 48 kHz it goes in at 1024 and comes out at 3072,
    // halfway through the 6144 samples.
    std::vector<float> x(size_t(3 * n), 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // Loud input in the first hop gives the silence check meaning, as zeros in would give zeros
    // out anyway. The noise comes out in the N/8 samples after N, well before the click at 1.5 N.
    for (int i = 0; i < n / 8; ++i) x[size_t(i)] = noise(rng);
    const int click = n / 2;
    x[size_t(click)] = 0.9f;
    const VoiceRun run = process(voice, x, neutralVoice());
    for (int i = 0; i < n / 8; ++i) ASSERT_EQ(run.output[size_t(i)], 0.0f) << rate << " sample " << i;
    // Compared by magnitude, so a click that comes out with its sign turned would still be found.
    const auto loudest = std::max_element(run.output.begin() + n / 8, run.output.end(),
                                          [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(loudest - run.output.begin(), click + n) << rate;
  }
}

TEST(EfficientVoice, CallSizesDoNotChangeTheOutput) {
  std::vector<float> x = tone(180, 48000, 0.5);
  // The level swings between zero and full three times a second, so it keeps changing from hop to
  // hop.
  for (size_t i = 0; i < x.size(); ++i) x[i] *= float(0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * double(i) / 48000));
  ScramblerParams p = withPitch(5);
  p.formant = 2;
  p.scramble = 0.1f;
  p.shape0 = 0.8f;
  p.drift = 0.7f;
  p.flatten = 0.45f;
  EfficientVoice a(48000, 2048), b(48000, 2048);
  Meters ma, mb;
  const VoiceRun whole = process(a, x, p, ma, 256);
  // 37 does not divide the hop of 256, so hops finish in the middle of calls. The outputs must
  // match bit for bit, so the voice may advance only by samples, never by calls, and drift must
  // unfold alike in two new voices.
  const VoiceRun pieces = process(b, x, p, mb, 37);
  EXPECT_EQ(whole.output, pieces.output);
}

TEST(EfficientVoice, BypassCopiesEverySampleAndDecaysTheBands) {
  EfficientVoice voice(48000, 2048);
  Meters meters;
  process(voice, tone(1000, 48000, 0.3), neutralVoice(), meters);
  float before[kDisplayBands];
  for (int b = 0; b < kDisplayBands; ++b) before[b] = meters.bands[b].load();
  // Without some level in the bands the decay check below would pass on zeros.
  ASSERT_GT(*std::max_element(before, before + kDisplayBands), 0.1f);

  ScramblerParams bypass = neutralVoice();
  bypass.bypass = 1;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> x(3 * 256);
  for (float& s : x) s = noise(rng);
  const VoiceRun run = process(voice, x, bypass, meters);
  EXPECT_EQ(run.output, x);
  // The 768 samples went in as three calls, each multiplying every band by 0.9: a band at 0.5 ends
  // near 0.3645.
  for (int b = 0; b < kDisplayBands; ++b) EXPECT_FLOAT_EQ(meters.bands[b].load(), before[b] * 0.9f * 0.9f * 0.9f) << b;

  // In place, as the capture path calls it.
  AtomicParams params;
  params.store(bypass);
  std::vector<float> buffer = x;
  // Input and output are the same memory here, so the result is compared with the untouched x.
  voice.process(buffer.data(), buffer.data(), 256, params, meters);
  EXPECT_TRUE(std::equal(x.begin(), x.begin() + 256, buffer.begin()));
}

TEST(EfficientVoice, QuietInputShowsNoPitch) {
  // Digital silence, and a tone too quiet for the pitch gate (window RMS <= 0.002).
  for (float amplitude : {0.0f, 0.004f}) {
    EfficientVoice voice(48000, 2048);
    const VoiceRun run = process(voice, tone(150, 48000, 1.0, amplitude), withPitch(12));
    // Every call is checked, not just the last, so a pitch that flickers up briefly at the onset
    // fails too.
    for (size_t i = 0; i < run.inputPitch.size(); ++i) {
      ASSERT_EQ(run.inputPitch[i], 0.0f) << amplitude << " call " << i;
      ASSERT_EQ(run.outputPitch[i], 0.0f) << amplitude << " call " << i;
    }
    for (float y : run.output) ASSERT_TRUE(std::isfinite(y));
  }
}

TEST(EfficientVoice, ToneIsDetectedAndShiftedAnOctaveUp) {
  EfficientVoice voice(48000, 2048);
  const VoiceRun run = process(voice, tone(150, 48000, 2.0), withPitch(12));
  EXPECT_NEAR(run.inputPitch.back(), 150.0, 0.3);
  EXPECT_NEAR(run.outputPitch.back(), 300.0, 0.6);
  // The sound itself moved, as an independent estimator hears it.
  const std::vector<float> settled(run.output.begin() + 48000, run.output.end());
  EXPECT_NEAR(pitch_estimator::medianF0(pitch_estimator::estimate(settled, 48000)), 300.0, 3.0);
}

TEST(EfficientVoice, PitchFactorStaysWithinAnOctaveEachWay) {
  const struct {
    float semitones;
    // The factor is 2^(semitones / 12), held between 0.5 and 2: 7 gives about 1.498, while 24
    // would give 4 and is held at 2.
    double factor;
  } cases[] = {{7, std::pow(2.0, 7.0 / 12)}, {24, 2.0}, {36, 2.0}, {-24, 0.5}, {-40, 0.5}};
  for (const auto& c : cases) {
    EfficientVoice voice(48000, 2048);
    const VoiceRun run = process(voice, tone(200, 48000, 1.0), withPitch(c.semitones));
    // A found pitch is required first, because the next line divides by it.
    ASSERT_GT(run.inputPitch.back(), 0.0f);
    EXPECT_NEAR(run.outputPitch.back() / run.inputPitch.back(), c.factor, 1e-4) << c.semitones;
  }
}

// A glide from 150 Hz up an octave: flatten pulls the output back toward
// the speaker's mean pitch, never by more than five semitones.
TEST(EfficientVoice, FlattenPullsAGlideBackByAtMostFiveSemitones) {
  const double rate = 48000;
  std::vector<float> x(size_t(rate * 5));
  double phase = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    // One second at 150 Hz, three seconds of climb, then one second at 300 Hz. At t = 2.5 the
    // exponent is 0.5, which gives about 212 Hz.
    const double hz = t < 1 ? 150 : 150 * std::pow(2.0, std::min(t - 1, 3.0) / 3.0);
    phase += 2 * std::numbers::pi * hz / rate;
    x[i] = 0.3f * float(std::sin(phase));
  }
  // About 0.749; its inverse, 1.335, is the limit for an upward pull.
  const double fiveDown = std::pow(2.0, -5.0 / 12);
  for (float flatten : {0.0f, 1.0f}) {
    EfficientVoice voice(rate, 2048);
    ScramblerParams p = neutralVoice();
    p.flatten = flatten;
    const VoiceRun run = process(voice, x, p);
    double strongest = 1;
    for (size_t i = 0; i < run.inputPitch.size(); ++i) {
      // An output pitch of zero means none was found, so there is no ratio to check.
      if (run.outputPitch[i] <= 0) continue;
      const double ratio = run.outputPitch[i] / run.inputPitch[i];
      ASSERT_LE(ratio, 1 / fiveDown + 1e-4) << "call " << i;
      ASSERT_GE(ratio, fiveDown - 1e-4) << "call " << i;
      // Keeps the smallest ratio, the deepest downward pull. Starting at 1, it ignores upward
      // pulls.
      strongest = std::min(strongest, ratio);
    }
    if (flatten == 0)
      EXPECT_NEAR(strongest, 1.0, 1e-4);
    else
      EXPECT_NEAR(strongest, fiveDown, 0.01);  // the glide ends far above the mean: the pull is at its limit
  }
}

TEST(EfficientVoice, OutputNeverLeavesFullScale) {
  std::vector<float> square(48000 * 2), noise(48000 * 2);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (size_t i = 0; i < square.size(); ++i) {
    // The sign flips every 240 samples, which makes a 100 Hz square wave at full scale.
    square[i] = (i / 240) % 2 ? 1.0f : -1.0f;
    noise[i] = uniform(rng);
  }
  ScramblerParams loudest = withPitch(12);
  loudest.formant = -12;
  loudest.tilt = 12;
  loudest.scramble = 0.3f;
  loudest.shape0 = 1;
  loudest.shape1 = -1;
  loudest.shape2 = 1;
  ScramblerParams dark = withPitch(-12);
  dark.tilt = -12;
  for (const auto* input : {&square, &noise}) {
    for (const auto& p : {neutralVoice(), loudest, dark}) {
      // A new voice for each of the six pairs, so no case inherits the level or history of the one
      // before.
      EfficientVoice voice(48000, 2048);
      const VoiceRun run = process(voice, *input, p);
      float peak = 0;
      for (float y : run.output) {
        ASSERT_TRUE(std::isfinite(y));
        peak = std::max(peak, std::fabs(y));
      }
      EXPECT_LE(peak, 1.0f);
      EXPECT_GT(peak, 0.5f);  // loud in, loud out: the soft clip is reached
    }
  }
}

// A voice record read from a damaged settings file may hold anything. Each
// field in turn is absurd for a while: the voice must stay within full scale
// and speak again once the voice is sane.
TEST(EfficientVoice, AbsurdVoiceValuesNeitherCrashNorSilenceTheVoice) {
  const ScramblerParams sane{4, 3.1f, 0.105f, 0.8f, -0.6f, 0.4f, 0, 0.45f, 0.7f, 0};
  std::vector<float> x = tone(150, 48000, 0.5);
  const std::vector<float> overtone = tone(1234, 48000, 0.5, 0.1f);
  for (size_t i = 0; i < x.size(); ++i) x[i] += overtone[i];
  const size_t half = x.size() / 2;
  for (int field = 0; field < 9; ++field) {
    for (float absurd : {std::nanf(""), INFINITY, -INFINITY, 1e30f, -1e30f}) {
      ScramblerParams p = sane;
      (&p.pitch)[field] = absurd;
      // Each of the 45 pairs of field and value gets its own voice, so a failure points at a
      // single cause.
      EfficientVoice voice(48000, 2048);
      Meters meters;
      const std::vector<float> first(x.begin(), x.begin() + long(half)), second(x.begin() + long(half), x.end());
      std::vector<float> out = process(voice, first, p, meters).output;
      // The same voice and meters go on with sane values, so anything the absurd half left in
      // their state would show here.
      const std::vector<float> after = process(voice, second, sane, meters).output;
      out.insert(out.end(), after.begin(), after.end());
      double sum = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i]) && std::fabs(out[i]) <= 1) << "field " << field << " = " << absurd;
        // Only the last quarter counts towards loudness: 6000 of 24000 samples, starting 6000
        // after the sane values return. That is nearly three frames, enough for the absurd half to
        // have left the output.
        if (i >= out.size() - half / 2) sum += double(out[i]) * out[i];
      }
      EXPECT_GT(std::sqrt(sum / double(half / 2)), 0.01) << "field " << field << " = " << absurd;
      EXPECT_TRUE(std::isfinite(meters.outputPitch.load())) << "field " << field << " = " << absurd;
    }
  }
}

TEST(EfficientVoice, DisplayBandsLightUpWhereTheSoundIs) {
  EfficientVoice voice(48000, 2048);
  Meters meters;
  process(voice, tone(1000, 48000, 0.5), neutralVoice(), meters);
  // 1 kHz falls in band int(ln(1000/80) * 32 / ln 100) = 17.
  int loudest = 0;
  // If every band were zero the index would stay at 0 and the check for 17 would fail.
  for (int b = 0; b < kDisplayBands; ++b)
    if (meters.bands[b].load() > meters.bands[loudest].load()) loudest = b;
  EXPECT_EQ(loudest, 17);
  EXPECT_GT(meters.bands[17].load(), 0.5f);
  EXPECT_LT(meters.bands[0].load(), 0.3f);
  EXPECT_LT(meters.bands[31].load(), 0.3f);

  // Silence lets them fall back, at 0.06 of the way per frame.
  process(voice, std::vector<float>(48000, 0.0f), neutralVoice(), meters);
  // At 0.94 per frame a band at 1 needs 75 frames, or 0.4 s, to fall below 0.01; the second of
  // silence holds 187.
  for (int b = 0; b < kDisplayBands; ++b) EXPECT_LT(meters.bands[b].load(), 0.01f) << b;
}
