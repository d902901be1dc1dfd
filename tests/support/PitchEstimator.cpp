/*
 * Estimates pitch by comparing each stretch of signal with itself at growing lags and taking the
 * first lag where the two nearly match. estimate() yields a value per full frame, with 0 for quiet
 * or aperiodic ones, and medianF0() leaves those zeros out.
 */
#include "PitchEstimator.h"

#include <algorithm>
#include <cmath>

#include "SpeechFixture.h"

namespace pitch_estimator {

Track estimate(const std::vector<float>& samples, double rate) {
  constexpr double kRate = 16000;
  const std::vector<float> x = speech_fixture::resample(samples, rate, kRate);
  // At 16 kHz the lags run from 32 to 266 samples.
  const int maxLag = int(kRate / 60), minLag = int(kRate / 500);
  const int width = maxLag;  // integration window
  const int step = int(kRate * 0.01);
  Track track;
  std::vector<double> d(size_t(maxLag) + 2);
  // A frame needs 266 + 266 + 1 = 533 samples, as s[i + tau] reaches index 265 + 267. Shorter
  // input gives an empty track.
  for (size_t start = 0; start + size_t(width + maxLag + 1) <= x.size(); start += size_t(step)) {
    const float* s = x.data() + start;
    double energy = 0;
    for (int i = 0; i < width; ++i) energy += double(s[i]) * s[i];
    double f0 = 0;
    if (energy / width > 1e-6) {
      double running = 0;
      d[0] = 1;
      for (int tau = 1; tau <= maxLag + 1; ++tau) {
        double sum = 0;
        for (int i = 0; i < width; ++i) {
          const double diff = double(s[i]) - s[i + tau];
          sum += diff * diff;
        }
        running += sum;
        d[size_t(tau)] = running > 0 ? sum * tau / running : 1;
      }
      for (int tau = minLag; tau <= maxLag; ++tau) {
        // The first dip wins, not the deepest: multiples of the period dip too and would read an
        // octave or more low.
        if (d[size_t(tau)] < 0.15) {
          while (tau < maxLag && d[size_t(tau) + 1] < d[size_t(tau)]) ++tau;
          const double a = d[size_t(tau) - 1], b = d[size_t(tau)], c = d[size_t(tau) + 1];
          const double den = a - 2 * b + c;
          // With a = 0.3, b = 0.1, c = 0.2 the offset is 0.167, so lag 100 gives 159.7 Hz.
          const double offset = std::fabs(den) > 1e-12 ? 0.5 * (a - c) / den : 0;
          f0 = kRate / (tau + offset);
          break;
        }
      }
    }
    track.f0.push_back(f0);
  }
  return track;
}

double medianF0(const Track& track) {
  std::vector<double> voiced;
  for (double f : track.f0)
    if (f > 0) voiced.push_back(f);
  if (voiced.empty()) return 0;
  std::nth_element(voiced.begin(), voiced.begin() + long(voiced.size() / 2), voiced.end());
  return voiced[voiced.size() / 2];
}

}  // namespace pitch_estimator
