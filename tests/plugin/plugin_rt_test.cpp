// The loop ring under concurrency: the Feed's writer and Microphone readers on
// their own threads, as the audio server runs them. Run under ThreadSanitizer.
#include <atomic>
#include <random>
#include <thread>

#include "PlugInHarness.h"

using namespace plugin_harness;

namespace {

class LoopRingConcurrency : public PlugInTest {};

TEST_F(LoopRingConcurrency, ReadersNeverSeeASampleWrittenForAnotherTime) {
  constexpr UInt32 kFrames = 256;
  constexpr int kCycles = 40000;
  ASSERT_EQ(startIO(kFeed), 0);
  ASSERT_EQ(startIO(kMic), 0);

  std::atomic<int64_t> newestEnd{0};
  std::atomic<bool> done{false};

  std::thread writer([&] {
    std::vector<float> samples(kFrames);
    int64_t t = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // First a steady stream that overwrites the ring in place, then often a
      // gap ahead or the clock going back, as after a restart.
      if (cycle >= kCycles / 2 && cycle % 40 == 39) t = t > 60000 ? t - 40000 : t + 50000;
      for (UInt32 i = 0; i < kFrames; ++i) samples[i] = sampleFor(t + i);
      const auto info = cycleAt(Float64(t), kFrames);
      plugIn.table().DoIOOperation(plugIn.driver, kFeed, kFeedStream, 1, kAudioServerPlugInIOOperationWriteMix,
                                   kFrames, &info, samples.data(), nullptr);
      t += kFrames;
      newestEnd.store(t, std::memory_order_relaxed);
    }
    done.store(true, std::memory_order_release);
  });

  struct Tally {
    uint64_t frames = 0, fromFeed = 0, wrong = 0;
    int64_t firstWrongTime = -1;
    float firstWrongValue = 0;
  };
  auto reader = [&](unsigned seed, Tally& tally) {
    std::mt19937 random(seed);
    // Mostly near the oldest held samples, where the writer overwrites in place.
    std::uniform_int_distribution<int> nearOldest(16384 - 2 * kFrames, 16384 + kFrames);
    std::uniform_int_distribution<int> anywhere(-int(kFrames), 20000);
    std::vector<float> samples(kFrames);
    while (!done.load(std::memory_order_acquire)) {
      const int64_t end = newestEnd.load(std::memory_order_relaxed);
      const int64_t from = end - (random() % 2 ? nearOldest(random) : anywhere(random));
      const auto info = cycleAt(Float64(from), kFrames);
      plugIn.table().DoIOOperation(plugIn.driver, kMic, kMicStream, 2, kAudioServerPlugInIOOperationReadInput,
                                   kFrames, &info, samples.data(), nullptr);
      for (UInt32 i = 0; i < kFrames; ++i) {
        ++tally.frames;
        if (samples[i] == 0.0f) continue;
        if (samples[i] == sampleFor(from + i)) {
          ++tally.fromFeed;
        } else if (tally.wrong++ == 0) {
          tally.firstWrongTime = from + i;
          tally.firstWrongValue = samples[i];
        }
      }
    }
  };
  Tally tallies[2];
  std::thread first(reader, 1u, std::ref(tallies[0]));
  std::thread second(reader, 2u, std::ref(tallies[1]));
  writer.join();
  first.join();
  second.join();

  for (const Tally& tally : tallies) {
    EXPECT_EQ(tally.wrong, 0u) << "time " << tally.firstWrongTime << " read " << tally.firstWrongValue;
    EXPECT_GT(tally.fromFeed, 0u) << "the readers must have seen the Feed's samples";
  }
}

}  // namespace
