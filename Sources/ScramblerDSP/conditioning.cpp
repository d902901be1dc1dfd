/*
 * Filters, levels and limits audio in place. Conditioner::process runs the whole block through the
 * high-pass, then the Leveller, then softLimit, so the level is measured after the rumble filter
 * and the limiter sees the gain applied. The partly filled measuring block, level and gain carry
 * over between calls, so a stream must arrive in order.
 */
#include "conditioning.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace scrambler {

namespace {
bool usableRate(double rate) { return std::isfinite(rate) && rate > 0; }
}  // namespace

// Needs q and rate above 0. The low-pass has gain 1 at DC and the high-pass 0, whatever q.
void Biquad::design(bool highPass, double frequency, double q, double rate) {
  const double w0 = 2 * std::numbers::pi * frequency / rate;
  const double alpha = std::sin(w0) / (2 * q);
  const double cosW0 = std::cos(w0);
  const double a0 = 1 + alpha;
  double nb0, nb1;
  if (highPass) {
    nb0 = (1 + cosW0) / 2;
    nb1 = -(1 + cosW0);
  } else {
    nb0 = (1 - cosW0) / 2;
    nb1 = 1 - cosW0;
  }
  b0 = float(nb0 / a0);
  b1 = float(nb1 / a0);
  b2 = float(nb0 / a0);
  a1 = float(-2 * cosW0 / a0);
  a2 = float((1 - alpha) / a0);
  clearState();
}

Biquad rumbleHighPass(double rate) {
  Biquad section;
  if (!usableRate(rate)) {
    section.b0 = 1;  // no meaningful corner without a rate: pass through
    return section;
  }
  // The tangent prewarps the 100 Hz corner, so the bilinear transform lands on it exactly; q =
  // 1/sqrt(2) puts it at -3 dB.
  const double k = std::tan(std::numbers::pi * 100 / rate);
  const double q = 0.7071067811865476;
  const double norm = 1 / (1 + k / q + k * k);
  section.b0 = float(norm);
  section.b1 = float(-2 * norm);
  section.b2 = float(norm);
  section.a1 = float(2 * (k * k - 1) * norm);
  section.a2 = float((1 - k / q + k * k) * norm);
  return section;
}

void Leveller::reset(const LevellerSettings& settings, double rate) {
  floor_ = settings.floorDb;
  level_.store(settings.levelDb, std::memory_order_relaxed);
  gain_.store(1, std::memory_order_relaxed);
  energySum_ = 0;
  target_ = settings.targetDb;
  minGain_ = settings.minGainDb;
  maxGain_ = settings.maxGainDb;
  peak_ = -100;
  averageEnergy_ = settings.averageEnergy;
  blockPosition_ = 0;
  // A zero-length block would divide by zero; one sample is the shortest block.
  blockLength_ = usableRate(rate) ? std::max(1, int(0.01 * rate)) : 1;
  speechBlocks_ = 0;
  rate_ = rate;
}

void Leveller::process(float* samples, int count) {
  if (count <= 0) return;
  float level = level_.load(std::memory_order_relaxed);
  // Measure the block levels on the samples as they arrive, before this call's gain.
  for (int i = 0; i < count; ++i) {
    energySum_ += samples[i] * samples[i];
    if (++blockPosition_ < blockLength_) continue;
    const float d = 10 * std::log10(energySum_ / float(blockLength_) + 1e-12f);
    // The floor falls at once and creeps up; the peak does the reverse. With 10 ms blocks that is
    // 2 dB per second up and 0.5 dB per second down.
    floor_ = d < floor_ ? d : floor_ + 0.02f;
    peak_ = d > peak_ ? d : peak_ - 0.005f;
    if (d > -60 && d > floor_ + 12 && d > peak_ - 20) {
      // Quick for the first 300 accepted blocks (3 s at 10 ms each), then about nine times slower.
      // Blocks that fail the test above leave the average alone, so pauses don't raise the gain.
      const float rate = speechBlocks_ < 300 ? 0.03f : 0.0033f;
      averageEnergy_ += (std::pow(10.0f, d / 10) - averageEnergy_) * rate;
      level = 10 * std::log10(averageEnergy_ + 1e-12f);
      speechBlocks_ = std::min(speechBlocks_ + 1, 300);
    }
    energySum_ = 0;
    blockPosition_ = 0;
  }
  level_.store(level, std::memory_order_relaxed);

  const float oldGain = gain_.load(std::memory_order_relaxed);
  float newGain = oldGain;
  // The gain holds until 20 blocks have been accepted. After that, 480 samples at 48 kHz may move
  // it by 0.06 dB at most.
  if (speechBlocks_ >= 20) {
    const float desired = std::clamp(target_ - level, minGain_, maxGain_);
    const float current = 20 * std::log10(oldGain);
    const float limit = float(6.0 * count / rate_);  // 6 dB per second of audio
    const float change = std::clamp(desired - current, -limit, limit);
    newGain = std::pow(10.0f, (current + change) / 20);
  }
  // The last sample gets newGain, where the next call starts, so the gain never jumps between
  // calls.
  const float step = (newGain - oldGain) / float(count);
  for (int i = 0; i < count; ++i) samples[i] *= oldGain + float(i + 1) * step;
  gain_.store(newGain, std::memory_order_relaxed);
}

void Conditioner::reset(double rate) {
  highPass = rumbleHighPass(rate);
  leveller.reset(kInputLeveller, rate);
}

void Conditioner::process(float* samples, int count) {
  for (int i = 0; i < count; ++i) samples[i] = highPass.process(samples[i]);
  leveller.process(samples, count);
  for (int i = 0; i < count; ++i) samples[i] = softLimit(samples[i]);
}

}  // namespace scrambler
