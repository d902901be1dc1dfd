// The natural voice's live worker between the engine's neural rings: speech
// in at the device rate, converted chunk by chunk with its state carried, out
// at the device rate; pacing, lateness, concealment, stopping, the real-time
// policy switch and bad model output. Also the lock-free call statistics and
// concurrent compiles into the model cache.
// Test needs: models
#include "NeuralVoiceTestSupport.h"

#include "CoreML/MLModel.h"
#include "PitchEstimator.h"
#include "SpeechFixture.h"
#include "scrambler.h"

#include <gmock/gmock.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <sched.h>
#include <thread>

using namespace neural_test;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 240;  // 5 ms at 48 kHz

struct Engine {
  explicit Engine(double rate, unsigned prefill) : state(scrambler_create(rate)) {
    scrambler_set_conditioning(state, 0);  // the model's own output, unlevelled
    scrambler_set_neural(state, 1, prefill);
    scrambler_enable_output(state, 0, 64, 0);  // no rate: the output hears the chunks unresampled
  }
  // The worker must be gone before the rings it reads are.
  ~Engine() {
    if (voice) voice->stop();
    scrambler_destroy(state);
  }
  void start(NeuralVoice& v, double rate) {
    voice = &v;
    v.start(state, rate);
  }

  // One block through the capture path; what the output then hears.
  std::vector<float> capture(const float* samples, uint32_t n) {
    AudioBufferList in{1, {{1, n * 4, const_cast<float*>(samples)}}};
    scrambler_capture_input(state, &in);
    std::vector<float> out(n);
    AudioBufferList list{1, {{1, n * 4, out.data()}}};
    scrambler_render_output(state, 0, &list);
    return out;
  }
  ScramblerState* state;
  NeuralVoice* voice = nullptr;
};

std::unique_ptr<NeuralVoice> loadVoice(NeuralVoice::Processor processor = NeuralVoice::Processor::cpu) {
  sharedInstallation();
  return NeuralVoice::load(processor);
}

// Looks every millisecond, so that a feed paced by the worker's output keeps
// up with it; plain waits use QTest::qWaitFor.
bool paceUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Feeds `input` 5 ms at a time, each block only once the worker has output
// for it (or `patience` has passed), and returns what the output heard.
std::vector<float> feedPaced(Engine& engine, const std::vector<float>& input, std::chrono::milliseconds patience) {
  std::vector<float> heard;
  for (size_t at = 0; at + kBlock <= input.size(); at += kBlock) {
    paceUntil([&] { return scrambler_neural_output_queued(engine.state) >= kBlock; }, patience);
    auto out = engine.capture(input.data() + at, kBlock);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  return heard;
}

double rms(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(n));
}

double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size());
  mb /= double(b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

// The generator's reference conversions, heard through the engine at 48 kHz.
// The two streaming converters and one chunk take a little over 100 ms at
// 48 kHz, so the engine queues 200 ms of silence first here, and the output
// then lags the input by exactly that. The conversion is phase-sensitive, so
// the comparison is of 10 ms level envelopes against the reference resampled
// to 48 kHz: correlated above 0.965 (output 3 ms late falls below it), the
// same level within 5 %; and the same pitch within 3 %, since every row keeps
// each frame's level and only the pitch tells a row's register and the pitch
// rate apart.
TEST(NeuralWorker, ConvertsSpeechAsTheReferenceDoesAtTheDeviceRate) {
  struct Case {
    NeuralVoice::Processor processor;
    int row;
    float pitchRate, energyRate;
    const char* reference;
  };
  const Case cases[] = {
      {NeuralVoice::Processor::cpu, 0, 1.0f, 1.0f, "fp32-row0-pitch1-energy1.f32"},
      {NeuralVoice::Processor::cpu, 7, 1.1f, 0.8f, "fp32-row7-pitch1.1-energy0.8.f32"},
      {NeuralVoice::Processor::gpu, 0, 1.0f, 1.0f, "fp16-row0-pitch1-energy1.f32"},
  };
  std::vector<float> input = speech_fixture::resample(readFloats(kReference / "input.f32"), 16000, kRate);
  input.resize(input.size() + 9600, 0.0f);  // 200 ms more, so the last chunks come out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto voice = loadVoice(c.processor);
    voice->setVoice(c.row, c.pitchRate, c.energyRate);
    Engine engine(kRate, 9600);
    engine.start(*voice, kRate);
    const std::vector<float> heard = feedPaced(engine, input, 2000ms);
    voice->stop();
    const std::vector<float> expected = speech_fixture::resample(readFloats(kReference / c.reference), 16000, kRate);

    // Past the output's 20 ms fade-in, to the reference's end, in 10 ms frames.
    const size_t from = 12000, to = expected.size() - 2400, frame = 480;
    std::vector<double> a, b;
    for (size_t t = from; t + frame <= to; t += frame) {
      a.push_back(rms(heard.data() + 9600 + t, frame));
      b.push_back(rms(expected.data() + t, frame));
    }
    const double correlation = pearson(a, b);
    const double level = rms(heard.data() + 9600 + from, to - from) / rms(expected.data() + from, to - from);
    const std::vector<float> heardPart(heard.begin() + 9600 + from, heard.begin() + 9600 + to);
    const std::vector<float> expectedPart(expected.begin() + from, expected.begin() + to);
    const double pitch = pitch_estimator::medianF0(pitch_estimator::estimate(heardPart, kRate)) /
                         pitch_estimator::medianF0(pitch_estimator::estimate(expectedPart, kRate));
    EXPECT_GT(correlation, 0.965);
    EXPECT_NEAR(level, 1.0, 0.05);
    EXPECT_NEAR(pitch, 1.0, 0.03);
    std::printf("%s: envelope correlation %.4f, level ratio %.4f, pitch ratio %.4f\n", c.reference, correlation, level,
                pitch);
    EXPECT_EQ(scrambler_neural_underrun_frames(engine.state), 0u);
    EXPECT_GE(voice->statistics().recordedCalls(), 50u);  // 2 s of 40 ms chunks
    EXPECT_EQ(voice->statistics().concealedChunks(), 0u);
  }
}

