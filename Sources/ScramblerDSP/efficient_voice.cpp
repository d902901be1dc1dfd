// Phase vocoder with overlap 8. Each frame is split into a smooth log
// envelope (cepstral lifter) and a whitened excitation; harmonic peaks of the
// excitation move by the pitch factor, and the envelope is laid back on read
// through a shifted, warped frequency axis with a tilt. Output loudness
// follows the input's.
//
// Magnitudes are kept at twice the DFT's (a Hann-windowed full-scale sine
// peaks at N/2), the scale the display bands and the 1/(6N) overlap-add
// factor are written for.
//
// The per-bin loops run once per hop on the IO thread, so they use the
// branch-free approximations below (float accuracy) and are laid out for
// the compiler to vectorise; nothing here relies on floating-point traps or
// errno, which is what lets GCC if-convert and vectorise them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math", "no-math-errno")
#endif
#include "efficient_voice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "autocorrelation.h"
#include "conditioning.h"
#include "fft.h"

namespace scrambler {

namespace {

constexpr float kPiF = std::numbers::pi_v<float>;
constexpr float kTwoPiF = 2 * kPiF;
constexpr int kOverlap = 8;
constexpr float kFiveSemitones = 0.2888f;  // 5/12 ln 2, the most flattening may pull

// Round to nearest for |x| < 2^22 without a library call.
inline float roundNearest(float x) { return (x + 12582912.0f) - 12582912.0f; }

// Wraps to (-pi, pi].
inline float wrapPhase(float x) {
  x -= kTwoPiF * roundNearest(x * (1.0f / kTwoPiF));
  if (x <= -kPiF) x += kTwoPiF;
  if (x > kPiF) x -= kTwoPiF;
  return x;
}

// round() to an int, halves away from zero, for |x| < 2^23.
inline int roundHalfAway(float x) {
  const int magnitude = int(std::fabs(x) + 0.5f);
  return x < 0 ? -magnitude : magnitude;
}

// e^x, relative error about 2e-7, for x clamped to the float range.
inline float fastExp(float x) {
  x = x < -87.3f ? -87.3f : x;
  x = x > 88.0f ? 88.0f : x;
  const float r = roundNearest(x * 1.44269504f);
  const float f = (x - r * 0.693145752f) - r * 1.42860677e-6f;  // |f| <= ln2 / 2
  const float p =
      1.0f + f * (1.0f + f * (0.5f + f * (1.0f / 6 + f * (1.0f / 24 + f * (1.0f / 120 + f * (1.0f / 720))))));
  return p * std::bit_cast<float>((int32_t(r) + 127) << 23);
}

// Natural log for normal positive x, absolute error about 1e-7.
inline float fastLog(float x) {
  const int32_t bits = std::bit_cast<int32_t>(x);
  int32_t exponent = ((bits >> 23) & 0xff) - 127;
  float m = std::bit_cast<float>((bits & 0x7fffff) | 0x3f800000);  // [1, 2)
  const bool high = m > 1.41421356f;
  m = high ? m * 0.5f : m;
  exponent = high ? exponent + 1 : exponent;
  const float z = (m - 1.0f) / (m + 1.0f);  // |z| <= 0.172
  const float z2 = z * z;
  const float logM = 2.0f * z * (1.0f + z2 * (1.0f / 3 + z2 * (1.0f / 5 + z2 * (1.0f / 7 + z2 * (1.0f / 9)))));
  const float e = float(exponent);
  return e * 0.693145752f + (e * 1.42860677e-6f + logM);
}

// atan2 in [-pi, pi], error about 2e-7 rad.
inline float fastAtan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float hi = ax > ay ? ax : ay, lo = ax > ay ? ay : ax;
  const float a = lo / (hi > 0 ? hi : 1.0f);  // [0, 1]
  const bool reduce = a > 0.414213562f;        // tan(pi/8)
  const float z = reduce ? (a - 1.0f) / (a + 1.0f) : a;
  const float z2 = z * z;
  float r = ((((0.0805374449538f * z2 - 0.138776856032f) * z2 + 0.199777106478f) * z2 - 0.333329491539f) * z2) * z + z;
  r = reduce ? r + kPiF / 4 : r;
  r = ay > ax ? kPiF / 2 - r : r;
  r = x < 0 ? kPiF - r : r;
  return std::copysign(r, y);
}

// sin and cos of x for |x| up to a few thousand radians, error about 1e-7.
inline void fastSinCos(float x, float& sine, float& cosine) {
  const float q = roundNearest(x * 0.636619772f);
  const float r = (x - q * 1.57079637f) + q * 4.37113883e-8f;  // |r| <= pi/4
  const float r2 = r * r;
  const float s = r * (1.0f + r2 * (-1.0f / 6 + r2 * (1.0f / 120 + r2 * (-1.0f / 5040 + r2 * (1.0f / 362880)))));
  const float c = 1.0f + r2 * (-0.5f + r2 * (1.0f / 24 + r2 * (-1.0f / 720 + r2 * (1.0f / 40320))));
  const int32_t quadrant = int32_t(q) & 3;
  const float s1 = (quadrant & 1) ? c : s;
  const float c1 = (quadrant & 1) ? s : c;
  sine = (quadrant & 2) ? -s1 : s1;
  cosine = ((quadrant + 1) & 2) ? -c1 : c1;
}

inline float median3(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The record may come from a damaged settings file. A value that is not a
// number reads as 0, and magnitudes are held far beyond anything the controls
// reach (so those pass unchanged), where the per-bin arithmetic stays finite
// and every computed bin index stays inside its table.
ScramblerParams boundedVoice(ScramblerParams p) {
  constexpr float kLimit = 24;
  for (float* field : {&p.pitch, &p.formant, &p.scramble, &p.shape0, &p.shape1, &p.shape2, &p.tilt, &p.flatten,
                       &p.drift})
    *field = std::isfinite(*field) ? std::clamp(*field, -kLimit, kLimit) : 0.0f;
  return p;
}

// Slow random target follower: a new uniform target every period, reached
// along a smoothstep.
struct DriftGenerator {
  float phase = 0, previous = 0, next = 0, increment = 0;

  float step(uint32_t& rng) {
    phase += increment;
    if (phase >= 1.0f) {
      previous = next;
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      next = float(rng >> 8) * (1.0f / 8388608.0f) - 1.0f;
      phase -= 1.0f;
    }
    const float p = phase;
    return previous + (next - previous) * p * p * (3.0f - 2.0f * p);
  }
};

// The per-bin loops. Counts are N/2 (a multiple of 8), so the vectorised
// part covers every bin; the scalar tails keep them right for any count.
// Kept out of line so their restrict-qualified arguments reach the
// vectoriser. Where the toolchain can pick a version when the program loads,
// each also gets an AVX2 build, twice as wide as the SSE2 baseline, chosen
// by the processor it runs on. AVX2 alone brings no fused multiply-add, so
// both builds round alike and the voice sounds the same on every machine.
// Not under ThreadSanitizer: the loader runs the version pickers before the
// sanitizer's runtime is up, and their instrumented entry then crashes.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define PER_BIN_LOOP [[gnu::noinline, gnu::target_clones("avx2", "default")]]
#else
#define PER_BIN_LOOP [[gnu::noinline]]
#endif

// Magnitude, phase and true frequency (in bins) of bins 0..count-1.
inline void analyseBin(int k, const float* __restrict spectrum, const float* __restrict expected, float* __restrict previous, float* __restrict magnitude,
                       float* __restrict phase, float* __restrict trueFreq) {
  const float r = 2 * spectrum[2 * k], i = 2 * spectrum[2 * k + 1];
  magnitude[k] = r * r + i * i;  // squared here; the root is taken below, where errno handling cannot block vectorising
  const float ph = fastAtan2(i, r);
  float delta = ph - previous[k] - expected[k];
  delta -= kTwoPiF * roundNearest(delta * (1.0f / kTwoPiF));
  previous[k] = ph;
  trueFreq[k] = float(k) + delta * (kOverlap / kTwoPiF);
  phase[k] = ph;
}
PER_BIN_LOOP void analyseBins(int count, const float* __restrict spectrum, const float* __restrict expected,
                                   float* __restrict previous, float* __restrict magnitude, float* __restrict phase,
                                   float* __restrict trueFreq) {
  const int vectorised = count & ~7;
  for (int k = 0; k < vectorised; ++k) analyseBin(k, spectrum, expected, previous, magnitude, phase, trueFreq);
  for (int k = vectorised; k < count; ++k) analyseBin(k, spectrum, expected, previous, magnitude, phase, trueFreq);
#if defined(__SSE2__)
  for (int k = 0; k < vectorised; k += 4) _mm_storeu_ps(magnitude + k, _mm_sqrt_ps(_mm_loadu_ps(magnitude + k)));
  for (int k = vectorised; k < count; ++k) magnitude[k] = std::sqrt(magnitude[k]);
#else
  for (int k = 0; k < count; ++k) magnitude[k] = std::sqrt(magnitude[k]);
#endif
}

// Into an interleaved spectrum, imaginary parts 0.
inline void logMagnitude(int k, const float* __restrict magnitude, float* __restrict spectrum) {
  spectrum[2 * k] = fastLog(magnitude[k] + 1e-6f);
  spectrum[2 * k + 1] = 0;
}
PER_BIN_LOOP void logMagnitudes(int count, const float* __restrict magnitude, float* __restrict spectrum) {
  const int vectorised = count & ~7;
  for (int k = 0; k < vectorised; ++k) logMagnitude(k, magnitude, spectrum);
  for (int k = vectorised; k < count; ++k) logMagnitude(k, magnitude, spectrum);
}

// The real parts of an interleaved spectrum.
PER_BIN_LOOP void realParts(int count, const float* __restrict spectrum, float* __restrict out) {
  for (int k = 0; k < count; ++k) out[k] = spectrum[2 * k];
}

PER_BIN_LOOP void multiply(int count, float* __restrict x, const float* __restrict by) {
  const int vectorised = count & ~7;
  for (int i = 0; i < vectorised; ++i) x[i] *= by[i];
  for (int i = vectorised; i < count; ++i) x[i] *= by[i];
}

PER_BIN_LOOP void whiten(int count, float* __restrict magnitude, const float* __restrict logEnvelope) {
  const int vectorised = count & ~7;
  for (int k = 0; k < vectorised; ++k) magnitude[k] *= fastExp(-logEnvelope[k]);
  for (int k = vectorised; k < count; ++k) magnitude[k] *= fastExp(-logEnvelope[k]);
}

// x = a * b, and x rotated by half its length (centred on sample 0) into
// rotated; returns the sum of the squares of x.
PER_BIN_LOOP float windowFrame(int count, const float* __restrict a, const float* __restrict b,
                                    float* __restrict x, float* __restrict rotated) {
  const int vectorised = count & ~7;
  for (int i = 0; i < vectorised; ++i) x[i] = a[i] * b[i];
  for (int i = vectorised; i < count; ++i) x[i] = a[i] * b[i];
  const int half = count / 2;
  std::memcpy(rotated, x + half, sizeof(float) * size_t(count - half));
  std::memcpy(rotated + (count - half), x, sizeof(float) * size_t(half));
  float lanes[8] = {};
  int i = 0;
  for (; i + 8 <= count; i += 8)
    for (int j = 0; j < 8; ++j) lanes[j] += x[i + j] * x[i + j];
  for (; i < count; ++i) lanes[0] += x[i] * x[i];
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

PER_BIN_LOOP void addWindowed(int count, const float* __restrict frame, const float* __restrict window,
                                   float scale, float* __restrict accumulator) {
  const int vectorised = count & ~7;
  for (int i = 0; i < vectorised; ++i) accumulator[i] += frame[i] * window[i] * scale;
  for (int i = vectorised; i < count; ++i) accumulator[i] += frame[i] * window[i] * scale;
}

// Adds the frame, rotated back by half its length and windowed, into the
// accumulator, a ring of n samples whose position 0 is at start: sample j
// lands at (start + j) mod n and comes from frame[(j + n/2) mod n]. Split
// where either index wraps, so each piece is a plain vectorisable loop.
void overlapAdd(int n, const float* frame, const float* window, float scale, float* accumulator, int start) {
  for (int j = 0; j < n;) {
    const int to = (start + j) % n, from = (j + n / 2) % n;
    const int length = std::min({n - j, n - to, n - from});
    addWindowed(length, frame + from, window + j, scale, accumulator + to);
    j += length;
  }
}

// One peak's region, moved as a piece: each bin lands where it is louder
// than what an earlier region left there, its phase turned with the peak's.
// A region never overlaps itself, so its bins are independent.
PER_BIN_LOOP void moveRegion(int count, const float* __restrict magnitude, const float* __restrict phase,
                             float rotation, float* __restrict toMagnitude, float* __restrict toPhase) {
  for (int b = 0; b < count; ++b) {
    const bool louder = magnitude[b] > toMagnitude[b];
    toMagnitude[b] = louder ? magnitude[b] : toMagnitude[b];
    toPhase[b] = louder ? phase[b] + rotation : toPhase[b];
  }
}

// Where each output bin reads the envelope: the formant factor, then the
// scramble warp between 100 Hz and 8 kHz. The warp's phase pi*t is
// pi*(t0[k] + delta) with delta = ln(formant factor) / ln 80 the same for
// every bin, so sin and cos of pi*t0 come from tables and one rotation.
struct Warp {
  float formantFactor, logFormantFactor, depth, shape0, shape1, shape2, rotateSin, rotateCos;
};
constexpr float kLogLow = 4.60517019f, kLogHigh = 8.98719682f, kLogSpan = 4.38202663f;  // ln 100, ln 8000, ln 80

inline float sourceBin(int k, Warp w, const float* __restrict logBinHz, const float* __restrict sinT0,
                       const float* __restrict cosT0) {
  const float s = w.formantFactor * float(k);
  const float lg = w.logFormantFactor + logBinHz[k];
  const float s1 = sinT0[k] * w.rotateCos + cosT0[k] * w.rotateSin;
  const float c1 = cosT0[k] * w.rotateCos - sinT0[k] * w.rotateSin;
  const float s2 = 2 * s1 * c1, s3 = s1 * (3 - 4 * s1 * s1);
  const float warp = w.shape0 * s1 + 0.5f * w.shape1 * s2 + 0.33f * w.shape2 * s3;
  const bool inside = lg > kLogLow && lg < kLogHigh;
  return inside ? s * fastExp(w.depth * warp) : s;
}
PER_BIN_LOOP void sourceBins(int count, Warp w, const float* __restrict logBinHz, const float* __restrict sinT0,
                                  const float* __restrict cosT0, float* __restrict out) {
  const int vectorised = count & ~7;
  if (w.depth > 0) {
    for (int k = 0; k < vectorised; ++k) out[k] = sourceBin(k, w, logBinHz, sinT0, cosT0);
    for (int k = vectorised; k < count; ++k) out[k] = sourceBin(k, w, logBinHz, sinT0, cosT0);
  } else {
    for (int k = 0; k < vectorised; ++k) out[k] = w.formantFactor * float(k);
    for (int k = vectorised; k < count; ++k) out[k] = w.formantFactor * float(k);
  }
}

// Envelope at fractional bin s: flat below bin 1, a gentle roll-off past the top.
PER_BIN_LOOP void envelopeAt(int count, const float* __restrict source, const float* __restrict env, int top,
                float* __restrict out) {
  const float topBin = float(top);
  for (int k = 0; k < count; ++k) {
    const float s = source[k];
    if (s <= 1) {
      out[k] = env[1];
    } else if (s >= topBin) {
      out[k] = env[top] - 0.0005f * (s - topBin);
    } else {
      const int i = int(s);
      out[k] = env[i] + (env[i + 1] - env[i]) * (s - float(i));
    }
  }
}

inline void synthesiseBin(int k, float tilt, const float* __restrict tiltOctaves, const float* __restrict envelope,
                          const float* __restrict magnitude, const float* __restrict phase, float* __restrict amplitude,
                          float* __restrict spectrum) {
  const float a = fastExp(tiltOctaves[k] * tilt + envelope[k]) * magnitude[k];
  float sine, cosine;
  fastSinCos(phase[k], sine, cosine);
  amplitude[k] = a;
  spectrum[2 * k] = a * cosine;
  spectrum[2 * k + 1] = a * sine;
}
PER_BIN_LOOP void synthesiseBins(int count, float tilt, const float* __restrict tiltOctaves, const float* __restrict envelope,
                    const float* __restrict magnitude, const float* __restrict phase, float* __restrict amplitude,
                    float* __restrict spectrum) {
  const int vectorised = count & ~7;
  for (int k = 0; k < vectorised; ++k)
    synthesiseBin(k, tilt, tiltOctaves, envelope, magnitude, phase, amplitude, spectrum);
  for (int k = vectorised; k < count; ++k)
    synthesiseBin(k, tilt, tiltOctaves, envelope, magnitude, phase, amplitude, spectrum);
}

}  // namespace

struct EfficientVoice::Impl {
  // Configuration.
  double rate;
  int n, half, hop;
  float omega, binHz, olaScale;
  int minLag, maxLag;
  float meanPitchRate, flattenSmoothing, loudnessSmoothing, transientAverageRate;

  // The frame's transforms run in place on FFTW's arrays: fft.real() takes
  // the rotated frame, the cepstrum and the synthesised frame in turn.
  std::unique_ptr<RealFft> fft;
  std::unique_ptr<FrameAutocorrelation> autocorrelation;

  // Tables.
  std::vector<float> window, windowAutocorr, lifter, expectedAdvance, logBinHz, warpSin, warpCos, tiltOctaves;
  // Display band b covers bins [bandBegin[b], bandEnd[b]), in order.
  int bandBegin[kDisplayBands] = {}, bandEnd[kDisplayBands] = {};
  float binsPerBand[kDisplayBands] = {};

  // Buffers. The history is a ring of n samples stored twice over, so the
  // newest n always lie in one piece: history[write, write + n). The
  // accumulator is a ring of n whose oldest sample is at accumulatorStart.
  std::vector<float> history, outputHop, accumulator, magnitude, trueFreq, previousPhase, phase, synthMagnitude,
      synthPhase, logEnvelope, normCorr, sourceBin, envelopeValue, amplitude;
  std::vector<int> peaks, peakOfBin, previousPeakOfBin;
  std::vector<float> peakTheta, peakFreq, previousPeakTheta, previousPeakFreq;
  float bandEnergy[kDisplayBands] = {};

  // Scalar state.
  int write = 0;             // next history slot, 0..n-1
  int fill = 0;              // samples since the last frame, 0..hop-1
  int accumulatorStart = 0;  // a multiple of hop
  int transientHold = 0;
  float averageEnergy = 0;
  bool hadPeaks = false;
  float pitchHistory[3] = {0, 0, 0};
  int unvoicedRun = 0;
  bool track = false;
  int voicedCount = 0;
  float meanLogPitch = 0;
  float flattenCorrection = 0;
  DriftGenerator pitchDrift, formantDrift;
  uint32_t rng = 0x9E3779B9u;
  float smoothedIn = 0, smoothedOut = 0, previousGain = 1;

  Impl(double sampleRate, int fftSize);
  void frame(const ScramblerParams& p, Meters& meters);
  float detectPitch(float rms);
  bool trackPitch(float f0, float flatten);
  void shiftPeaks(float f0, float rho, bool continuity);
  void keepSpectrum();
  void applyEnvelope(const ScramblerParams& p, float driftFormant);
  void updateBands(Meters& meters);
};

EfficientVoice::Impl::Impl(double sampleRate, int fftSize) : rate(sampleRate), n(fftSize) {
  half = n / 2;
  hop = n / kOverlap;
  omega = float(2 * std::numbers::pi * hop / n);
  binHz = float(rate / n);
  olaScale = float(1.0 / (6.0 * n));
  minLag = int(rate / 400);
  maxLag = std::min(half - 2, int(rate / 60));
  const double x = hop / rate;
  meanPitchRate = float(1 - std::exp(-x / 3));
  flattenSmoothing = float(1 - std::exp(-x / 0.015));
  loudnessSmoothing = float(1 - std::exp(-2 * x));
  transientAverageRate = float(1 - std::exp(-x / 0.05));
  pitchDrift.increment = float(x / 1.7);
  formantDrift.increment = float(x / 2.9);
  pitchDrift.next = 0.62f;
  formantDrift.next = -0.41f;

  window.resize(n);
  windowAutocorr.resize(n);
  lifter.resize(n);
  const int lifterLength = std::max(8, int(0.0016 * rate));
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    window[i] = float(0.5 - 0.5 * std::cos(a));
    windowAutocorr[i] = float((1.0 - double(i) / n) * (2.0 / 3.0 + std::cos(a) / 3.0) + std::sin(a) / (2 * std::numbers::pi));
    // Lifter over quefrency, with the 1/N that makes the cepstrum round trip exact.
    const int q = std::min(i, n - i);
    const int l2 = lifterLength / 2;
    double w = 0;
    if (q <= l2)
      w = 1;
    else if (q <= lifterLength)
      w = 0.5 + 0.5 * std::cos(std::numbers::pi * (q - l2) / double(lifterLength - l2));
    lifter[i] = float(w / n);
  }

  expectedAdvance.resize(half);
  logBinHz.resize(half);
  warpSin.resize(half);
  warpCos.resize(half);
  tiltOctaves.resize(half);
  for (int k = 0; k < half; ++k) {
    // k * omega reduced exactly: omega is a whole fraction of a turn.
    expectedAdvance[k] = float(2 * std::numbers::pi * double((int64_t(k) * hop) % n) / n);
    const double f = k * rate / n;
    logBinHz[k] = k > 0 ? float(std::log(f)) : 0.0f;
    const double t0 = (double(logBinHz[k]) - std::log(100.0)) / std::log(80.0);
    warpSin[k] = float(std::sin(std::numbers::pi * t0));
    warpCos[k] = float(std::cos(std::numbers::pi * t0));
    tiltOctaves[k] = float(std::log2(std::max(f, 150.0) / 1000.0));
    const int band = k > 0 ? displayBand(f) : -1;
    if (band >= 0) {
      if (binsPerBand[band] == 0) bandBegin[band] = k;
      bandEnd[band] = k + 1;
      binsPerBand[band] += 1;
    }
  }

  history.assign(2 * n, 0.0f);
  outputHop.assign(n, 0.0f);
  accumulator.assign(n, 0.0f);
  logEnvelope.assign(half + 1, 0.0f);
  for (auto* v : {&magnitude, &trueFreq, &previousPhase, &phase, &synthMagnitude, &synthPhase, &peakTheta, &peakFreq,
                  &previousPeakTheta, &previousPeakFreq, &sourceBin, &envelopeValue, &amplitude})
    v->assign(half, 0.0f);
  normCorr.assign(std::max(maxLag + 2, 1), 0.0f);
  peaks.assign(half, 0);
  peakOfBin.assign(half, -1);
  previousPeakOfBin.assign(half, -1);

  fft.reset(new (std::nothrow) RealFft(n));
  autocorrelation.reset(new (std::nothrow) FrameAutocorrelation(n, maxLag, windowAutocorr.data()));
}

// The windowed frame is already in the autocorrelation's input.
float EfficientVoice::Impl::detectPitch(float rms) {
  if (rms <= 0.002f || maxLag - minLag < 2) return 0;
  const LagRange lags{minLag, maxLag};
  const float best = autocorrelation->compute(lags, normCorr.data());
  const float threshold = hadPeaks ? 0.38f : 0.45f;
  if (!(best > threshold)) return 0;
  // The shortest period near the best one, taken at an inner peak.
  const float* r = normCorr.data();
  for (int tau = minLag + 1; tau < maxLag; ++tau) {
    if (r[tau] >= 0.88f * best && isLocalPeak(r, tau, lags))
      return float(rate / (tau + parabolicPeakOffset(r[tau - 1], r[tau], r[tau + 1])));
  }
  return 0;
}

// Returns whether the frame counts as voiced; updates the flatten correction.
bool EfficientVoice::Impl::trackPitch(float f0, float flatten) {
  // Both counters only matter while small; capping them keeps a voice that
  // runs for months from overflowing.
  constexpr int kCountCap = 1 << 24;
  if (f0 <= 0) {
    unvoicedRun = std::min(unvoicedRun + 1, kCountCap);
    return false;
  }
  const float e = std::log(f0);
  if (track && voicedCount > 20 && std::fabs(e - meanLogPitch) > 0.75f) {
    unvoicedRun = std::min(unvoicedRun + 1, kCountCap);  // an octave slip or a stray detection
    return false;
  }
  const bool reset = !track || unvoicedRun > 3;
  if (reset) {
    pitchHistory[0] = pitchHistory[1] = pitchHistory[2] = e;
  } else {
    pitchHistory[0] = pitchHistory[1];
    pitchHistory[1] = pitchHistory[2];
    pitchHistory[2] = e;
  }
  unvoicedRun = 0;
  const float med = median3(pitchHistory[0], pitchHistory[1], pitchHistory[2]);
  if (track) {
    voicedCount = std::min(voicedCount + 1, kCountCap);
    meanLogPitch += (med - meanLogPitch) * std::max(meanPitchRate, 1.0f / float(voicedCount));
  } else {
    meanLogPitch = med;
    track = true;
    voicedCount = 1;
  }
  const float v = std::clamp(-flatten * (med - meanLogPitch), -kFiveSemitones, kFiveSemitones);
  if (reset)
    flattenCorrection = v;
  else
    flattenCorrection += (v - flattenCorrection) * flattenSmoothing;
  return true;
}

// Unvoiced frames, and frames without peaks, are synthesised as analysed.
void EfficientVoice::Impl::keepSpectrum() {
  std::copy(magnitude.begin(), magnitude.end(), synthMagnitude.begin());
  std::copy(phase.begin(), phase.end(), synthPhase.begin());
  hadPeaks = false;
}

void EfficientVoice::Impl::shiftPeaks(float f0, float rho, bool continuity) {
  const float* mag = magnitude.data();
  float lanes[4] = {};  // bin 0 is zero, so it may join the first lane
  int k = 0;
  for (; k + 4 <= half; k += 4)
    for (int j = 0; j < 4; ++j) lanes[j] = mag[k + j] > lanes[j] ? mag[k + j] : lanes[j];
  for (; k < half; ++k) lanes[0] = mag[k] > lanes[0] ? mag[k] : lanes[0];
  const float vmax = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  const float floor = 0.001f * vmax;
  int count = 0;
  int* const peakList = peaks.data();
  int l = 2;
#if defined(__SSE2__)
  // Four bins at a time; only the peaks found cost a store.
  const __m128 floorLanes = _mm_set1_ps(floor);
  for (; l + 3 <= half - 3; l += 4) {
    const __m128 m = _mm_loadu_ps(mag + l);
    const __m128 peak = _mm_and_ps(
        _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(m, floorLanes), _mm_cmpgt_ps(m, _mm_loadu_ps(mag + l - 1))),
                   _mm_and_ps(_mm_cmpge_ps(m, _mm_loadu_ps(mag + l + 1)), _mm_cmpgt_ps(m, _mm_loadu_ps(mag + l - 2)))),
        _mm_cmpge_ps(m, _mm_loadu_ps(mag + l + 2)));
    for (unsigned bits = unsigned(_mm_movemask_ps(peak)); bits != 0; bits &= bits - 1)
      peakList[count++] = l + std::countr_zero(bits);
  }
