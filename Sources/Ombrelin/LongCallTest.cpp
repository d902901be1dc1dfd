/*
 * Drives one engine chain from two paced threads while the calling thread watches it. The capture
 * thread feeds the looped recording and decides when the call is over: it sets the shared stop
 * flag, which ends the render thread, then releases a semaphore, which ends the once-a-minute
 * health loop. The render thread drains the output at its own rate and keeps two stretches of it,
 * which are read and written to disk once both threads are joined.
 */
#include "LongCallTest.h"

#include "CoreAudio/HostTime.h"
#include "DiagnosticTask.h"
#include "NeuralVoice.h"
#include "scrambler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <semaphore>
#include <thread>
#include <unistd.h>

namespace LongCallTest {

namespace {

constexpr unsigned kBlock = 256;
std::atomic<double> secondsPerMinute{60};

// Block k of a thread paced on host-time deadlines is due k periods after its start.
uint64_t deadline(uint64_t start, uint64_t block, double periodNs) {
  // Counting from the start keeps rounding from adding up: at 5,333,333.3 ns a block, block 2 is
  // due after 10,666,666 ns and block 300 after 1.6 s.
  return start + uint64_t(double(block) * periodNs);
}

// Sleeps until `due` in short slices, so that a stop is seen at once.
void waitUntilOrStop(uint64_t due, const std::atomic<bool>& stop) {
  constexpr uint64_t kSliceNs = 20'000'000;
  for (uint64_t now = mach_absolute_time(); now < due && !stop.load(std::memory_order_relaxed);
       now = mach_absolute_time())
    mach_wait_until(std::min(due, now + kSliceNs));
}

void capture(ScramblerState* dsp, const std::vector<float>& loop, double totalFrames, Shared& shared,
             std::binary_semaphore& done) {
  const double periodNs = kBlock / kRate * 1e9;
  std::vector<float> block(kBlock);
  const uint64_t start = mach_absolute_time();
  size_t index = 0;
  uint64_t fed = 0;
  // The frames fed end the call, not a clock. They go in whole blocks, so the total is rounded up;
  // a 60 s minute is 2,880,000 frames, exactly 11,250 blocks.
  for (uint64_t n = 1; double(fed) < totalFrames && !shared.stop.load(std::memory_order_relaxed); ++n) {
    mach_wait_until(deadline(start, n, periodNs));
    for (float& sample : block) {
      sample = loop[index];
      // The wrap can fall inside a block. The loop must not be empty, which run ensures.
      if (++index == loop.size()) index = 0;
    }
    AudioBufferList in{1, {{1, kBlock * 4, block.data()}}};
    scrambler_capture_input(dsp, &in);
    fed += kBlock;
  }
  // Stop comes before the semaphore: run joins the render thread once it wakes, and that thread
  // leaves its loop only on stop.
  shared.stop.store(true, std::memory_order_release);
  done.release();
}

void render(ScramblerState* dsp, double ppm, Window early, Window late, Shared& shared) {
  // A fast clock shortens the period: at +150 ppm a block lasts 5.3325 ms, and the output asks for
  // 432 frames a minute more than capture feeds.
  const double periodNs = kBlock / (kRate * (1 + ppm * 1e-6)) * 1e9;
  std::vector<float> block(kBlock);
  const uint64_t start = mach_absolute_time();
  int64_t position = 0;
  for (uint64_t n = 1; !shared.stop.load(std::memory_order_acquire); ++n) {
    waitUntilOrStop(deadline(start, n, periodNs), shared.stop);
    // The wait also returns early on a stop; without this second look a block would be rendered
    // ahead of its deadline.
    if (shared.stop.load(std::memory_order_acquire)) break;
    AudioBufferList out{1, {{1, kBlock * 4, block.data()}}};
    scrambler_render_output(dsp, 0, &out);
    // Both stretches have their whole length reserved, so appending never allocates.
    if (early.contains(position)) shared.early.insert(shared.early.end(), block.begin(), block.end());
    // A block is kept whole when its first frame is in the window, so a window from 1000 begins at
    // 1024. In a short call the windows can overlap, and a block then goes to both.
    if (late.contains(position)) shared.late.insert(shared.late.end(), block.begin(), block.end());
    position += kBlock;
  }
}

// The resident size is the second number in statm, in pages. If the file cannot be read, the
// result is 0.
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void printHealth(int minute, const NeuralVoice& voice, ScramblerState* dsp, uint64_t& cursor, uint64_t& lateBefore) {
  std::vector<double> times = voice.statistics().since(cursor);
  std::sort(times.begin(), times.end());
  const double max = times.empty() ? std::numeric_limits<double>::quiet_NaN() : times.back();
  // Read after the timings, so a call that ends in between can count as late here while its time
  // shows on the next line.
  const uint64_t lateNow = voice.statistics().lateChunks();
  unsigned overruns = 0, dropped = 0, underruns = 0, silent = 0;
  scrambler_output_glitches(dsp, 0, &overruns, &dropped, &underruns, &silent);
  std::printf("min %3d: inference p50 %4.1f p99 %4.1f max %5.1f ms, late %d | model gaps %5.0f ms | output skips %d "
              "(%.0f ms dropped), starves %d (%.0f ms silent) | memory %.0f MB\n",
              minute, NeuralSelfTest::pct(times, 0.5), NeuralSelfTest::pct(times, 0.99), max,
              int(lateNow - lateBefore), scrambler_neural_underrun_frames(dsp) * 1000.0 / kRate, int(overruns),
              dropped * 1000.0 / kRate, int(underruns), silent * 1000.0 / kRate, residentMegabytes());
  lateBefore = lateNow;
}

}  // namespace

// A 20 s loop is 960,000 frames, giving start 1,920,000 and length 1,056,000.
Window earlyWindow(int64_t loopFrames) { return {2 * loopFrames, loopFrames + int64_t(2 * kRate)}; }

Window lateWindow(int64_t loopFrames, double totalFrames) {
  const auto loops = int64_t(std::floor(totalFrames / double(loopFrames)));
  return {(loops - 1) * loopFrames, earlyWindow(loopFrames).length};
}

void setSecondsPerMinuteForTesting(double seconds) { secondsPerMinute = seconds; }

void run(double minutes, double ppm, const QString& input) {
  // Outside it the render period is absurd, or negative (never due).
  if (!(std::abs(ppm) <= kMaxClockPpm)) {
    // The negated test brings a NaN offset here too.
    char why[96];
    std::snprintf(why, sizeof why, "the output clock offset %g ppm is outside ±%g ppm", ppm, kMaxClockPpm);
    throw NeuralError(why);
  }
  const std::unique_ptr<NeuralVoice> voice = NeuralVoice::load(NeuralVoice::Processor::cpu);
  voice->setVoice(0, 1, 1);

  const std::vector<float> loop = NeuralSelfTest::readMono(input, kRate);
  // The windows and the loop's wrap are counted in loop lengths.
  if (loop.empty()) throw NeuralError("the input \"" + input.toStdString() + "\" holds no audio to loop");
  const auto loopFrames = int64_t(loop.size());
  const double minute = secondsPerMinute.load();
  const double totalFrames = minutes * minute * kRate;
  const Window early = earlyWindow(loopFrames);
  const Window late = lateWindow(loopFrames, totalFrames);

  DiagnosticTask::NeuralChain chain(*voice, kRate, 1152, kRate, voice->startSilenceFrames(kRate, kBlock));

  std::printf("long call: %.0f min, output clock %+.0f ppm, input %s (%.0f s loop)\n", minutes, ppm,
              input.toLocal8Bit().constData(), double(loopFrames) / kRate);

  Shared shared;
  // Whole blocks can overshoot a window by up to 255 frames: 1,000 frames from 0 take four blocks,
  // or 1,024 frames.
  shared.early.reserve(size_t(early.length) + kBlock);
  shared.late.reserve(size_t(late.length) + kBlock);
  std::binary_semaphore done{0};
  std::thread captureThread(capture, chain.dsp(), std::cref(loop), totalFrames, std::ref(shared), std::ref(done));
  std::thread renderThread(render, chain.dsp(), ppm, early, late, std::ref(shared));

  uint64_t cursor = 0;
  uint64_t lateBefore = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto minuteLength = std::chrono::duration<double>(minute);
  for (int m = 1;; ++m) {
    // Multiplied out from the start, so time spent printing does not push later lines back.
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(m * minuteLength);
    if (done.try_acquire_until(due)) break;
    printHealth(m, *voice, chain.dsp(), cursor, lateBefore);
  }
  // Joining makes the stretches readable here without a lock, and ends both threads' use of the
  // chain before it is ended.
  captureThread.join();
  renderThread.join();

  chain.end();
  write(shared.early, kRate, NeuralSelfTest::replacingExtension(input, QStringLiteral("long-early.wav")));
  write(shared.late, kRate, NeuralSelfTest::replacingExtension(input, QStringLiteral("long-late.wav")));
  std::printf("wrote long-early/long-late next to the input\n");
}

bool runIfRequested() {
  const std::optional<double> minutes = DiagnosticTask::number(std::getenv("OMBRELIN_LONGTEST"));
  if (!minutes) return false;
  const std::optional<double> ppm = DiagnosticTask::number(std::getenv("OMBRELIN_LONGTEST_PPM"));
  const char* in = std::getenv("OMBRELIN_LONGTEST_IN");
  const QString input = in ? QString::fromLocal8Bit(in) : QStringLiteral("tests/audio/arctic-20s.wav");
  // Line buffering shows each health line as it is printed, even into a pipe or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Everything is captured by value, so the task holds no reference to this function's locals.
  DiagnosticTask::startReportingFailures("long test failed:", [minutes = *minutes, ppm = ppm.value_or(150), input] {
    run(minutes, ppm, input);
  });
  return true;
}

}  // namespace LongCallTest
