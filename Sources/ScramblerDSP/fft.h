#pragma once
// Single-precision real FFT over FFTW. Plans are made at construction (on the
// main thread, under one process-wide mutex, because FFTW's planner is not
// thread-safe); forward() and inverse() only execute and never allocate.
//
// Scaling is FFTW's: both directions are unnormalised, so inverse(forward(x))
// returns n * x. Spectra are split complex with n/2 + 1 bins (DC .. Nyquist).
#include <cstddef>

namespace scrambler {

class RealFft {
 public:
  explicit RealFft(int n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int size() const { return n_; }
  int bins() const { return n_ / 2 + 1; }
  // False when FFTW could not allocate or plan; the object is then unusable.
  bool valid() const { return forward_ != nullptr && inverse_ != nullptr; }

  // in: n reals. re, im: n/2 + 1 values each.
  void forward(const float* in, float* re, float* im);
  // re, im: n/2 + 1 values each (imaginary parts of DC and Nyquist ignored). out: n reals.
  void inverse(const float* re, const float* im, float* out);

 private:
  int n_;
  float* real_ = nullptr;
  void* complex_ = nullptr;  // fftwf_complex[n/2 + 1]
  void* forward_ = nullptr;  // fftwf_plan
  void* inverse_ = nullptr;  // fftwf_plan
};

}  // namespace scrambler