#endif
  for (; l <= half - 3; ++l) {
    const float m = mag[l];
    // Branch-free: peaks are rare and unpredictable.
    const bool peak = (m > floor) & (m > mag[l - 1]) & (m >= mag[l + 1]) & (m > mag[l - 2]) & (m >= mag[l + 2]);
    peakList[count] = l;
    count += peak;
  }
  if (count == 0) {
    keepSpectrum();
    return;
  }
  continuity = continuity && hadPeaks;
  const float harmonicsPerBin = binHz / f0;
  std::fill(synthMagnitude.begin(), synthMagnitude.end(), 0.0f);
  peakOfBin[0] = -1;
  int start = 1;
  for (int m = 0; m < count; ++m) {
    const int p = peaks[m];
    int end = half - 1;
    if (m + 1 < count) {
      end = p + 1;
      float lowest = mag[end];
      const int next = peaks[m + 1];
      for (int j = p + 2; j < next; ++j) {
        const bool lower = mag[j] < lowest;
        lowest = lower ? mag[j] : lowest;
        end = lower ? j : end;
      }
    }
    const float f = trueFreq[p];
    const float h = f * harmonicsPerBin;
    const bool harmonic = h > 0.5f && std::fabs(h - roundNearest(h)) < 0.25f;
    const float u = harmonic ? rho * f : f;
    const int shift = roundHalfAway(u - f);
    float theta;
    const int j = previousPeakOfBin[p];
    if (continuity && harmonic && j >= 0)
      theta = previousPeakTheta[j] + (previousPeakFreq[j] + u) * 0.5f * omega;
    else
      theta = phase[p];
    theta = wrapPhase(theta);
    peakTheta[m] = theta;
    peakFreq[m] = u;
    const float rotation = theta - phase[p];
    std::fill(peakOfBin.begin() + start, peakOfBin.begin() + end + 1, m);
    // Only the bins whose target lands inside 1..N/2-1.
    const int first = std::max(start, 1 - shift), last = std::min(end, half - 1 - shift);
    if (first <= last)
      moveRegion(last - first + 1, mag + first, phase.data() + first, rotation, synthMagnitude.data() + first + shift,
                 synthPhase.data() + first + shift);
    start = end + 1;
  }
  peakOfBin.swap(previousPeakOfBin);
  peakTheta.swap(previousPeakTheta);
  peakFreq.swap(previousPeakFreq);
  hadPeaks = true;
}

