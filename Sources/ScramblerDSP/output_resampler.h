#pragma once
// Per-output conversion from the engine's rate to an output's rate: a
// windowed-sinc polyphase resampler whose ratio is steered, within ±0.2 %, by
// how full the output's ring is, and the bandwidth extension that fills the
// octave above 8 kHz for the neural voice. Buffers are made by setup() on the
// main thread; everything else runs on the input IO thread without allocating.
#include <cstdint>
#include <memory>

#include "conditioning.h"

namespace scrambler {

class OutputResampler {
 public:
  static constexpr int kPhases = 256;
  static constexpr int kMaxTapsPerSide = 96;
  static constexpr int kHistoryCapacity = 8192;
  static constexpr int kMaxChunk = 256;
  static constexpr double kMaxSteering = 0.002;

  // Off (samples pass unresampled) when either rate is not positive, or when
  // the buffers cannot be made. Returns whether the resampler is on.
  bool setup(double inputRate, double outputRate);
  bool on() const { return on_; }

  // Steers the ratio from the ring's fill, once per chunk of count input
  // frames and before process(). fill is write index - read index.
  void steer(uint32_t fill, uint32_t targetFill, int count);

  // Converts count (<= kMaxChunk) input samples; returns how many output
  // samples were written to output(), never more than outputCapacity().
  int process(const float* input, int count);
  float* output() { return chunk_.get(); }
  int outputCapacity() const { return chunkCapacity_; }

  int tapsPerSide() const { return taps_; }
  double ratio() const { return ratio_; }
  double nominalRatio() const { return nominal_; }
  double setpoint() const { return setpoint_; }
  double smoothedFill() const { return smoothedFill_; }
  bool warmingUp() const { return warmupLeft_ > 0; }

 private:
  bool on_ = false;
  double ratio_ = 1, nominal_ = 1;
  double smoothedFill_ = -1, setpoint_ = 0, integral_ = 0;
  double inputRate_ = 0, outputRate_ = 0;
  int64_t warmupLeft_ = 0;
  double position_ = 0;
  int taps_ = 0;
  int historyCount_ = 0;
  int chunkCapacity_ = 0;
  std::unique_ptr<float[]> history_;
  std::unique_ptr<float[]> table_;  // [phase 0..kPhases][tap 0..2T-1]
  std::unique_ptr<float[]> chunk_;
};

// Rebuilds the 8-9 kHz octave from the 4-7.8 kHz band by rectification,
// matched in level to the 6-7.8 kHz band. Only at output rates of 24 kHz up.
class BandwidthExtension {
 public:
  void setup(double outputRate);
  bool on() const { return on_; }
  void process(float* samples, int count);

 private:
  bool on_ = false;
  Biquad band_[4], generated_[4], reference_[4];
  float referenceEnvelope_ = 0, generatedEnvelope_ = 0;
  float envelopeCoefficient_ = 0;
  float mix_ = 0;
};

// The last stage before an output ring: above 0.7 the signal bends toward 0.89.
inline float outputSoftClip(float y) { return softKnee(y, 0.7f, 0.19f); }

}  // namespace scrambler
