/*
 * Converts chunks of audio to another sample rate by sliding an interpolated filter table over a
 * short history, then optionally adds high-frequency content to the result. For the resampler,
 * setup() builds the table and buffers, steer() nudges the ratio from the ring's fill, and
 * process() reads that ratio and leaves its samples in chunk_. Read position, history and filter
 * states carry over between calls, so chunks must arrive in order, and neither setup() may overlap
 * other calls on the same object.
 */
#include "output_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

namespace scrambler {

bool OutputResampler::setup(double inputRate, double outputRate) {
  *this = OutputResampler();
  // Written as negated comparisons so that a NaN rate is refused too.
  if (!(inputRate > 0) || !(outputRate > 0)) return false;
  // A fraction of the input's Nyquist frequency, lowered when downsampling to prevent aliasing. A
  // lower cutoff needs a longer filter: 48 to 16 kHz gives 0.317 and 26 taps per side, equal rates
  // give 0.95 and 9.
  const double cutoff = 0.95 * std::min(outputRate / inputRate, 1.0);
  taps_ = int(std::min(std::ceil(8 / cutoff), double(kMaxTapsPerSide)));
  nominal_ = ratio_ = inputRate / outputRate;
  inputRate_ = inputRate;
  outputRate_ = outputRate;
  warmupLeft_ = int64_t(3 * inputRate);

  // One chunk yields at most ceil(kMaxChunk / slowest ratio) samples (the
  // read position never trails the history end by more than one chunk);
  // sized from the slowest steered ratio, not the nominal one.
  const double most = std::ceil(kMaxChunk / (nominal_ * (1 - kMaxSteering))) + 2;
  if (!(most < double(1 << 26))) return false;  // an output rate no device has
  chunkCapacity_ = int(most);

  const int width = 2 * taps_;
  history_.reset(new (std::nothrow) float[kHistoryCapacity]());
  table_.reset(new (std::nothrow) float[size_t(width) * (kPhases + 1)]);
  chunk_.reset(new (std::nothrow) float[size_t(chunkCapacity_)]());
  if (!history_ || !table_ || !chunk_) {
    *this = OutputResampler();
    return false;
  }
  // The extra row, kPhases, gives the last phase an upper neighbour to interpolate toward without
  // wrapping.
  for (int j = 0; j <= kPhases; ++j) {
    for (int i = 0; i < width; ++i) {
      const double x = (i - taps_ + 1) - double(j) / kPhases;
      const double cx = cutoff * x;
      const double sinc = std::fabs(cx) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * cx) / (std::numbers::pi * cx);
      double window = 0;
      const double edge = x / (taps_ + 1);
      if (std::fabs(edge) < 1) {  // four-term Blackman-Harris over ±(T + 1)
        const double u = std::numbers::pi * (edge + 1);
        window = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
      }
      table_[size_t(j) * width + i] = float(sinc * cutoff * window);
    }
  }
  historyCount_ = taps_;  // starts with T zeros
  // The first output needs T real samples after the position, so nothing is produced until T
  // inputs have arrived.
  position_ = taps_ - 1;
  on_ = true;
  return true;
}

void OutputResampler::steer(uint32_t fill, uint32_t targetFill, int count) {
  if (!on_ || fill > 32768) return;  // a reset is under way
  // A negative value means no fill has been seen yet; warm-up does not start counting until the
  // ring first holds something.
  if (smoothedFill_ < 0) {
    if (fill == 0) return;
    smoothedFill_ = fill;
  }
  if (warmupLeft_ > 0) {
    // Learn the ring's natural level at the nominal ratio.
    smoothedFill_ += 0.02 * (fill - smoothedFill_);
    warmupLeft_ -= count;
    if (warmupLeft_ <= 0) setpoint_ = std::max(smoothedFill_, double(targetFill));
    return;
  }
  smoothedFill_ += 0.002 * (fill - smoothedFill_);
  // The error in seconds of output audio. At 48 kHz, 48 samples over the setpoint is 1 ms, so the
  // proportional term raises the ratio by 0.03 %. The integral absorbs a lasting clock difference,
  // and its clamp stops it winding up beyond what the ratio may use.
  const double excessSeconds = (smoothedFill_ - setpoint_) / outputRate_;
  integral_ = std::clamp(integral_ + excessSeconds * 0.03 * (count / inputRate_), -kMaxSteering, kMaxSteering);
  const double adjustment = std::clamp(0.3 * excessSeconds + integral_, -kMaxSteering, kMaxSteering);
  // A ring fuller than the setpoint consumes input faster, producing less.
  ratio_ = nominal_ * (1 + adjustment);
}

