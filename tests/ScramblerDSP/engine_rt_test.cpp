#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "engine_test_support.h"
#include "scrambler_internal.h"

using namespace engine_test;

namespace {

// Two device clocks in simulated time. Each IO thread runs its next callback
// only once the other has nothing earlier left to run, so the callbacks
// interleave in time order whatever the machine's scheduling does; each
// callback's time carries a jitter of its own, drawn from a fixed seed, so
// the interleaving is a real device's and the same on every run. The clock
// words are relaxed on purpose: they must not hide from the thread sanitizer
// any ordering that the engine itself fails to provide. A thread whose turn
// has not come sleeps on a futex the other wakes (the sanitizer sees no
// ordering in it), not in a yield loop, which a loaded machine starves; the
// wait's timeout keeps a missed wake-up from being more than a delay.
class SimulatedClocks {
 public:
  static constexpr int64_t kDone = std::numeric_limits<int64_t>::max() / 2;
  static constexpr int64_t kJitter = 2'000'000;  // up to 2 ms late

  void waitForTurn(int self, int64_t nanoseconds) {
    publish(self, nanoseconds);
    for (;;) {
      const uint32_t seen = moved_[1 - self].load(std::memory_order_relaxed);
      if (next_[1 - self].load(std::memory_order_relaxed) >= nanoseconds) return;
      const timespec timeout{0, 1'000'000};
      syscall(SYS_futex, &moved_[1 - self], FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
    }
  }
  void finish(int self) { publish(self, kDone); }

 private:
  void publish(int self, int64_t nanoseconds) {
    next_[self].store(nanoseconds, std::memory_order_relaxed);
    moved_[self].fetch_add(1, std::memory_order_relaxed);
    syscall(SYS_futex, &moved_[self], FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  std::atomic<int64_t> next_[2] = {};
  std::atomic<uint32_t> moved_[2] = {};
  static_assert(sizeof(std::atomic<uint32_t>) == 4, "a futex word");
};

// A device's callback times: on its period, each late by a jitter of its own.
class JitteredClock {
 public:
  JitteredClock(double framesPerSecond, unsigned buffer, uint32_t seed)
      : period_(double(buffer) / framesPerSecond), random_(seed) {}
  // The callback's nominal time in seconds and the time it runs, in nanoseconds.
  double nominal(long k) const { return double(k) * period_; }
  int64_t runsAt(long k) {
    return int64_t(nominal(k) * 1e9) + int64_t(random_() % uint32_t(SimulatedClocks::kJitter));
  }

 private:
  double period_;
  std::minstd_rand random_;
};

// Fill as the writer sees it (before each capture: what the steering
// measures) and as the reader sees it (before each render).
struct FillRange {
  uint32_t least = UINT32_MAX, most = 0;
  void add(uint32_t fill) {
    least = std::min(least, fill);
    most = std::max(most, fill);
  }
};

struct SoakResult {
  Glitches glitches;
  FillRange writerFill, readerFill;  // sampled next to, not inside, the engine's own look
  double setpoint = 0, smoothedFill = 0, steering = 0;
  unsigned silentAfterWarmup = 0;
};

// 48 kHz in, 44.1 kHz out, 256-frame buffers on both devices; the output
// device's clock runs ppm fast (or slow, when negative).
SoakResult soak(double seconds, double ppm) {
  constexpr double inRate = 48000, outRate = 44100;
  constexpr unsigned buffer = 256;
  constexpr unsigned ringFrames = 620;  // what the controller asks for here
  constexpr double settled = 20;        // warm-up, then the steering settles
  State s(scrambler_create(inRate));
  const ScramblerParams p = bypassParams();
  scrambler_set_params(s.get(), &p);
  scrambler_enable_output(s.get(), 0, ringFrames, outRate);

  SimulatedClocks clocks;
  SoakResult result;
  const double outClock = outRate * (1 + ppm * 1e-6);
  const long captures = long(seconds * inRate / buffer);
  const long renders = long(seconds * outClock / buffer);

  std::thread input([&] {
    BufferList in({1}, buffer);
    double phase = 0;
    JitteredClock clock(inRate, buffer, 1);
    for (long k = 0; k < captures; ++k) {
      const double t = clock.nominal(k);
      clocks.waitForTurn(0, clock.runsAt(k));
      for (float& x : in.samples(0)) {
        x = 0.3f * float(std::sin(phase));
        phase = std::fmod(phase + 2 * std::numbers::pi * 440 / inRate, 2 * std::numbers::pi);
      }
      if (t >= settled) result.writerFill.add(scrambler::outputFill(s.get(), 0));
      scrambler_capture_input(s.get(), in.list());
    }
    clocks.finish(0);
  });
  std::thread output([&] {
    BufferList out({1}, buffer);
    unsigned silentAtSettle = 0;
    JitteredClock clock(outClock, buffer, 2);
    for (long j = 0; j < renders; ++j) {
      const double t = clock.nominal(j);
      clocks.waitForTurn(1, clock.runsAt(j));
      if (t >= settled) {
        if (silentAtSettle == 0) scrambler_output_glitches(s.get(), 0, nullptr, nullptr, nullptr, &silentAtSettle);
        result.readerFill.add(scrambler::outputFill(s.get(), 0));
      }
      scrambler_render_output(s.get(), 0, out.list());
    }
    clocks.finish(1);
    unsigned silent = 0;
    scrambler_output_glitches(s.get(), 0, nullptr, nullptr, nullptr, &silent);
    result.silentAfterWarmup = silent - silentAtSettle;
  });
  input.join();
  output.join();
  result.glitches = glitches(s.get());
  const scrambler::OutputResampler* resampler = scrambler::outputResampler(s.get(), 0);
  result.setpoint = resampler->setpoint();
  result.smoothedFill = resampler->smoothedFill();
  result.steering = resampler->ratio() / resampler->nominalRatio() - 1;
  return result;
}

void expectSteadyRing(double ppm) {
  const SoakResult r = soak(600, ppm);  // ten minutes of audio
  EXPECT_EQ(r.glitches.overruns, 0u);
  EXPECT_EQ(r.glitches.dropped, 0u);
  EXPECT_EQ(r.glitches.underruns, 0u);
  EXPECT_EQ(r.silentAfterWarmup, 0u);
  EXPECT_GE(r.setpoint, 620.0);
  // The engine's own measure of the fill sits on the setpoint, and the ratio
  // has taken up the clock offset.
  EXPECT_NEAR(r.smoothedFill, r.setpoint, 10);
  EXPECT_NEAR(r.steering, -ppm * 1e-6, 50e-6);
  // What the threads see swings by a buffer of each device and the jitter.
  EXPECT_GT(r.writerFill.least, r.setpoint - 2 * 256);
  EXPECT_LT(r.writerFill.most, r.setpoint + 2 * 256);
  EXPECT_GE(r.readerFill.least, 256u + 64u);  // a whole buffer to spare, and more
  std::printf(
      "soak %+.0f ppm: setpoint %.0f, steering %+.0f ppm; fill seen by the writer %u..%u, by the reader %u..%u\n", ppm,
      r.setpoint, r.steering * 1e6, r.writerFill.least, r.writerFill.most, r.readerFill.least, r.readerFill.most);
}

}  // namespace

// After the warm-up the ring never runs dry or over and stays near the level
// it learnt, whichever way the output clock is off.
TEST(EngineSoak, OutputClock200ppmFast) { expectSteadyRing(200); }
TEST(EngineSoak, OutputClock200ppmSlow) { expectSteadyRing(-200); }

// Every function the IO threads and the neural worker call, in both voice
// modes, with both outputs resampling.
TEST(EngineRealtime, IoPathsNeverAllocate) {
  SKIP_WITHOUT_ALLOCATION_COUNTER();
  State s(scrambler_create(48000));
  ASSERT_TRUE(s);
  scrambler_enable_output(s.get(), 0, 620, 44100);
  scrambler_enable_output(s.get(), 1, 620, 96000);
  BufferList in({2}, 512), out({2, 1}, 512);
  for (size_t i = 0; i < in.samples(0).size(); ++i) in.samples(0)[i] = 0.3f * float(std::sin(0.05 * double(i)));
  std::vector<float> worker(4096), sixteen = sine(200, 16000, 1600, 0.3f);
  float bands[SCRAMBLER_DISPLAY_BANDS], peak, pitch;
  unsigned count;

  for (int neural : {0, 1}) {
    scrambler_set_neural(s.get(), neural, 4800);
    const ScramblerParams p{};
    scrambler_set_params(s.get(), &p);
    alloc_count::Scope scope;
    for (int call = 0; call < 400; ++call) {
      scrambler_capture_input(s.get(), in.list());
      scrambler_render_output(s.get(), 0, out.list());
      scrambler_render_output(s.get(), 1, out.list());
      scrambler_render_output(s.get(), 2, out.list());
      const unsigned got =
          scrambler_neural_read_input(s.get(), worker.data(), scrambler_neural_input_available(s.get()));
      scrambler_neural_write_output(s.get(), worker.data(), call % 7 == 0 ? got / 2 : got);  // some underruns too
      scrambler_neural_analyze(s.get(), sixteen.data(), sixteen.data(), int(sixteen.size()));
      scrambler_neural_output_queued(s.get());
      scrambler_neural_underrun_frames(s.get());
      scrambler_get_meters(s.get(), &peak, &peak, &pitch, &pitch);
      scrambler_get_spectrum(s.get(), bands);
      scrambler_output_glitches(s.get(), 0, &count, &count, &count, &count);
    }
    scrambler_fade_out(s.get());
    scrambler_capture_input(s.get(), in.list());
    scrambler_output_faded(s.get());
    EXPECT_EQ(scope.allocations(), 0u) << (neural ? "neural" : "efficient");
  }
}

// The worker on its own thread against the capture path: TSan checks the
// exchange rings' ordering; every delivered frame comes out in order.
TEST(EngineRealtime, NeuralWorkerExchangeKeepsEveryFrameInOrder) {
  State s = transparentEngine(64);
  const ScramblerParams disguise{};
  scrambler_set_params(s.get(), &disguise);
  scrambler_set_neural(s.get(), 1, 0);
  constexpr long kFrames = 48000 * 5;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    std::vector<float> block(1024);
    while (!stop.load(std::memory_order_relaxed)) {
      const unsigned n = scrambler_neural_read_input(s.get(), block.data(), 1024);
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      scrambler_neural_write_output(s.get(), block.data(), n);
    }
  });
  // A ramp of exactly representable values: any lost or reordered frame shows.
  auto ramp = [](long i) { return float(i % 4096) / 4096 + 0.1f; };
  std::vector<float> chunk(256), played;
  for (long sent = 0; sent < kFrames; sent += 256) {
    for (int i = 0; i < 256; ++i) chunk[size_t(i)] = ramp(sent + i);
    capture(s.get(), chunk);
    const std::vector<float> part = render(s.get(), 256);
    played.insert(played.end(), part.begin(), part.end());
    // Like a worker that keeps up: this chunk is converted before the next capture.
    while (scrambler_neural_output_queued(s.get()) < 256) std::this_thread::yield();
  }
  stop = true;
  worker.join();
  // Only the first chunk, captured before the worker had anything, is concealed.
  EXPECT_EQ(scrambler_neural_underrun_frames(s.get()), 256u);
  for (size_t i = 256 + 960; i < played.size(); ++i) ASSERT_EQ(played[i], ramp(long(i) - 256)) << i;
}
