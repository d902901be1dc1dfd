/*
 * Cuts recordings into frames and reduces each to one number, its loudness or its spectral centre
 * of gravity. envelopeDelay() builds on frameRms() and slides one loudness curve along the other.
 */
#include "SignalMeasures.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace signal_measures {

// A trailing partial frame is dropped. frame must be above 0, or the loop would not advance.
std::vector<double> frameRms(const std::vector<float>& samples, int frame) {
  std::vector<double> rms;
  for (size_t start = 0; start + size_t(frame) <= samples.size(); start += size_t(frame)) {
    double sum = 0;
    for (int i = 0; i < frame; ++i) sum += double(samples[start + size_t(i)]) * samples[start + size_t(i)];
    rms.push_back(std::sqrt(sum / frame));
  }
  return rms;
}

// The answer is a multiple of the frame: at 48 kHz a frame is 48 samples, so a best lag of 10
// gives 480. Ties keep the smallest lag, and silence gives 0.
int envelopeDelay(const std::vector<float>& input, const std::vector<float>& output, double rate, int maxLag) {
  const int frame = std::max(1, int(rate * 0.001));
  const std::vector<double> a = frameRms(input, frame), b = frameRms(output, frame);
  int bestLag = 0;
  double best = -1;
  for (int lag = 0; lag <= maxLag / frame; ++lag) {
    double sum = 0;
    for (size_t i = 0; i + size_t(lag) < b.size() && i < a.size(); ++i) sum += a[i] * b[i + size_t(lag)];
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return bestLag * frame;
}

std::vector<double> spectralCentroids(const std::vector<float>& samples, double rate, double hopSeconds) {
  constexpr int n = 2048;
  std::vector<double> centroids;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  // The plan is tied to these two buffers, so each frame is copied into in before it runs.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  const size_t hop = size_t(std::lround(rate * hopSeconds));
  for (size_t start = 0; start + n <= samples.size(); start += hop) {
    for (int i = 0; i < n; ++i)
      in[i] = samples[start + size_t(i)] * float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n));
    fftwf_execute(plan);
    double weighted = 0, total = 0;
    for (int k = 1; k <= n / 2; ++k) {
      const double f = k * rate / n;
      // At 48 kHz bins are 23.4 Hz apart, so bins 3 (70.3 Hz) to 341 count.
      if (f < 50 || f > 8000) continue;
      const double power = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
      weighted += f * power;
      total += power;
    }
    centroids.push_back(total > 1e-9 ? weighted / total : 0);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  return centroids;
}

}  // namespace signal_measures