void EfficientVoice::Impl::applyEnvelope(const ScramblerParams& p, float driftFormant) {
  // Reading the envelope lower down moves the formants up.
  Warp w;
  w.logFormantFactor = -(p.formant + 0.6f * p.drift * driftFormant) * float(std::log(2.0) / 12.0);
  w.formantFactor = std::exp(w.logFormantFactor);
  w.depth = p.scramble;
  w.shape0 = p.shape0;
  w.shape1 = p.shape1;
  w.shape2 = p.shape2;
  const double delta = std::numbers::pi * w.logFormantFactor / std::log(80.0);
  w.rotateSin = float(std::sin(delta));
  w.rotateCos = float(std::cos(delta));
  sourceBins(half, w, logBinHz.data(), warpSin.data(), warpCos.data(), sourceBin.data());
  envelopeAt(half, sourceBin.data(), logEnvelope.data(), half - 1, envelopeValue.data());
  float* const spectrum = fft->spectrum();
  synthesiseBins(half, p.tilt * float(std::log(10.0) / 20.0), tiltOctaves.data(), envelopeValue.data(),
                 synthMagnitude.data(), synthPhase.data(), amplitude.data(), spectrum);
  spectrum[0] = spectrum[1] = spectrum[2 * half] = spectrum[2 * half + 1] = 0;
  // Only the bins the bands cover, about a third of them at 48 kHz.
  for (int b = 0; b < kDisplayBands; ++b) {
    float energy = bandEnergy[b];
    for (int k = bandBegin[b]; k < bandEnd[b]; ++k) energy += amplitude[k] * amplitude[k];
    bandEnergy[b] = energy;
  }
}

