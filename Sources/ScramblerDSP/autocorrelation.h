#pragma once
// The autocorrelation that both pitch estimators read, and the peak tests
// they choose a period with. Which peak each estimator takes stays with it.
#include <cmath>
#include <memory>

namespace scrambler {

class RealFft;

// The lags a period is searched over, both ends included.
struct LagRange {
  int first, last;
};

// Time-domain normalised autocorrelation of a short block: for each lag,
// r[lag] = sum x[i] x[i + lag] / sqrt(e0 * e_lag + 1e-12) over i < span,
// e0 and e_lag being the energies of x[0, span) and x[lag, lag + span).
// x holds span + lags.last samples, r at least lags.last + 1 entries.
// Returns the largest r over the range.
double normalisedAutocorrelation(const float* x, int span, double e0, LagRange lags, double* r);

// Autocorrelation of a windowed frame of n samples through an FFT of the
// frame padded with zeros, at least maxLag of them, so that no lag up to
// maxLag wraps; divided by the window's own autocorrelation and by the
// frame's energy, which makes a periodic signal read close to 1 at its
// period whatever the lag.
class FrameAutocorrelation {
 public:
  // windowAutocorr: the window's normalised autocorrelation, n values, kept
  // by the caller for the object's lifetime. maxLag < n.
  FrameAutocorrelation(int n, int maxLag, const float* windowAutocorr);
  ~FrameAutocorrelation();
  FrameAutocorrelation(const FrameAutocorrelation&) = delete;
  FrameAutocorrelation& operator=(const FrameAutocorrelation&) = delete;

  bool valid() const;
  // The n samples to fill before compute(), FFT-aligned.
  float* frame();
  // r[lag] for lags in range, lags.last <= maxLag (r needs lags.last + 1
  // entries); returns the largest. Never allocates.
  float compute(LagRange lags, float* r);

 private:
  int n_;
  const float* windowAutocorr_;
  std::unique_ptr<RealFft> fft_;
};

// Whether r[lag] is a local maximum; a range end is compared inwards only.
template <typename T>
bool isLocalPeak(const T* r, int lag, LagRange lags) {
  return (lag == lags.first || r[lag] >= r[lag - 1]) && (lag == lags.last || r[lag] >= r[lag + 1]);
}

// Offset, in lags, of the vertex of the parabola through three neighbouring
// values (0 when they lie on a line).
template <typename T>
T parabolicPeakOffset(T before, T at, T after) {
  const T d = before - 2 * at + after;
  return std::abs(d) > T(1e-9) ? (before - after) * T(0.5) / d : T(0);
}

}  // namespace scrambler
