#pragma once
// Single-precision real FFT over FFTW. Plans are made at construction (on the
// main thread, under one process-wide mutex, because FFTW's planner is not
// thread-safe); transforms only execute and never allocate.
//
// Scaling is FFTW's: both directions are unnormalised, so inverse(forward(x))
// returns n * x. A spectrum has n/2 + 1 bins (DC .. Nyquist).
//
// The transforms run on the object's own arrays, so a caller that builds its
// frame in real() and reads spectrum() in place pays for no copies. The
// copying forms below serve callers that keep split spectra of their own.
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
  // Whether both plans replay a kept measurement (see fft.cpp) rather than
  // FFTW's estimate.
  bool measured() const { return measured_; }

  // n reals: the input of forward() and the output of inverse().
  float* real() { return real_; }
  // n/2 + 1 interleaved bins: bin k's real part at [2k], its imaginary part
  // at [2k + 1].
  float* spectrum() { return spectrum_; }

  // real() -> spectrum(); real() is left as it was.
  void forward();
  // spectrum() -> real(); spectrum() is overwritten (FFTW's complex-to-real
  // transforms destroy their input). The imaginary parts of DC and Nyquist
  // must be 0.
  void inverse();

  // in: n reals. re, im: n/2 + 1 values each.
  void forward(const float* in, float* re, float* im);
  // re, im: n/2 + 1 values each (imaginary parts of DC and Nyquist ignored). out: n reals.
  void inverse(const float* re, const float* im, float* out);

 private:
  int n_;
  float* real_ = nullptr;
  float* spectrum_ = nullptr;
  void* forward_ = nullptr;  // fftwf_plan
  void* inverse_ = nullptr;  // fftwf_plan
  bool measured_ = false;
};

}  // namespace scrambler
