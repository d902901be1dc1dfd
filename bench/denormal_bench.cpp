// What one 256-frame IO cycle of the engine costs on the silence that
// follows a tone, where the decaying tails of the filters, the leveller, the
// resampler and the overlap-add would run on subnormal numbers: once with the
// calling thread's own flush-to-zero off, once with it on, side by side.
// Efficient voice, default voice, 48 kHz in and out. Prints figures; decides
// nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "Realtime/FloatingPointMode.h"
#include "ThreadClock.h"
#include "scrambler.h"

namespace {

constexpr double kRate = 48000;
constexpr unsigned kBlock = 256;
constexpr double kToneSeconds = 3;
constexpr double kSilenceSeconds = 2;

// A fresh engine hears a few seconds of a voiced tone, then silence; returns
// the CPU of one capture and render call on that silence, in seconds.
double silenceAfterToneCall(bool callerFlushes) {
  const ScramblerParams defaultVoice{4, 3.1f, 0.7f * 0.15f, 0.8f, -0.6f, 0.4f, 0, 0.45f, 0.7f, 0};
  ScramblerState* engine = scrambler_create(kRate);
  scrambler_set_params(engine, &defaultVoice);
  scrambler_enable_output(engine, 0, 512, kRate);
  std::vector<float> chunk(kBlock), rendered(kBlock);
  AudioBufferList in{1, {{1, kBlock * 4, chunk.data()}}};
  AudioBufferList out{1, {{1, kBlock * 4, rendered.data()}}};

  // The caller's mode stays as chosen for the whole run, tone included.
  const auto callerMode = realtime::floatingPointMode();
  realtime::setFloatingPointMode(callerFlushes ? callerMode | realtime::kFlushDenormalBits
                                               : callerMode & ~realtime::kFlushDenormalBits);
  double phase = 0;
  for (long k = 0; k < long(kToneSeconds * kRate / kBlock); ++k) {
    for (float& x : chunk) {
      x = float(0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase));
      phase = std::fmod(phase + 2 * std::numbers::pi * 180 / kRate, 2 * std::numbers::pi);
    }
    scrambler_capture_input(engine, &in);
    scrambler_render_output(engine, 0, &out);
  }
  std::fill(chunk.begin(), chunk.end(), 0.0f);
  const long calls = long(kSilenceSeconds * kRate / kBlock);
  const double start = threadSeconds();
  for (long k = 0; k < calls; ++k) {
    scrambler_capture_input(engine, &in);
    scrambler_render_output(engine, 0, &out);
  }
  const double perCall = (threadSeconds() - start) / double(calls);
  realtime::setFloatingPointMode(callerMode);
  scrambler_destroy(engine);
  return perCall;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  silenceAfterToneCall(false);  // warm-up
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < runs; ++round)
    for (int flushes = 0; flushes < 2; ++flushes)
      best[flushes] = std::min(best[flushes], silenceAfterToneCall(flushes != 0));
  std::printf("Efficient voice, 48 kHz, %u-frame capture + render calls on %.0f s of silence after %.0f s of tone,\n"
              "best of %d runs\n",
              kBlock, kSilenceSeconds, kToneSeconds, runs);
  std::printf("%-28s %-28s\n", "caller's flush-to-zero off", "caller's flush-to-zero on");
  std::printf("%20.1f us/call %20.1f us/call\n", best[0] * 1e6, best[1] * 1e6);
  return 0;
}
