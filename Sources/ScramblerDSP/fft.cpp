#include "fft.h"

#include <fftw3.h>

#include <mutex>

namespace scrambler {

namespace {
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

RealFft::RealFft(int n) : n_(n) {
  std::lock_guard<std::mutex> lock(plannerMutex());
  real_ = fftwf_alloc_real(size_t(n));
  auto* spectrum = fftwf_alloc_complex(size_t(n / 2 + 1));
  complex_ = spectrum;
  if (!real_ || !spectrum) return;
  // FFTW_ESTIMATE: planning is instant and leaves the arrays alone; the sizes
  // here are small powers of two where measured plans gain little.
  forward_ = fftwf_plan_dft_r2c_1d(n, real_, spectrum, FFTW_ESTIMATE);
  inverse_ = fftwf_plan_dft_c2r_1d(n, spectrum, real_, FFTW_ESTIMATE);
}

RealFft::~RealFft() {
  std::lock_guard<std::mutex> lock(plannerMutex());
  if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  fftwf_free(real_);
  fftwf_free(complex_);
}

void RealFft::forward(const float* in, float* re, float* im) {
  auto* spectrum = static_cast<fftwf_complex*>(complex_);
  for (int i = 0; i < n_; ++i) real_[i] = in[i];
  fftwf_execute(static_cast<fftwf_plan>(forward_));
  for (int k = 0; k <= n_ / 2; ++k) {
    re[k] = spectrum[k][0];
    im[k] = spectrum[k][1];
  }
}

void RealFft::inverse(const float* re, const float* im, float* out) {
  auto* spectrum = static_cast<fftwf_complex*>(complex_);
  for (int k = 0; k <= n_ / 2; ++k) {
    spectrum[k][0] = re[k];
    spectrum[k][1] = im[k];
  }
  spectrum[0][1] = 0.0f;
  spectrum[n_ / 2][1] = 0.0f;
  // c2r destroys its input; the copy above keeps the caller's spectrum intact.
  fftwf_execute(static_cast<fftwf_plan>(inverse_));
  for (int i = 0; i < n_; ++i) out[i] = real_[i];
}

}  // namespace scrambler
