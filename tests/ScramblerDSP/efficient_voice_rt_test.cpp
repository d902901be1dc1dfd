// The Efficient voice on the input IO thread: it never allocates, and the
// main thread may change the voice and read the meters while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "efficient_voice.h"

using scrambler::AtomicParams;
using scrambler::EfficientVoice;
using scrambler::Meters;

namespace {

// Voiced bursts with noise between them, so every branch runs: pitch found
// and lost, onsets, peaks and no peaks.
std::vector<float> varied(double rate, double seconds) {
  // The 80 to 160 Hz glide is voiced for the first 0.3 s of every half second and noise fills the
  // rest. The generator has a fixed seed, so each run of the test sees the same signal.
  std::vector<float> x(size_t(rate * seconds));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  double phase = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const bool voiced = std::fmod(t, 0.5) < 0.3;
    // The phase is summed step by step because the frequency changes with t, and it keeps
    // advancing through the noise.
    phase += 2 * std::numbers::pi * (120 + 40 * std::sin(2 * std::numbers::pi * t)) / rate;
    x[i] = voiced ? float(0.4 * std::sin(phase) + 0.2 * std::sin(3 * phase)) : noise(rng);
    // Exact zeros override both kinds of sound for 0.1 s out of every 1.3 s; in a 3 s signal that
    // is at 0, 1.3 and 2.6 s.
    if (std::fmod(t, 1.3) < 0.1) x[i] = 0;
  }
  return x;
}

ScramblerParams defaultVoice() { return ScramblerParams{4, 3.1f, 0.105f, 0.8f, -0.6f, 0.4f, 0, 0.45f, 0.7f, 0}; }

}  // namespace

TEST(EfficientVoiceRealtime, ProcessingNeverAllocates) {
  SKIP_WITHOUT_ALLOCATION_COUNTER();
  for (double rate : {16000.0, 48000.0, 96000.0}) {
    EfficientVoice voice(rate, EfficientVoice::fftSizeForRate(rate));
    ASSERT_TRUE(voice.valid());
    AtomicParams params;
    Meters meters;
    const std::vector<float> x = varied(rate, 3);
    std::vector<float> y(x.size());
    ScramblerParams p = defaultVoice();
    p.tilt = 3;
    // Counting starts only here, after the voice and both vectors have been allocated, so any
    // allocation it reports comes from the loop.
    alloc_count::Scope scope;
    for (size_t i = 0; i + 256 <= x.size(); i += 256) {
      // Single calls 0, 97, 194 and so on are bypassed: 6 of the 562 calls at 48 kHz.
      p.bypass = (i / 256) % 97 == 0;  // bypass on and off along the way
      params.store(p);
      voice.process(x.data() + i, y.data() + i, 256, params, meters);
    }
    EXPECT_EQ(scope.allocations(), 0u) << rate;
  }
}

TEST(EfficientVoiceRealtime, VoiceChangesAndMeterReadsRaceSafelyWithProcessing) {
  EfficientVoice voice(48000, 2048);
  AtomicParams params;
  params.store(defaultVoice());
  Meters meters;
  const std::vector<float> x = varied(48000, 2);
  std::vector<float> y(x.size());
  std::atomic<bool> done{false};
  // Nothing between here and the join may leave the test early, since destroying a joinable
  // std::thread terminates the program.
  std::thread io([&] {
    for (size_t i = 0; i + 256 <= x.size(); i += 256) voice.process(x.data() + i, y.data() + i, 256, params, meters);
    done.store(true);
  });
  float seen = 0;
  for (int round = 0; !done.load(); ++round) {
    ScramblerParams p = defaultVoice();
    p.pitch = float(round % 25) - 12;
    p.formant = float(round % 13) - 6;
    p.bypass = round % 50 == 0;
    params.store(p);
    // A NaN or infinity in any reading stays in the sum, so one check after the loop covers them
    // all.
    seen += meters.inputPitch.load(std::memory_order_relaxed) + meters.bands[10].load(std::memory_order_relaxed);
    std::this_thread::yield();
  }
  // The join must come before y is read: the vector is plain memory that the IO thread writes
  // without locks.
  io.join();
  EXPECT_TRUE(std::isfinite(seen));
  for (float v : y) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 1.0f);
  }
}
