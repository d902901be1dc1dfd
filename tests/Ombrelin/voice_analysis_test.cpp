// The voice measures on signals whose answers are known: too short, silent,
// steady and halving pitches, the 20-frame voicing threshold, the centroid's
// louder-frame rule, and samples that are not finite.
#include "VoiceAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 16000;

// A nonzero sample count overrides the duration, which lets a test land exactly on a frame
// boundary: sine(200, 0, 0.5f, 1023) ignores the zero seconds.
std::vector<float> sine(double hz, double seconds, float amplitude = 0.5f, size_t samples = 0) {
  const size_t n = samples ? samples : static_cast<size_t>(seconds * kRate);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return x;
}

// The first signal is taken by value and extended, so the caller's copy stays as it was. The
// second tone starts again at phase zero.
std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The order is f0, drops, jumps, clarity, movement, brightness. Without a pitch, drops and jumps
// stand at 1 and the rest at 0.
const VoiceAnalysis kUnvoiced{0, 1, 1, 0, 0, 0};

TEST(VoiceAnalysis, TooShortOrSilentRecordingsGiveTheDefaultRecord) {
  struct Case {
    const char* what;
    std::vector<float> x;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"1,023 samples of tone", sine(200, 0, 0.5f, 1023)},
      {"one second of silence", std::vector<float>(16000, 0.0f)},
      {"five seconds of silence", std::vector<float>(80000, 0.0f)},
      {"a tone below the silence floor", sine(200, 1, 0.003f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceAnalysis a = VoiceAnalysis::analyze(c.x);
    // A sine of amplitude 0.003 has a mean power of 4.5e-6, under the floor of 1e-5, yet its
    // centroid is still measured. Clearing the brightness leaves the other five measures to
    // compare.
    if (std::string(c.what).starts_with("a tone")) a.brightness = 0;  // audible to the centroid
    EXPECT_EQ(a, kUnvoiced);
  }
}

// Silent means every pitch frame at or below 1e-5 mean power over its 704
// samples; a level without pitch (a whisper) is not silence.
TEST(VoiceAnalysis, SilenceIsEveryFrameAtOrBelowTheFloor) {
  // The seed is fixed so that runs repeat. Uniform noise within 0.1 has a mean power of about
  // 0.0033, some 300 times the floor.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  std::vector<float> whisper(2 * 16000);
  for (float& v : whisper) v = noise(random);
  std::vector<float> oneLoudFrame(2 * 16000, 0.0f);
  // A frame wholly on this stretch has a mean power of 1e-4, ten times the floor; an overlap of 71
  // samples is already enough to pass it.
  for (size_t i = 16000; i < 16000 + 704; ++i) oneLoudFrame[i] = 0.01f;
  struct Case {
    const char* name;
    std::vector<float> recording;
    bool silent;
  };
  const Case cases[] = {
      {"zeros", std::vector<float>(2 * 16000, 0.0f), true},
      {"a level just under the floor", std::vector<float>(2 * 16000, 0.003f), true},  // 9e-6
      {"a level just over it", std::vector<float>(2 * 16000, 0.0032f), false},       // 1.02e-5
      {"not a number throughout", std::vector<float>(2 * 16000, std::numeric_limits<float>::quiet_NaN()), true},
      {"a whisper", whisper, false},
      {"one loud frame in silence", oneLoudFrame, false},
      {"shorter than one frame", std::vector<float>(1023, 0.5f), true},
  };
  // Samples that are not numbers count as silent, and so does a recording too short to hold a
  // frame, however loud it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VoiceAnalysis::isSilent(c.recording), c.silent);
  }
  EXPECT_EQ(VoiceAnalysis::analyze(whisper).f0, 0.0f) << "the whisper has no pitch";
}

TEST(VoiceAnalysis, SteadyToneIsClearAndStill) {
  const VoiceAnalysis a = VoiceAnalysis::analyze(sine(200, 2));
  EXPECT_NEAR(a.f0, 200.0f, 0.2f);
  EXPECT_EQ(a.drops, 0.0f);
  EXPECT_EQ(a.jumps, 0.0f);
  EXPECT_GT(a.clarity, 0.98f);
  EXPECT_LT(a.movement, 0.01f);
  EXPECT_NEAR(a.brightness, 200.0f, 20.0f);
}

TEST(VoiceAnalysis, TwentyVoicedFramesAreTheLeastThatMeasure) {
  // 1,024 samples make the first frame, every 160 more one frame more.
  for (int frames : {19, 20}) {
    SCOPED_TRACE(frames);
    // 19 frames need 3,904 samples and 20 need 4,064.
    const auto x = sine(200, 0, 0.5f, 1024 + 160 * static_cast<size_t>(frames - 1));
    const VoiceAnalysis a = VoiceAnalysis::analyze(x);
    EXPECT_EQ(a.brightness, VoiceAnalysis::centroid(x));
    EXPECT_GT(a.brightness, 0.0f);
    // The brightness does not depend on voicing, so the measured value is put into the expected
    // record and only the other five fields are pinned to their defaults.
    if (frames == 19) {
      EXPECT_EQ(a, (VoiceAnalysis{0, 1, 1, 0, 0, a.brightness}));
    } else {
      EXPECT_NEAR(a.f0, 200.0f, 0.2f);
      EXPECT_EQ(a.drops, 0.0f);
    }
  }
}

