// Real speech through the Efficient voice, both on its own and through the
// whole engine (conditioning, voice, output ring), measured with the test's
// own pitch estimator and spectral centroid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "PitchEstimator.h"
#include "SignalMeasures.h"
#include "SpeechFixture.h"
#include "efficient_voice.h"
#include "engine_test_support.h"
#include "scrambler.h"

namespace {

constexpr double kRate = 48000;
constexpr int kChunk = 256;

ScramblerParams voice(float pitch, float formant) {
  ScramblerParams p{};
  p.pitch = pitch;
  p.formant = formant;
  return p;
}

// The default voice a new user gets, drift and flattening included.
ScramblerParams defaultVoice() {
  ScramblerParams p{4, 3.1f, 0.7f * 0.15f, 0.8f, -0.6f, 0.4f, 0, 0.45f, 0.7f, 0};
  return p;
}

std::vector<float> throughVoice(const std::vector<float>& input, const ScramblerParams& p) {
  scrambler::EfficientVoice v(kRate, scrambler::EfficientVoice::fftSizeForRate(kRate));
  scrambler::AtomicParams params;
  params.store(p);
  scrambler::Meters meters;
  std::vector<float> out(input.size());
  for (size_t i = 0; i < input.size(); i += kChunk) {
    const int count = int(std::min<size_t>(kChunk, input.size() - i));
    v.process(input.data() + i, out.data() + i, count, params, meters);
  }
  return out;
}

// As the live chain runs it: one 256-frame capture, then one 256-frame render of the Feed output.
std::vector<float> throughEngine(const std::vector<float>& input, const ScramblerParams& p) {
  engine_test::State s(scrambler_create(kRate));
  if (!s) return {};
  scrambler_set_params(s.get(), &p);
  scrambler_enable_output(s.get(), 0, 512, kRate);
  std::vector<float> out;
  out.reserve(input.size());
  for (size_t i = 0; i + kChunk <= input.size(); i += kChunk) {
    engine_test::capture(s.get(), std::vector<float>(input.begin() + long(i), input.begin() + long(i + kChunk)));
    const std::vector<float> rendered = engine_test::render(s.get(), kChunk);
    out.insert(out.end(), rendered.begin(), rendered.end());
  }
  return out;
}

double median(std::vector<double> v) {
  v.erase(std::remove(v.begin(), v.end(), 0.0), v.end());
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Median spectral centroid over the frames the estimator finds voiced.
double voicedCentroid(const std::vector<float>& x) {
  const pitch_estimator::Track track = pitch_estimator::estimate(x, kRate);
  const std::vector<double> centroids = signal_measures::spectralCentroids(x, kRate, track.frameSeconds);
  std::vector<double> voiced;
  for (size_t i = 0; i < centroids.size() && i < track.f0.size(); ++i)
    if (track.f0[i] > 0) voiced.push_back(centroids[i]);
  return median(voiced);
}

struct Path {
  const char* name;
  std::vector<float> (*run)(const std::vector<float>&, const ScramblerParams&);
};
const Path kPaths[] = {{"voice alone", throughVoice}, {"whole engine", throughEngine}};

class SpeechThroughTheVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (speech().empty()) GTEST_SKIP() << "espeak-ng is not installed (scripts/test installs it)";
  }
  static const std::vector<float>& speech() { return speech_fixture::sentences(kRate); }
};

}  // namespace

TEST_F(SpeechThroughTheVoice, PitchMovesByTheSemitonesAsked) {
  const double inputF0 = pitch_estimator::medianF0(pitch_estimator::estimate(speech(), kRate));
  ASSERT_GT(inputF0, 60);
  const struct {
    float pitch, formant;
  } cases[] = {{4, 0}, {0, 3}, {-3, 0}};
  for (const Path& path : kPaths) {
    for (const auto& c : cases) {
      const std::vector<float> out = path.run(speech(), voice(c.pitch, c.formant));
      ASSERT_FALSE(out.empty()) << path.name;
      const double outputF0 = pitch_estimator::medianF0(pitch_estimator::estimate(out, kRate));
      const double expected = inputF0 * std::pow(2.0, c.pitch / 12.0);
      EXPECT_NEAR(outputF0 / expected, 1.0, 0.03)
          << path.name << ": pitch " << c.pitch << " formant " << c.formant << ", input f0 " << inputF0
          << " Hz, output " << outputF0 << " Hz";
    }
  }
}

// Each formant step up reads the envelope lower down, moving the formants
// up: the voiced frames' centroid climbs with every step, at a steady pitch.
TEST_F(SpeechThroughTheVoice, FormantShiftBrightensVoicedSpeech) {
  const double inputCentroid = voicedCentroid(speech());
  ASSERT_GT(inputCentroid, 0);
  for (const Path& path : kPaths) {
    double previous = 0;
    for (float formant : {-3.0f, 0.0f, 3.0f, 6.0f}) {
      const double centroid = voicedCentroid(path.run(speech(), voice(0, formant)));
      if (previous > 0) {
        EXPECT_GT(centroid, previous * 1.03) << path.name << ": formant " << formant << ", input " << inputCentroid
                                             << " Hz";
      }
      previous = centroid;
    }
  }
}

// Wherever the input speaks, the output does too, one frame later: no holes.
TEST_F(SpeechThroughTheVoice, OutputCarriesSpeechWhereverTheInputDoes) {
  const std::vector<double> in = signal_measures::frameRms(speech(), int(kRate * 0.02));
  const double loudest = *std::max_element(in.begin(), in.end());
  for (const Path& path : kPaths) {
    for (const ScramblerParams& p : {voice(4, 0), voice(0, 3), defaultVoice()}) {
      const std::vector<float> out = path.run(speech(), p);
      const int delay = signal_measures::envelopeDelay(speech(), out, kRate, int(kRate * 0.2));
      EXPECT_LE(delay, int(kRate * 0.1)) << path.name;
      const std::vector<float> aligned(out.begin() + std::min<long>(delay, long(out.size())), out.end());
      const std::vector<double> o = signal_measures::frameRms(aligned, int(kRate * 0.02));
      int holes = 0, speaking = 0;
      // Frames inside speech, not its first or last 20 ms (an onset after
      // digital silence is smeared over the frame); the input leveller needs
      // its first second to settle on the speaker.
      for (size_t i = 50; i + 1 < in.size() && i + 1 < o.size(); ++i) {
        if (std::min({in[i - 1], in[i], in[i + 1]}) < 0.1 * loudest) continue;
        ++speaking;
        if (o[i] < 0.1 * in[i]) ++holes;
      }
      EXPECT_GT(speaking, 100) << path.name;
      EXPECT_EQ(holes, 0) << path.name << " pitch " << p.pitch << " formant " << p.formant << " over " << speaking
                          << " speaking frames";
    }
  }
}
