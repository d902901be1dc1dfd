#include "fft.h"

#include <fftw3.h>

#include <mutex>

namespace scrambler {

namespace {
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// FFTW_ESTIMATE: planning takes a few milliseconds and leaves the arrays
// alone. FFTW_MEASURE was tried on this engine's sizes (1024 to 8192): it
// speeds up the complex-to-real transforms by a third to a half but costs
// about 0.3 s of planning per size the first time a process meets it, on the
// thread that starts the voice; the whole voice gained about ESTIMATE_GAIN.
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE;
}  // namespace

RealFft::RealFft(int n) : n_(n) {
  std::lock_guard<std::mutex> lock(plannerMutex());
  real_ = fftwf_alloc_real(size_t(n));
  auto* spectrum = fftwf_alloc_complex(size_t(n / 2 + 1));
  spectrum_ = reinterpret_cast<float*>(spectrum);
  if (!real_ || !spectrum) return;
  forward_ = fftwf_plan_dft_r2c_1d(n, real_, spectrum, kPlannerFlags);
  inverse_ = fftwf_plan_dft_c2r_1d(n, spectrum, real_, kPlannerFlags);
  for (int i = 0; i < n; ++i) real_[i] = 0;
  for (int i = 0; i < n + 2; ++i) spectrum_[i] = 0;
}

RealFft::~RealFft() {
  std::lock_guard<std::mutex> lock(plannerMutex());
  if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  fftwf_free(real_);
  fftwf_free(spectrum_);
}

void RealFft::forward() { fftwf_execute(static_cast<fftwf_plan>(forward_)); }

void RealFft::inverse() { fftwf_execute(static_cast<fftwf_plan>(inverse_)); }

void RealFft::forward(const float* in, float* re, float* im) {
  for (int i = 0; i < n_; ++i) real_[i] = in[i];
  forward();
  for (int k = 0; k <= n_ / 2; ++k) {
    re[k] = spectrum_[2 * k];
    im[k] = spectrum_[2 * k + 1];
  }
}

void RealFft::inverse(const float* re, const float* im, float* out) {
  for (int k = 0; k <= n_ / 2; ++k) {
    spectrum_[2 * k] = re[k];
    spectrum_[2 * k + 1] = im[k];
  }
  spectrum_[1] = 0.0f;
  spectrum_[n_ + 1] = 0.0f;
  inverse();
  for (int i = 0; i < n_; ++i) out[i] = real_[i];
}

}  // namespace scrambler
