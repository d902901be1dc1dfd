#pragma once
// The Efficient voice: a phase-vocoder pitch and formant changer with
// envelope scrambling, run by the capture path on the input IO thread.
// Everything is allocated by the constructor; process() never allocates.
#include <memory>

#include "engine_shared.h"

namespace scrambler {

class EfficientVoice {
 public:
  // rate in Hz; fftSize is the frame's N (a power of two, hop N/8).
  EfficientVoice(double rate, int fftSize);
  ~EfficientVoice();
  EfficientVoice(const EfficientVoice&) = delete;
  EfficientVoice& operator=(const EfficientVoice&) = delete;

  // N for a sample rate: 256 doubled while 0.04 * rate > N, so a frame
  // spans at least 40 ms (2048 at 44.1 and 48 kHz).
  static int fftSizeForRate(double rate);

  // False when the configuration is unusable (fftSize not a power of two
  // from 64 up, rate outside 1 kHz..1 MHz) or a buffer or FFT plan could not
  // be made; process() then passes the input through unchanged.
  bool valid() const;

  int fftSize() const;
  int hop() const;

  // Turns count (<= 256) conditioned samples into the same number of output
  // samples; in and out may be the same buffer. Reads the voice once per
  // phase-vocoder frame (one per hop of input); fills the pitch meters and
  // display bands. The output lags the input by one whole frame, fftSize
  // samples, and starts with a hop of silence. With bypass set the input is
  // copied and the bands decay by 0.9 per call; nothing else moves. A voice
  // value that is not a number reads as 0, and every value is held within
  // ±24, far beyond what the controls set.
  void process(const float* in, float* out, int count, const AtomicParams& params, Meters& meters);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scrambler
