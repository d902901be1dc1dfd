#include "autocorrelation.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fft.h"

namespace scrambler {

double normalisedAutocorrelation(const float* x, int span, double e0, LagRange lags, double* r) {
  double best = -1e30;
  for (int lag = lags.first; lag <= lags.last; ++lag) {
    double cross = 0, energy = 0;
    for (int i = 0; i < span; ++i) {
      cross += double(x[i]) * x[i + lag];
      energy += double(x[i + lag]) * x[i + lag];
    }
    r[lag] = cross / std::sqrt(e0 * energy + 1e-12);
    best = std::max(best, r[lag]);
  }
  return best;
}

FrameAutocorrelation::FrameAutocorrelation(int n, const float* windowAutocorr)
    : n_(n), windowAutocorr_(windowAutocorr), fft_(new (std::nothrow) RealFft(2 * n)) {}

FrameAutocorrelation::~FrameAutocorrelation() = default;

bool FrameAutocorrelation::valid() const { return fft_ && fft_->valid(); }

float* FrameAutocorrelation::frame() { return fft_->real(); }

float FrameAutocorrelation::compute(LagRange lags, float* r) {
  float* const padded = fft_->real();
  // The inverse below leaves the correlation in the padding.
  std::memset(padded + n_, 0, sizeof(float) * size_t(n_));
  fft_->forward();
  float* const spectrum = fft_->spectrum();
  for (int k = 0; k <= n_; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    spectrum[2 * k] = re * re + im * im;
    spectrum[2 * k + 1] = 0;
  }
  fft_->inverse();
  const float* const raw = fft_->real();
  const float r0 = std::max(raw[0], 1e-12f);
  float best = -1e30f;
  for (int lag = lags.first; lag <= lags.last; ++lag) {
    r[lag] = raw[lag] / (windowAutocorr_[lag] * r0);
    best = std::max(best, r[lag]);
  }
  return best;
}

}  // namespace scrambler
