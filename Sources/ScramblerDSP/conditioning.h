#pragma once
// Input conditioning: the second-order filter section, the speech-level
// leveller and the soft limiter. Everything here runs on the thread that owns
// the samples (the input IO thread, or an offline caller) and never allocates.
#include <atomic>
#include <cmath>

namespace scrambler {

// Transposed direct form II section; a zeroed section outputs silence.
struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float z1 = 0, z2 = 0;

  float process(float x) {
    float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void clearState() { z1 = z2 = 0; }
  // Audio-cookbook low-pass or high-pass; clears the state.
  void design(bool highPass, double frequency, double q, double rate);
};

// The conditioner's 100 Hz rumble filter: bilinear transform with pre-warping.
// A rate that is not a positive finite number gets a pass-through section.
Biquad rumbleHighPass(double rate);

struct LevellerSettings {
  float floorDb, levelDb, targetDb, minGainDb, maxGainDb, averageEnergy;
};
constexpr LevellerSettings kInputLeveller{-60, -22, -22, -6, 20, 0.0063095734f};          // 10^-2.2
constexpr LevellerSettings kNeuralOutputLeveller{-60, -21, -21, -20, 10, 0.0079432823f};  // 10^-2.1

// Slow automatic gain that follows the speech level over 10 ms blocks. Gain
// and level are read by the main thread, so they are single atomic words.
class Leveller {
 public:
  void reset(const LevellerSettings& settings, double rate);
  void process(float* samples, int count);

  float gain() const { return gain_.load(std::memory_order_relaxed); }
  float levelDb() const { return level_.load(std::memory_order_relaxed); }
  int speechBlocks() const { return speechBlocks_; }

 private:
  float floor_ = 0;
  std::atomic<float> level_{0};
  std::atomic<float> gain_{1};
  float energySum_ = 0;
  float target_ = 0, minGain_ = 0, maxGain_ = 0;
  float peak_ = 0;
  float averageEnergy_ = 0;
  int blockPosition_ = 0;
  int blockLength_ = 1;
  int speechBlocks_ = 0;
  double rate_ = 0;
};

// Passes magnitudes up to knee and bends those above smoothly toward knee + width.
inline float softKnee(float x, float knee, float width) {
  const float a = std::fabs(x);
  if (a <= knee) return x;
  return std::copysign(knee + width * std::tanh((a - knee) / width), x);
}

// Peaks above 0.8 bend smoothly toward 1 (full scale lands near 0.952).
inline float softLimit(float x) { return softKnee(x, 0.8f, 0.2f); }

// High-pass, input leveller and soft limiter, in that order, in place.
struct Conditioner {
  Biquad highPass;
  Leveller leveller;

  void reset(double rate);
  void process(float* samples, int count);
};

}  // namespace scrambler
