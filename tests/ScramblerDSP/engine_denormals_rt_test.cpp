// The engine's IO and worker entry points run with flush-to-zero whatever
// the host's floating-point mode, and hand the host its own mode back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Realtime/FloatingPointMode.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// The control part of the mode: on x86 the low six bits of MXCSR are sticky
// exception flags that any arithmetic may raise, not a mode a host chooses.
uint64_t controlMode() {
#if defined(__x86_64__) || defined(__i386__)
  return uint64_t(realtime::floatingPointMode()) & ~uint64_t{0x3F};
#else
  return uint64_t(realtime::floatingPointMode());
#endif
}

// Sets the calling thread's flush-to-zero on or off for one scope.
class CallerMode {
 public:
  explicit CallerMode(bool flush) : saved_(realtime::floatingPointMode()) {
    realtime::setFloatingPointMode(flush ? saved_ | realtime::kFlushDenormalBits
                                         : saved_ & ~realtime::kFlushDenormalBits);
  }
  ~CallerMode() { realtime::setFloatingPointMode(saved_); }

 private:
  decltype(realtime::floatingPointMode()) saved_;
};

}  // namespace

TEST(EngineDenormals, EveryIoAndWorkerCallGivesTheCallerItsModeBack) {
  State s(scrambler_create(48000));
  ASSERT_TRUE(s);
  scrambler_enable_output(s.get(), 0, 620, 44100);
  scrambler_enable_output(s.get(), 1, 620, 48000);
  BufferList in = BufferList::mono(sine(220, 48000, 512, 0.3f)), out({2}, 512);
  std::vector<float> worker(4096);
  const std::vector<float> sixteen = sine(200, 16000, 1600, 0.3f);
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"capture_input", [&] { scrambler_capture_input(s.get(), in.list()); }},
      {"render_output 0", [&] { scrambler_render_output(s.get(), 0, out.list()); }},
      {"render_output 1", [&] { scrambler_render_output(s.get(), 1, out.list()); }},
      {"render_output 2 (unknown)", [&] { scrambler_render_output(s.get(), 2, out.list()); }},
      {"neural_input_available", [&] { scrambler_neural_input_available(s.get()); }},
      {"neural_read_input", [&] { scrambler_neural_read_input(s.get(), worker.data(), 4096); }},
      {"neural_write_output", [&] { scrambler_neural_write_output(s.get(), worker.data(), 512); }},
      {"neural_analyze",
       [&] { scrambler_neural_analyze(s.get(), sixteen.data(), sixteen.data(), int(sixteen.size())); }},
  };
  for (bool callerFlushes : {false, true}) {
    for (int neural : {0, 1}) {
      scrambler_set_neural(s.get(), neural, 0);
      const CallerMode mode(callerFlushes);
      for (int round = 0; round < 20; ++round) {
        for (const auto& c : calls) {
          const uint64_t before = controlMode();
          c.call();
          ASSERT_EQ(controlMode(), before) << c.name << (callerFlushes ? ", caller flushes" : ", caller does not flush")
                                           << (neural ? ", neural" : ", efficient");
        }
      }
    }
  }
}

// A subnormal input sample meets the output gain's multiplication, which
// treats it as zero only when denormals-are-zero is set inside the call.
TEST(EngineDenormals, SubnormalSamplesAreFlushedInsideTheCapturePath) {
  if (realtime::kFlushDenormalBits == 0) GTEST_SKIP() << "no flush-to-zero on this processor";
  const CallerMode mode(false);
  State s = transparentEngine();
  capture(s.get(), constant(2048, 0.25f));  // opens the gain fully
  render(s.get(), 2048);
  const float subnormal = 1e-40f;
  volatile float one = 1.0f;
  ASSERT_EQ(subnormal * one, subnormal);  // the caller really keeps subnormals
  capture(s.get(), constant(256, subnormal));
  for (float y : render(s.get(), 256)) ASSERT_EQ(y, 0.0f);
}