TEST(NeuralWorker, WaitsUntilTenMillisecondsAreQueued) {
  auto voice = loadVoice();
  Engine engine(kRate, 0);
  engine.start(*voice, kRate);
  const std::vector<float> block(kBlock, 0.1f);
  engine.capture(block.data(), kBlock);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scrambler_neural_input_available(engine.state), kBlock);  // 5 ms: left waiting
  engine.capture(block.data(), kBlock);
  EXPECT_TRUE(QTest::qWaitFor([&] { return scrambler_neural_input_available(engine.state) == 0; }, 2000));
}

// A stalled model call is counted late, and the gap it leaves is heard as the
// engine's concealment: each starved block holds the last sample, decayed,
// and the output comes back through a 5 ms fade-in. The eighth call stalls
// for 250 ms and then until the test has heard a few starved blocks, and the
// test waits for the output the stalled call brings, so neither end of the
// gap depends on how the machine schedules the two threads.
TEST(NeuralWorker, SlowCallsAreCountedLateAndConcealedByTheEngine) {
  auto voice = loadVoice();
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  voice->setTestHooks({[&](float*, int) {
    if (++calls == 8) {
      std::this_thread::sleep_for(250ms);
      while (!release) std::this_thread::sleep_for(1ms);
    }
  }});
  std::vector<float> input = speech_fixture::resample(readFloats(kReference / "input.f32"), 16000, kRate);
  Engine engine(kRate, 4800);
  engine.start(*voice, kRate);
  const float decay = std::exp(-1.0f / (0.002f * float(kRate)));
  bool starved = false, resumed = false;
  int starvedBlocks = 0;
  float last = 0;
  for (size_t at = 0; at + kBlock <= input.size() && !resumed; at += kBlock) {
    if (release) paceUntil([&] { return scrambler_neural_output_queued(engine.state) >= kBlock; }, 20000ms);
    const unsigned before = scrambler_neural_underrun_frames(engine.state);
    const auto out = engine.capture(input.data() + at, kBlock);
    const unsigned missing = scrambler_neural_underrun_frames(engine.state) - before;
    if (missing == kBlock && calls >= 8) {
      starved = true;
      for (float x : out) ASSERT_FLOAT_EQ(x, last * decay);
      if (++starvedBlocks == 4) release = true;
    } else if (starved && missing == 0) {
      resumed = true;
      for (uint32_t i = 0; i < kBlock; ++i) EXPECT_LE(std::fabs(out[i]), float(i + 1) / float(kBlock) + 1e-6f) << i;
    }
    last = out.back();
    std::this_thread::sleep_for(5ms);  // the microphone's pace
  }
  release = true;
  EXPECT_TRUE(starved);
  EXPECT_TRUE(resumed);
  EXPECT_GE(voice->statistics().lateChunks(), 1u);
}

