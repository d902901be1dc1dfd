#include "fft.h"

#include <fftw3.h>

#include <mutex>

namespace scrambler {

namespace {
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// FFTW_ESTIMATE. Measured on the Efficient voice at 48 kHz (2048- and
// 4096-point plans): FFTW_MEASURE cuts the complex-to-real transforms by 35
// to 45 % and makes the whole voice about 10 % cheaper (5.6 against 6.2 ms
// of one core per second of speech), but planning then takes about 0.35 s
// per size, 0.7 s for one voice, on the thread that starts the engine, the
// first time a process meets each size; and the plan it keeps depends on how
// busy the machine is in that moment. Estimated plans take a few milliseconds and
// always run the same way.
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
