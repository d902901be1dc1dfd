/*
 * Drives the exchange between the audio path and a neural worker from a single thread, with the
 * test itself playing the worker. A capture puts its frames in the input ring and takes as many
 * from the output ring, which the test fills beforehand; the render that follows returns the same
 * chunk, so results can be checked by sample index. Frames the worker has not supplied are
 * concealed and counted as underruns. The meter tests leave the rings aside and hand 16 kHz blocks
 * straight to the analysis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "engine_test_support.h"

using namespace engine_test;

namespace {

constexpr double kRate = 48000;

// A 48 kHz engine in neural mode whose output 0 carries exactly what the
// exchange delivers (no conditioning, no resampling).
State neuralEngine(unsigned prefill) {
  State s = transparentEngine(64, kRate);
  // Zeroed parameters lift the bypass that transparentEngine set; with it on, the worker's audio
  // would not reach the output.
  const ScramblerParams disguise{};
  scrambler_set_params(s.get(), &disguise);
  scrambler_set_neural(s.get(), 1, prefill);
  return s;
}

// Captures frames frames in 256-frame calls and renders what they produce.
std::vector<float> run(ScramblerState* s, size_t frames, float input = 0.1f) {
  std::vector<float> out;
  for (size_t done = 0; done < frames; done += 256) {
    const unsigned n = unsigned(std::min<size_t>(256, frames - done));
    // Rendering as many frames as were just captured keeps output 0 level, so out[i] belongs to
    // captured frame i.
    capture(s, constant(n, input));
    const std::vector<float> part = render(s, n);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Fully opens the output gain on a steady neural output of 1.
void openGain(ScramblerState* s) {
  // 1024 frames outlast the 240-frame fade-in and the run uses them all up, so the caller
  // continues with full gain and an empty output ring.
  const std::vector<float> ones(1024, 1.0f);
  scrambler_neural_write_output(s, ones.data(), 1024);
  run(s, 1024);
}

}  // namespace

TEST(NeuralRings, PrefillPlaysSilenceFirstAndIsCapped) {
  // The cap of 16384 is half of the ring's 32768 frames, so the worker still has room to write
  // behind the prefill.
  const struct { unsigned prefill, queued; } cases[] = {{0, 0}, {4800, 4800}, {16384, 16384}, {20000, 16384}};
  for (const auto& c : cases) {
    State s = neuralEngine(c.prefill);
    EXPECT_EQ(scrambler_neural_output_queued(s.get()), c.queued) << c.prefill;
  }
  State s = neuralEngine(4800);
  const std::vector<float> ones(2048, 1.0f);
  // 4800 silent frames and 2048 ones make 6848 queued, more than the 6144 captured below, so no
  // underrun may be counted.
  scrambler_neural_write_output(s.get(), ones.data(), 2048);
  const std::vector<float> out = run(s.get(), 6144);
  for (size_t i = 0; i < 4800; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_GT(out[4800], 0.0f);
  EXPECT_EQ(scrambler_neural_underrun_frames(s.get()), 0u);
}

TEST(NeuralRings, SwitchingResetsTheUnderrunCountAndBothRings) {
  State s = neuralEngine(0);
  // Nothing is written or read on the worker's side, so the 512 frames stay in the input ring and
  // 512 output frames are concealed.
  run(s.get(), 512);
  EXPECT_EQ(scrambler_neural_underrun_frames(s.get()), 512u);
  EXPECT_EQ(scrambler_neural_input_available(s.get()), 512u);
  // The first pass leaves neural mode with frames pending, the second enters it again; both
  // directions must start from zero.
  for (int on : {0, 1}) {
    run(s.get(), 256);
    scrambler_set_neural(s.get(), on, 0);
    EXPECT_EQ(scrambler_neural_underrun_frames(s.get()), 0u) << on;
    EXPECT_EQ(scrambler_neural_input_available(s.get()), 0u) << on;
    EXPECT_EQ(scrambler_neural_output_queued(s.get()), 0u) << on;
  }
}

TEST(NeuralRings, AStoppedWorkerIsConcealedByADecayingHoldAndCounted) {
  State s = neuralEngine(0);
  openGain(s.get());
  std::vector<float> level(300, 0.8f);
  // 300 frames fill the first chunk and 44 of the second, so concealment begins in the middle of a
  // chunk, at out[256 + 44].
  scrambler_neural_write_output(s.get(), level.data(), 300);
  const std::vector<float> out = run(s.get(), 256 * 40);
  EXPECT_EQ(scrambler_neural_underrun_frames(s.get()), 256u * 40 - 300);
  // The factor is exp(-1 / 96), about 0.990. It is applied once per capture call, so the held
  // value steps down between chunks and is flat within one.
  const float decay = std::exp(-1 / (0.002f * float(kRate)));
  EXPECT_EQ(out[256 + 43], 0.8f);  // the last delivered sample
  EXPECT_NEAR(out[256 + 44], 0.8f * decay, 1e-6f);
  float previous = out[256 + 255];
  for (size_t chunk = 2; chunk < 40; ++chunk) {
    const float held = out[chunk * 256];
    EXPECT_NEAR(held, previous * decay, 1e-6f) << chunk;
    EXPECT_EQ(out[chunk * 256 + 255], held);  // one value across the chunk
    previous = held;
  }
  // After 39 steps the hold is 0.8 * exp(-39 / 96), about 0.53, under the limit of 0.56.
  EXPECT_LT(previous, 0.8f * 0.7f);
}

TEST(NeuralRings, OutputFadesBackInOver5msAfterAnUnderrun) {
  State s = neuralEngine(0);
  openGain(s.get());
  run(s.get(), 256);  // starved: the hold decays and the fade-in restarts
  const std::vector<float> ones(512, 1.0f);
  scrambler_neural_write_output(s.get(), ones.data(), 512);
  const std::vector<float> out = run(s.get(), 512);
  const int fadeFrames = 240;  // 5 ms at 48 kHz
  // The first delivered frame has a gain of 1 / 240, the 240th reaches 1, and the rest stay there.
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(out[size_t(i)], std::min(float(i + 1) / fadeFrames, 1.0f), 1e-4f) << i;
}

TEST(NeuralRings, RingsHoldAtMost32768FramesAndDropTheRest) {
  State s = neuralEngine(0);
  const std::vector<float> block(40000, 0.5f);
  scrambler_neural_write_output(s.get(), block.data(), 40000);
  EXPECT_EQ(scrambler_neural_output_queued(s.get()), 32768u);

  scrambler_set_neural(s.get(), 1, 0);
  capture(s.get(), std::vector<float>(40000, 0.25f));
  ASSERT_EQ(scrambler_neural_input_available(s.get()), 32768u);
  // The filler of -1 shows that a read touches nothing beyond the frames asked for.
  std::vector<float> got(40000, -1.0f);
  EXPECT_EQ(scrambler_neural_read_input(s.get(), got.data(), 1000), 1000u);
  EXPECT_EQ(got[999], 0.25f);
  EXPECT_EQ(got[1000], -1.0f);
  // A request larger than the queue returns what is left: 32768 - 1000 = 31768.
  EXPECT_EQ(scrambler_neural_read_input(s.get(), got.data(), 40000), 31768u);
  EXPECT_EQ(scrambler_neural_input_available(s.get()), 0u);
  EXPECT_EQ(scrambler_neural_read_input(s.get(), got.data(), 40000), 0u);
}

TEST(NeuralRings, BypassPassesTheInputButStillDrainsTheWorker) {
  State s = neuralEngine(0);
  const ScramblerParams bypass = bypassParams();
  scrambler_set_params(s.get(), &bypass);
  // The worker's level differs from the input's 0.3, so a leak would show. Draining matters
  // because frames left queued would play late once bypass ends.
  const std::vector<float> other(2048, -0.5f);
  scrambler_neural_write_output(s.get(), other.data(), 2048);
  const std::vector<float> out = run(s.get(), 2048, 0.3f);
  EXPECT_EQ(out.back(), 0.3f);
  EXPECT_EQ(scrambler_neural_output_queued(s.get()), 0u);
}

// A model can emit a non-finite sample; it must not poison the leveller, the
// bandwidth extension and the resampler for the rest of the run.
TEST(NeuralRings, ANonFiniteModelSampleIsHeardAsSilenceOnly) {
  for (float bad : {std::nanf(""), INFINITY}) {
    State s(scrambler_create(kRate));
    const ScramblerParams disguise{};
    scrambler_set_params(s.get(), &disguise);
    // A nonzero rate puts the resampler in the path, which neuralEngine leaves out; conditioning
    // also keeps its default here.
    scrambler_enable_output(s.get(), 0, 512, kRate);
    scrambler_set_neural(s.get(), 1, 0);
    std::vector<float> model = sine(300, kRate, 256 * 100, 0.3f);
    model[1000] = bad;
    scrambler_neural_write_output(s.get(), model.data(), unsigned(model.size()));
    std::vector<float> out;
    for (size_t start = 0; start < model.size(); start += 256) {
      capture(s.get(), sine(200, kRate, 256, 0.3f, start));
      const std::vector<float> part = render(s.get(), 256);
      out.insert(out.end(), part.begin(), part.end());
    }
    double sum = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[i])) << bad << " at " << i;
      // The second half starts at frame 12800, long after the bad sample at 1000. Its RMS catches
      // a stage stuck at silence, which the finite check alone would let through.
      if (i >= out.size() / 2) sum += double(out[i]) * out[i];
    }
    EXPECT_GT(std::sqrt(sum / double(out.size() / 2)), 0.05) << bad;
  }
}

// 200, 100 and 125 Hz have periods of exactly 80, 160 and 128 samples at 16 kHz, hence the tight
// tolerances; 380 Hz has about 42.1, so it gets a wide one. A pitch needs at least 532 samples,
// and 0 means none was found.
TEST(NeuralMeters, PitchOfTheModelsSixteenKilohertzAudio) {
  const struct {
    const char* name;
    std::vector<float> block;
    float pitch, tolerance;
  } cases[] = {
      {"200 Hz sine", sine(200, 16000, 2048, 0.3f), 200, 0.01f},
      {"100 Hz sine", sine(100, 16000, 2048, 0.3f), 100, 0.01f},
      {"380 Hz sine", sine(380, 16000, 2048, 0.3f), 380, 8},
      {"200 Hz sine, 532 samples", sine(200, 16000, 532, 0.3f), 200, 0.01f},
      {"200 Hz sine, 531 samples", sine(200, 16000, 531, 0.3f), 0, 0},
      {"near silence", sine(200, 16000, 2048, 0.0005f), 0, 0},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    State s = neuralEngine(0);
    const std::vector<float> other = sine(125, 16000, c.block.size(), 0.3f);
    scrambler_neural_analyze(s.get(), c.block.data(), other.data(), int(c.block.size()));
    // Starting from -1 tells a reported 0 from a meter that was never written.
    float in = -1, out = -1;
    scrambler_get_meters(s.get(), nullptr, nullptr, &in, &out);
    EXPECT_NEAR(in, c.pitch, c.tolerance) << c.name;
    // The near-silent case runs this too: a quiet input must not suppress the pitch of the output.
    if (c.block.size() > 531) {
      EXPECT_NEAR(out, 125, 0.01f) << c.name;  // 16000 / 128
    }
  }
}

TEST(NeuralMeters, DisplayBandsRiseFastFallSlowerAndClearOnSwitching) {
  State s = neuralEngine(0);
  const std::vector<float> tone = sine(1000, 16000, 1024, 0.1f), silence(1024, 0.0f);
  float bands[SCRAMBLER_DISPLAY_BANDS];
  scrambler_neural_analyze(s.get(), tone.data(), tone.data(), 1024);
  scrambler_get_spectrum(s.get(), bands);
  // By this formula band 17 spans about 924 to 1067 Hz.
  const int toneBand = 17;  // ln(1000 / 80) / ln(100) * 32 = 17.5
  for (int b = 0; b < SCRAMBLER_DISPLAY_BANDS; ++b) {
    if (b != toneBand) {
      EXPECT_LT(bands[b], bands[toneBand] * 0.8f) << b;
    }
  }
  const float first = bands[toneBand];
  ASSERT_GT(first, 0.3f);
  scrambler_neural_analyze(s.get(), tone.data(), tone.data(), 1024);
  scrambler_get_spectrum(s.get(), bands);
  // For a target T the first block gives 0.7 T and the second 0.7 T + 0.7 * 0.3 T = 0.91 T, which
  // is 1.3 times the first.
  EXPECT_NEAR(bands[toneBand], first * 1.3f, 1e-4f);  // 0.7 of the way, twice
  const float second = bands[toneBand];
  scrambler_neural_analyze(s.get(), silence.data(), silence.data(), 1024);
  scrambler_get_spectrum(s.get(), bands);
  // Falling covers only 0.35 of the way to zero per block.
  EXPECT_NEAR(bands[toneBand], second * 0.65f, 1e-4f);

  // Neural mode is already on; setting it again must still clear the bands.
  scrambler_set_neural(s.get(), 1, 0);
  scrambler_get_spectrum(s.get(), bands);
  for (float b : bands) EXPECT_EQ(b, 0.0f);
}

// A non-finite sample from the model counts as silence in the meters: the
// bands read as if it were 0 and go on following the audio afterwards.
TEST(NeuralMeters, NonFiniteSamplesCountAsSilence) {
  std::vector<float> tone = sine(1000, 16000, 1024, 0.1f);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    std::vector<float> spoilt = tone, zeroed = tone;
    spoilt[700] = bad;
    zeroed[700] = 0;
    State a = neuralEngine(0), b = neuralEngine(0);
    // The spoilt block against the zeroed one, then the clean tone on both.
    for (const auto& [toA, toB] : {std::pair{&spoilt, &zeroed}, std::pair{&tone, &tone}}) {
      scrambler_neural_analyze(a.get(), toA->data(), toA->data(), 1024);
      scrambler_neural_analyze(b.get(), toB->data(), toB->data(), 1024);
      float bandsA[SCRAMBLER_DISPLAY_BANDS], bandsB[SCRAMBLER_DISPLAY_BANDS], pitch[2];
      scrambler_get_spectrum(a.get(), bandsA);
      scrambler_get_spectrum(b.get(), bandsB);
      // Exact equality also rules out NaN, which never equals itself. Bands carry over from block
      // to block, so the clean second pass would reveal any lasting damage.
      for (int i = 0; i < SCRAMBLER_DISPLAY_BANDS; ++i) ASSERT_EQ(bandsA[i], bandsB[i]) << bad << " band " << i;
      scrambler_get_meters(a.get(), nullptr, nullptr, &pitch[0], &pitch[1]);
      EXPECT_TRUE(std::isfinite(pitch[0]) && std::isfinite(pitch[1])) << bad;
    }
  }
}
