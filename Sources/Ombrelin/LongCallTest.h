#pragma once
// The long-call test: a recording looped into the engine at exactly 48 kHz
// for a number of minutes while a second thread drains output 0 on a clock a
// few parts per million fast, as a real output device's clock runs; the
// Natural voice converts on its worker throughout. Once a minute it prints
// the chain's health; at the end it writes an early and a late stretch of the
// output beside the input for listening.
#include "NeuralSelfTest.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace LongCallTest {

inline constexpr double kRate = 48000;
// The output clock's offsets the test accepts, in parts per million: real
// clocks are within a few hundred; beyond this the pacing means nothing.
inline constexpr double kMaxClockPpm = 10000;

// Main thread, at start-up. Reads "OMBRELIN_LONGTEST" (minutes),
// "OMBRELIN_LONGTEST_PPM" (default 150) and "OMBRELIN_LONGTEST_IN" (default
// "tests/audio/arctic-20s.wav"). When the minutes parse, starts the test's
// task, which ends the process with status 0, and returns true; otherwise
// starts nothing and returns false.
bool runIfRequested();

// The whole test on the calling thread; returns when the stretches are
// written, throws on failure (an offset beyond ±kMaxClockPpm among them).
void run(double minutes, double ppm, const QString& input);

inline void write(std::span<const float> samples, double rate, const QString& path) {
  NeuralSelfTest::writeMono(samples, rate, path);
}

// The output stretches kept for listening, in output frames: the early one
// two loops in, for a loop and two seconds; the late one the same length,
// from the start of the last whole loop but one.
struct Window {
  int64_t start = 0;
  int64_t length = 0;
  bool contains(int64_t frame) const { return frame >= start && frame < start + length; }
};
Window earlyWindow(int64_t loopFrames);
Window lateWindow(int64_t loopFrames, double totalFrames);

// Filled by the render thread alone and read once both threads have ended;
// `stop` is set by the capture thread when the call is over.
class Shared {
 public:
  std::vector<float> early;
  std::vector<float> late;
  std::atomic<bool> stop{false};
};

// A minute of wall clock, for the health lines and the call's length; tests
// shorten it to run several minutes quickly.
void setSecondsPerMinuteForTesting(double seconds);

}  // namespace LongCallTest
