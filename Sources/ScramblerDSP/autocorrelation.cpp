#include "autocorrelation.h"

#include <algorithm>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fft.h"

namespace scrambler {

namespace {

// Bins' squared magnitudes in place of an interleaved spectrum, imaginary
// parts 0.
void powerSpectrum(int bins, float* spectrum) {
  int k = 0;
#if defined(__SSE2__)
  const __m128 realLanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
  for (; k + 2 <= bins; k += 2) {
    const __m128 squares = _mm_mul_ps(_mm_loadu_ps(spectrum + 2 * k), _mm_loadu_ps(spectrum + 2 * k));
    const __m128 sums = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 3, 0, 1)));
    _mm_storeu_ps(spectrum + 2 * k, _mm_and_ps(sums, realLanes));
  }
#endif
  for (; k < bins; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    spectrum[2 * k] = re * re + im * im;
    spectrum[2 * k + 1] = 0;
  }
}

[[gnu::noinline]] void normalise(int count, const float* __restrict raw, const float* __restrict windowAutocorr,
                                 float r0, float* __restrict r) {
  for (int i = 0; i < count; ++i) r[i] = raw[i] / (windowAutocorr[i] * r0);
}

// In four lanes, so it vectorises; the largest is the same in any order.
float largest(int count, const float* r) {
  float lanes[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
  int i = 0;
  for (; i + 4 <= count; i += 4)
    for (int j = 0; j < 4; ++j) lanes[j] = std::max(lanes[j], r[i + j]);
  for (; i < count; ++i) lanes[0] = std::max(lanes[0], r[i]);
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}

}  // namespace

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

namespace {

// The smallest length from n up whose only prime factors are 2, 3 and 5.
int smoothLength(int n) {
  for (;; ++n) {
    int rest = n;
    for (int p : {2, 3, 5})
      while (rest % p == 0) rest /= p;
    if (rest == 1) return n;
  }
}

}  // namespace

// Padding to n + maxLag is enough. With a kept measured plan the next smooth
// length is cheaper than 2n: 2880 points in place of 4096 for the 48 kHz
// voice (lags to 800) made the whole voice about 8 % cheaper. FFTW's
// estimated plans of such lengths are no faster than of 4096 points, so
// without a kept plan the frame is padded to 2n.
FrameAutocorrelation::FrameAutocorrelation(int n, int maxLag, const float* windowAutocorr)
    : n_(n), windowAutocorr_(windowAutocorr) {
  const int shortest = smoothLength(n + std::max(maxLag, 0));
  if (shortest < 2 * n) {
    fft_.reset(new (std::nothrow) RealFft(shortest));
    if (fft_ && fft_->measured()) return;
  }
  fft_.reset(new (std::nothrow) RealFft(2 * n));
}

FrameAutocorrelation::~FrameAutocorrelation() = default;

bool FrameAutocorrelation::valid() const { return fft_ && fft_->valid(); }

float* FrameAutocorrelation::frame() { return fft_->real(); }

float FrameAutocorrelation::compute(LagRange lags, float* r) {
  float* const padded = fft_->real();
  // The inverse below leaves the correlation in the padding.
  std::memset(padded + n_, 0, sizeof(float) * size_t(fft_->size() - n_));
  fft_->forward();
  powerSpectrum(fft_->bins(), fft_->spectrum());
  fft_->inverse();
  const float* const raw = fft_->real();
  const float r0 = std::max(raw[0], 1e-12f);
  const int count = lags.last - lags.first + 1;
  normalise(count, raw + lags.first, windowAutocorr_ + lags.first, r0, r + lags.first);
  return largest(count, r + lags.first);
}

}  // namespace scrambler