// Poisoned input leaves a non-finite state behind: the worker starts a fresh
// one instead of silencing the rest of the call.
TEST(NeuralWorker, NonFiniteOutputResetsTheStateAndTheCallGoesOn) {
  auto voice = loadVoice();
  std::atomic<int> calls{0};
  voice->setTestHooks({[&](float* audio, int count) {
    if (++calls == 5) std::fill(audio, audio + count, std::nanf(""));
  }});
  std::vector<float> input = speech_fixture::resample(readFloats(kReference / "input.f32"), 16000, kRate);
  Engine engine(kRate, 4800);
  engine.start(*voice, kRate);
  const std::vector<float> heard = feedPaced(engine, input, 2000ms);
  voice->stop();
  EXPECT_EQ(voice->statistics().concealedChunks(), 1u);
  EXPECT_GT(rms(heard.data() + heard.size() - 24000, 24000), 0.01);  // the last half second is heard
}

TEST(NeuralWorker, StopReturnsWithinOneModelCall) {
  // The first call holds until the test is about to stop the worker; every
  // call takes 200 ms. Stopping waits for the call in flight, and at most one
  // more can begin before the request lands, not the rest of the queue.
  auto voice = loadVoice();
  std::atomic<int> entered{0};
  std::atomic<bool> stopping{false};
  voice->setTestHooks({[&](float*, int) {
    if (++entered == 1)
      while (!stopping) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
  }});
  Engine engine(kRate, 0);
  const std::vector<float> block(kBlock, 0.1f);
  for (int i = 0; i < 68; ++i) engine.capture(block.data(), kBlock);  // 16,320 frames: eight chunks
  engine.start(*voice, kRate);
  ASSERT_TRUE(QTest::qWaitFor([&] { return entered >= 1; }, 20000));
  stopping = true;
  voice->stop();
  EXPECT_FALSE(voice->isRunning());
  EXPECT_LE(entered.load(), 2) << "draining the queue would make eight calls";
  EXPECT_LE(voice->statistics().recordedCalls(), 2u);
}

TEST(NeuralWorker, StopFromInsideTheWorkerDoesNotWaitForItself) {
  auto voice = loadVoice();
  NeuralVoice* self = voice.get();
  voice->setTestHooks({[self](float*, int) { self->stop(); }});
  Engine engine(kRate, 0);
  const std::vector<float> block(kBlock, 0.1f);
  for (int i = 0; i < 40; ++i) engine.capture(block.data(), kBlock);
  engine.start(*voice, kRate);
  ASSERT_TRUE(QTest::qWaitFor([&] { return voice->statistics().recordedCalls() >= 1; }, 5000));
  auto stopped = std::async(std::launch::async, [&] { voice->stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(voice->statistics().recordedCalls(), 1u);
}

TEST(NeuralWorker, AThreadThatCannotBeMadeLeavesNothingToStop) {
  auto voice = loadVoice();
  voice->setTestHooks({{}, size_t{1} << 50});  // no such stack
  Engine engine(kRate, 0);
  engine.start(*voice, kRate);
  EXPECT_FALSE(voice->isRunning());
  auto stopped = std::async(std::launch::async, [&] { voice->stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// The worker runs SCHED_FIFO where this process may, and never with
// OMBRELIN_NO_RT set.
TEST(NeuralWorker, RealtimePolicyUnlessDisabled) {
  int allowed;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }).join();
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    if (disabled) setenv("OMBRELIN_NO_RT", "1", 1);
    auto voice = loadVoice();
    std::atomic<int> policy{-1};
    voice->setTestHooks({[&](float*, int) { policy = sched_getscheduler(0); }});
    Engine engine(kRate, 0);
    const std::vector<float> block(kBlock, 0.1f);
    for (int i = 0; i < 20; ++i) engine.capture(block.data(), kBlock);
    engine.start(*voice, kRate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return policy >= 0; }, 5000));
    voice->stop();
    EXPECT_EQ(policy, allowed && !disabled ? SCHED_FIFO : SCHED_OTHER);
    unsetenv("OMBRELIN_NO_RT");
  }
}

// Below 16 kHz a full ring read converts into more model-rate samples than
// one read: every conversion is bounded by the room left, and nothing is lost.
TEST(NeuralWorker, LowDeviceRatesNeverOverfillTheModelQueue) {
  constexpr double kLowRate = 8000;
  auto voice = loadVoice();
  Engine engine(kLowRate, 0);
  const std::vector<float> block(kBlock, 0.1f);
  for (int i = 0; i < 133; ++i) engine.capture(block.data(), kBlock);  // 31,920 frames, 4 s
  engine.start(*voice, kLowRate);
  EXPECT_TRUE(QTest::qWaitFor([&] { return voice->statistics().recordedCalls() >= 97; }, 20000))
      << voice->statistics().recordedCalls();
  voice->stop();
}