int OutputResampler::process(const float* input, int count) {
  if (!on_) return 0;
  count = std::clamp(count, 0, kMaxChunk);
  const int appended = std::min(count, kHistoryCapacity - historyCount_);
  std::memcpy(history_.get() + historyCount_, input, sizeof(float) * size_t(appended));
  historyCount_ += appended;

  const int width = 2 * taps_;
  int produced = 0;
  while (produced < chunkCapacity_) {
    const double whole = std::floor(position_);
    const int i0 = int(whole);
    // The window spans i0 - T + 1 to i0 + T; without its last sample, the position waits for the
    // next chunk.
    if (i0 + taps_ >= historyCount_) break;
    // Position 20.3 gives phase 76.8: row 76 blended 0.8 of the way to row 77.
    const double phase = (position_ - whole) * kPhases;
    const int p = std::min(int(phase), kPhases - 1);
    const float r = float(phase - p);
    const float* lower = table_.get() + size_t(p) * width;
    const float* upper = lower + width;
    const float* x = history_.get() + (i0 - taps_ + 1);
    float y = 0;
    for (int j = 0; j < width; ++j) y += (lower[j] + (upper[j] - lower[j]) * r) * x[j];
    chunk_[produced++] = y;
    position_ += ratio_;
  }

  const int i0 = int(std::floor(position_));
  // Discards what no later window can reach and shifts the position equally: with T = 9, position
  // 263.4 drops 255 samples and becomes 8.4.
  if (i0 - taps_ >= 0) {
    const int drop = std::min(i0 - taps_ + 1, historyCount_);
    std::memmove(history_.get(), history_.get() + drop, sizeof(float) * size_t(historyCount_ - drop));
    historyCount_ -= drop;
    position_ -= drop;
  }
  return produced;
}

void BandwidthExtension::setup(double outputRate) {
  *this = BandwidthExtension();
  if (!(outputRate >= 24000)) return;
  band_[0].design(true, 4000, 0.5412, outputRate);
  band_[1].design(true, 4000, 1.3066, outputRate);
  band_[2].design(false, 7800, 0.5412, outputRate);
  band_[3].design(false, 7800, 1.3066, outputRate);
  generated_[0].design(true, 8000, 0.5176, outputRate);
  generated_[1].design(true, 8000, 0.7071067811865476, outputRate);
  generated_[2].design(true, 8000, 1.9319, outputRate);
  generated_[3].design(false, 9000, 0.7071067811865476, outputRate);
  reference_[0].design(true, 6000, 0.5412, outputRate);
  reference_[1].design(true, 6000, 1.3066, outputRate);
  reference_[2].design(false, 7800, 0.5412, outputRate);
  reference_[3].design(false, 7800, 1.3066, outputRate);
  envelopeCoefficient_ = float(std::exp(-1 / (0.005 * outputRate)));
  mix_ = 0.61f;
  on_ = true;
}

void BandwidthExtension::process(float* samples, int count) {
  if (!on_) return;
  const float c = envelopeCoefficient_;
  for (int i = 0; i < count; ++i) {
    const float x = samples[i];
    float a = x, g, r = x;
    for (auto& section : band_) a = section.process(a);
    // A 4.2 kHz tone gains a harmonic at 8.4 kHz; the following high-pass sections remove the
    // offset and low products.
    g = std::fabs(a);  // rectifying makes the harmonics the upper octave keeps
    for (auto& section : generated_) g = section.process(g);
    for (auto& section : reference_) r = section.process(r);
    generatedEnvelope_ = c * generatedEnvelope_ + (1 - c) * std::fabs(g);
    referenceEnvelope_ = c * referenceEnvelope_ + (1 - c) * std::fabs(r);
    // The envelope ratio sets the level: 0.01 over 0.02 scales g by 0.305. The floor avoids
    // dividing by zero in silence.
    samples[i] = x + mix_ * g * referenceEnvelope_ / std::max(generatedEnvelope_, 1e-6f);
  }
}

}  // namespace scrambler
