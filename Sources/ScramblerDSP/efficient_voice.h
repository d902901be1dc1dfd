#pragma once
// The Efficient voice: a phase-vocoder pitch and formant changer with
// envelope scrambling, run by the capture path on the input IO thread.
// Everything is allocated by the constructor; process() never allocates.
#include "engine_shared.h"

namespace scrambler {

class EfficientVoice {
 public:
  // rate in Hz; fftSize is the frame's N (a power of two, hop N/8).
  EfficientVoice(double rate, int fftSize);
  ~EfficientVoice();
  EfficientVoice(const EfficientVoice&) = delete;
  EfficientVoice& operator=(const EfficientVoice&) = delete;

  // False when a buffer or FFT plan could not be made.
  bool valid() const;

  // Turns count (<= 256) conditioned samples into the same number of output
  // samples; in and out may be the same buffer. Reads the voice once per
  // phase-vocoder frame; fills the pitch meters and display bands.
  void process(const float* in, float* out, int count, const AtomicParams& params, Meters& meters);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace scrambler