TEST(VoiceAnalysis, APitchThatHalvesDropsForAboutHalfTheFrames) {
  // A little more of the higher half, so the median is its pitch.
  const VoiceAnalysis a = VoiceAnalysis::analyze(joined(sine(200, 2.2), sine(100, 2)));
  EXPECT_NEAR(a.f0, 200.0f, 0.5f);
  // The lower pitch lasts 2 of the 4.2 seconds, so drops should be near 0.476.
  EXPECT_NEAR(a.drops, 2.0 / 4.2, 0.03);
  // One octave between two pitches: about six semitones each side of the mean.
  EXPECT_NEAR(a.movement, 6.0f, 0.2f);
  // The pitch changes only once in about 414 frames, so jumps must be small but not zero.
  EXPECT_LT(a.jumps, 0.02f);
  EXPECT_GT(a.jumps, 0.0f);
}

TEST(VoiceAnalysis, CentroidFollowsTheLouderFramesOnly) {
  struct Case {
    const char* what;
    std::vector<float> x;
    float hz;
    float tolerance;
  };
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> white(32000);
  for (float& s : white) s = noise(random);
  // The softer 5 kHz tone has 1/25 of the power and still counts in full: the result is the plain
  // mean of 1,000 and 5,000. Weighting by power would give about 1,154 Hz instead.
  const std::vector<Case> cases = {
      {"1 kHz", sine(1000, 1), 1000, 15},
      {"3 kHz", sine(3000, 1), 3000, 15},
      {"white noise: the middle of bins 1 to 511", white, 4000, 100},
      // The quiet tone's frames hold a millionth of the loud ones' power.
      {"a loud 1 kHz then a quiet 5 kHz", joined(sine(1000, 1), sine(5000, 1, 0.0005f)), 1000, 15},
      {"a loud 1 kHz then a softer 5 kHz", joined(sine(1000, 1), sine(5000, 1, 0.1f)), 3000, 100},
      {"1,023 samples", sine(1000, 0, 0.5f, 1023), 0, 0},
      {"silence", std::vector<float>(16000, 0.0f), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(VoiceAnalysis::centroid(c.x), c.hz, c.tolerance);
  }
}

TEST(VoiceAnalysis, SamplesThatAreNotFiniteGiveFiniteMeasures) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto spoiled = sine(200, 2);
  // Infinity falls on samples 0, 2000, 4000 and so on, NaN on those halfway between. Any 1,024
  // samples in a row contain at least one of them, so dropping spoiled frames would leave nothing
  // to measure.
  for (size_t i = 0; i < spoiled.size(); i += 1000) spoiled[i] = i % 2000 ? nan : inf;
  // These samples are finite, but their squares overflow a float.
  std::vector<float> huge = sine(200, 2, 3e38f);
  for (const auto* x : {&spoiled, &huge}) {
    const VoiceAnalysis a = VoiceAnalysis::analyze(*x);
    for (float v : {a.f0, a.drops, a.jumps, a.clarity, a.movement, a.brightness}) EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_NEAR(VoiceAnalysis::analyze(spoiled).f0, 200.0f, 1.0f);
  // 20,000 samples are well beyond the minimum length, so the default record comes from the values
  // and not from a short recording.
  const VoiceAnalysis allNan = VoiceAnalysis::analyze(std::vector<float>(20000, nan));
  EXPECT_EQ(allNan, kUnvoiced);
}

TEST(VoiceAnalysis, JsonCarriesTheSixMeasuresByName) {
  const VoiceAnalysis a{142.5f, 0.125f, 0.05f, 0.9f, 1.5f, 1800.25f};
  EXPECT_EQ(VoiceAnalysis::fromJson(a.toJson()), a);
  // The text pins the order of the keys and the short decimals: 0.05f widened to double would
  // otherwise print as 0.0500000007 and more digits.
  EXPECT_EQ(Json::write(a.toJson()),
            R"({"f0":142.5,"drops":0.125,"jumps":0.05,"clarity":0.9,"movement":1.5,"brightness":1800.25})");
  for (const char* key : {"f0", "drops", "jumps", "clarity", "movement", "brightness"}) {
    SCOPED_TRACE(key);
    Json::Value missing = a.toJson();
    missing.erase(key);
    EXPECT_EQ(VoiceAnalysis::fromJson(missing), std::nullopt);
    Json::Value text = a.toJson();
    // A number written as a string is refused, not converted, and one bad field rejects the whole
    // record.
    text[key] = "1";
    EXPECT_EQ(VoiceAnalysis::fromJson(text), std::nullopt);
  }
}

}  // namespace