void EfficientVoice::Impl::updateBands(Meters& meters) {
  for (int b = 0; b < kDisplayBands; ++b) {
    const float v =
        fastLog(std::sqrt(bandEnergy[b] / std::max(binsPerBand[b], 1.0f)) * 2.0f / float(n) + 1e-9f) * 0.434294482f;
    const float level = std::clamp((20 * v + 72) / 60, 0.0f, 1.0f);
    float band = meters.bands[b].load(std::memory_order_relaxed);
    band += (level - band) * (level > band ? 0.5f : 0.06f);
    meters.bands[b].store(band, std::memory_order_relaxed);
    bandEnergy[b] = 0;
  }
}

void EfficientVoice::Impl::frame(const ScramblerParams& p, Meters& meters) {
  const float* const input = history.data() + write;  // the newest n samples, oldest first
  // Window; its RMS gates the pitch search. The frame goes to the pitch
  // search as it is and to the analysis centred on sample 0, so the phases
  // refer to the window's middle.
  const float rms =
      std::sqrt(windowFrame(n, input, window.data(), autocorrelation->frame(), fft->real()) / float(n));
  fft->forward();
  analyseBins(half, fft->spectrum(), expectedAdvance.data(), previousPhase.data(), magnitude.data(), phase.data(),
              trueFreq.data());
  magnitude[0] = 0;
  trueFreq[0] = 0;

  // Transients: hold the phases for half an overlap after an onset, then
  // reset them once the onset reaches the window centre.
  double newest = 0;
  for (int i = n - hop; i < n; ++i) newest += double(input[i]) * input[i];
  const float e = float(newest / hop);
  bool continuity = true;
  if (transientHold == 0) {
    if (e > 1e-6f && e > 6 * averageEnergy) transientHold = kOverlap / 2;
  } else {
    --transientHold;
    continuity = transientHold != 0;
  }
  averageEnergy += (e - averageEnergy) * transientAverageRate;

  // Envelope: low quefrencies of the real cepstrum.
  float* const spectrum = fft->spectrum();
  logMagnitudes(half, magnitude.data(), spectrum);
  spectrum[0] = spectrum[2];
  spectrum[2 * half] = spectrum[2 * half - 2];
  spectrum[2 * half + 1] = 0;
  fft->inverse();
  multiply(n, fft->real(), lifter.data());
  fft->forward();
  realParts(half + 1, spectrum, logEnvelope.data());

  whiten(half, magnitude.data(), logEnvelope.data());
  magnitude[0] = 0;

  const float f0 = detectPitch(rms);
  const bool voiced = trackPitch(f0, p.flatten);
  const float driftPitch = pitchDrift.step(rng);
  const float driftFormant = formantDrift.step(rng);
  const float rho = std::clamp(float(std::exp((p.pitch + p.drift * driftPitch) * std::log(2.0) / 12.0 +
                                              flattenCorrection)),
                               0.5f, 2.0f);
  meters.inputPitch.store(f0, std::memory_order_relaxed);
  meters.outputPitch.store(voiced ? f0 * rho : 0.0f, std::memory_order_relaxed);

  if (voiced)
    shiftPeaks(f0, rho, continuity);
  else
    keepSpectrum();

  applyEnvelope(p, driftFormant);
  updateBands(meters);

  fft->inverse();
  overlapAdd(n, fft->real(), window.data(), olaScale, accumulator.data(), accumulatorStart);

  // Loudness follows the input with a 0.5 s time constant. The hop that
  // leaves the accumulator is whole: n is a multiple of hop.
  float* const done = accumulator.data() + accumulatorStart;
  double out = 0;
  for (int i = 0; i < hop; ++i) out += double(done[i]) * done[i];
  const float eout = float(out / hop);
  if (e > 1e-7f) {
    smoothedIn += (e - smoothedIn) * loudnessSmoothing;
    smoothedOut += (eout - smoothedOut) * loudnessSmoothing;
  }
  const float gain = std::clamp(std::sqrt((smoothedIn + 1e-9f) / (smoothedOut + 1e-9f)), 0.5f, 2.0f);
  const float gainStep = (gain - previousGain) / float(hop);
  for (int i = 0; i < hop; ++i) outputHop[i] = softKnee((previousGain + float(i) * gainStep) * done[i], 0.7f, 0.3f);
  previousGain = gain;
  std::fill(done, done + hop, 0.0f);
  accumulatorStart = (accumulatorStart + hop) % n;
}