TEST(NeuralWorker, SetVoiceWhileRunning) {
  auto voice = loadVoice();
  Engine engine(kRate, 4800);
  engine.start(*voice, kRate);
  auto input = std::vector<float>(48000, 0.0f);
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.2f * std::sin(float(i) * 0.02f);
  std::atomic<bool> done{false};
  std::thread main([&] {
    for (int i = 0; !done; ++i) voice->setVoice(i, 1.0f + 0.01f * float(i % 10), 1.0f);
  });
  feedPaced(engine, input, 2000ms);
  done = true;
  main.join();
  // A worker behind a busy machine still gets through what was fed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return voice->statistics().recordedCalls() >= 20; }, 20000));
  voice->stop();
  EXPECT_GE(voice->statistics().recordedCalls(), 20u);
}

TEST(InferenceStatisticsTest, KeepsTheLatestCallsAndTheWholeRun) {
  auto statistics = std::make_unique<InferenceStatistics>();
  uint64_t cursor = 0;
  EXPECT_TRUE(statistics->since(cursor).empty());
  // Three hours of 40 ms calls: far past any fixed list.
  const uint64_t calls = 3 * 3600 * 25;
  const auto value = [](uint64_t i) { return i % 200 == 199 ? 50.0 : 1.0 + double(i % 5) * 0.1; };
  for (uint64_t i = 0; i < calls; ++i) statistics->record(value(i), value(i) > 40);
  EXPECT_EQ(statistics->recordedCalls(), calls);
  EXPECT_EQ(statistics->lateChunks(), calls / 200);
  const auto latest = statistics->latest();
  ASSERT_EQ(latest.size(), 1500u);
  EXPECT_DOUBLE_EQ(latest.back(), 50.0);
  EXPECT_NEAR(latest.front(), value(calls - 1500), 1e-6);
  EXPECT_EQ(statistics->since(cursor).size(), InferenceStatistics::kRecentCapacity - 1);  // the oldest have gone
  for (int i = 0; i < 7; ++i) statistics->record(2.0, false);
  EXPECT_EQ(statistics->since(cursor), std::vector<double>(7, 2.0));
  const auto summary = statistics->summary();
  EXPECT_EQ(summary.count, calls + 7);
  EXPECT_NEAR(summary.p50, 1.2, 1.2 * 0.006);
  EXPECT_NEAR(summary.p99, 1.4, 1.4 * 0.006);
  EXPECT_DOUBLE_EQ(summary.max, 50.0);
  statistics->reset();
  EXPECT_EQ(statistics->summary().count, 0u);
  EXPECT_TRUE(statistics->latest().empty());
}

TEST(InferenceStatisticsTest, ReadersNeverSeeTornOrLappedEntries) {
  auto statistics = std::make_unique<InferenceStatistics>();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 200000; ++i) statistics->record(double(i), false);
    done = true;
  });
  uint64_t cursor = 0;
  while (!done) {
    const auto latest = statistics->latest();
    for (size_t i = 1; i < latest.size(); ++i) {
      ASSERT_EQ(latest[i], latest[i - 1] + 1);
    }
    const uint64_t from = cursor;
    const auto recent = statistics->since(cursor);
    if (!recent.empty()) {
      ASSERT_EQ(recent.back(), double(cursor));
    }
    ASSERT_LE(recent.size(), cursor - from);
  }
  writer.join();
}

TEST(NeuralCache, ConcurrentCompilesAgreeOnOneCompleteModel) {
  sharedInstallation();
  NeuralVoice::setModificationSecondsForTesting([](const fs::path&) { return 42; });
  const fs::path package = sharedInstallation().models() / "OmbrelinVC_40ms_fp32.mlpackage";
  std::vector<std::future<fs::path>> compiles;
  for (int i = 0; i < 3; ++i)
    compiles.push_back(std::async(std::launch::async, [&] { return NeuralVoice::compiledModel(package); }));
  std::vector<fs::path> paths;
  for (auto& compile : compiles) paths.push_back(compile.get());
  NeuralVoice::setModificationSecondsForTesting({});
  for (const auto& path : paths) EXPECT_EQ(path, sharedInstallation().cache() / "OmbrelinVC_40ms_fp32-42.mlmodelc");
  EXPECT_NO_THROW(MLModel model(paths[0]));
  for (const auto& entry : fs::directory_iterator(sharedInstallation().cache()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::EndsWith(".mlmodelc"));
}

}  // namespace