int EfficientVoice::fftSizeForRate(double rate) {
  int n = 256;
  while (0.04 * rate > n && n < (1 << 20)) n *= 2;
  return n;
}

EfficientVoice::EfficientVoice(double rate, int fftSize) {
  const bool powerOfTwo = fftSize >= 64 && fftSize <= (1 << 20) && (fftSize & (fftSize - 1)) == 0;
  if (!powerOfTwo || !(rate >= 1000 && rate <= 1e6)) return;
  try {
    impl_ = std::make_unique<Impl>(rate, fftSize);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!impl_->fft || !impl_->fft->valid() || !impl_->autocorrelation || !impl_->autocorrelation->valid())
    impl_.reset();
}

EfficientVoice::~EfficientVoice() = default;

bool EfficientVoice::valid() const { return impl_ != nullptr; }
int EfficientVoice::fftSize() const { return impl_ ? impl_->n : 0; }
int EfficientVoice::hop() const { return impl_ ? impl_->hop : 0; }

void EfficientVoice::process(const float* in, float* out, int count, const AtomicParams& params, Meters& meters) {
  if (count <= 0) return;
  if (!impl_ || params.bypass.load(std::memory_order_relaxed) != 0) {
    if (in != out) std::memmove(out, in, sizeof(float) * size_t(count));
    for (auto& band : meters.bands) band.store(band.load(std::memory_order_relaxed) * 0.9f, std::memory_order_relaxed);
    return;
  }
  Impl& v = *impl_;
  for (int i = 0; i < count; ++i) {
    const float x = in[i];  // read first: in and out may alias
    v.history[v.write] = v.history[v.write + v.n] = x;
    out[i] = v.outputHop[v.fill];
    if (++v.write == v.n) v.write = 0;
    if (++v.fill == v.hop) {
      v.frame(boundedVoice(params.load()), meters);
      v.fill = 0;
    }
  }
}

}  // namespace scrambler
