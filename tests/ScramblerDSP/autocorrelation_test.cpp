#include "autocorrelation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using scrambler::FrameAutocorrelation;
using scrambler::LagRange;

namespace {

// A Hann-windowed frame of a sawtooth-like tone, and the window's normalised
// autocorrelation that the estimator divides by.
struct WindowedTone {
  std::vector<float> frame, windowAutocorr;
  WindowedTone(int n, double period) : frame(n), windowAutocorr(n) {
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * i / n;
      const double phase = 2 * std::numbers::pi * i / period;
      frame[i] = float((0.5 - 0.5 * std::cos(a)) * (std::sin(phase) + 0.4 * std::sin(2 * phase)));
      windowAutocorr[i] = float((1.0 - double(i) / n) * (2.0 / 3.0 + std::cos(a) / 3.0) + std::sin(a) / (2 * std::numbers::pi));
    }
  }
};

}  // namespace

TEST(FrameAutocorrelation, PeaksAtTheToneSPeriodAndRefinesItBetweenLags) {
  const int n = 2048;
  const double period = 100.4;
  WindowedTone tone(n, period);
  const LagRange lags{40, 800};
  FrameAutocorrelation autocorrelation(n, lags.last, tone.windowAutocorr.data());
  ASSERT_TRUE(autocorrelation.valid());
  std::vector<float> r(lags.last + 1), again(lags.last + 1);

  // Twice: the transform's input is reused, and its padding must not carry
  // the previous result into the next frame.
  for (std::vector<float>* out : {&r, &again}) {
    std::copy(tone.frame.begin(), tone.frame.end(), autocorrelation.frame());
    const float best = autocorrelation.compute(lags, out->data());
    EXPECT_GT(best, 0.9f);
    EXPECT_LT(best, 1.1f);
  }
  for (int lag = lags.first; lag <= lags.last; ++lag) ASSERT_EQ(r[lag], again[lag]) << lag;

  int peak = 0;
  for (int lag = lags.first; lag <= lags.last && peak == 0; ++lag)
    if (r[lag] > 0.8f && scrambler::isLocalPeak(r.data(), lag, lags)) peak = lag;
  ASSERT_EQ(peak, 100);
  const float refined = float(peak) + scrambler::parabolicPeakOffset(r[peak - 1], r[peak], r[peak + 1]);
  EXPECT_NEAR(refined, period, 0.05);
}

// The frame is padded only as far as the longest lag needs: every lag up to
// it must still read the plain sum, with nothing wrapped in from the far end.
// Unwindowed noise keeps the far lags' products large enough to show.
TEST(FrameAutocorrelation, NoLagUpToTheLongestWraps) {
  for (const int n : {1024, 2048}) {
    const LagRange lags{1, n == 1024 ? 266 : 800};
    const std::vector<float> flat(static_cast<size_t>(n), 1.0f);
    FrameAutocorrelation autocorrelation(n, lags.last, flat.data());
    ASSERT_TRUE(autocorrelation.valid());
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t state = 12345;
    for (float& v : x) {
      state = state * 1664525u + 1013904223u;
      v = float(state >> 8) / 8388608.0f - 1.0f;
    }
    std::copy(x.begin(), x.end(), autocorrelation.frame());
    std::vector<float> r(size_t(lags.last + 1));
    autocorrelation.compute(lags, r.data());
    double energy = 0;
    for (float v : x) energy += double(v) * v;
    for (int lag = lags.first; lag <= lags.last; ++lag) {
      double sum = 0;
      for (int i = 0; i + lag < n; ++i) sum += double(x[size_t(i)]) * x[size_t(i + lag)];
      ASSERT_NEAR(r[size_t(lag)], sum / energy, 2e-5) << n << " lag " << lag;
    }
  }
}

TEST(NormalisedAutocorrelation, ReadsOneAtThePeriodAndZeroOnSilence) {
  const int span = 400;
  const LagRange lags{40, 266};
  std::vector<float> x(span + lags.last);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(2 * std::numbers::pi * double(i) / 80));
  double e0 = 0;
  for (int i = 0; i < span; ++i) e0 += double(x[i]) * x[i];
  std::vector<double> r(lags.last + 1);
  EXPECT_NEAR(scrambler::normalisedAutocorrelation(x.data(), span, e0, lags, r.data()), 1.0, 1e-6);
  EXPECT_NEAR(r[80], 1.0, 1e-6);
  EXPECT_NEAR(r[120], -1.0, 1e-6);

  std::vector<float> silence(x.size(), 0.0f);
  EXPECT_EQ(scrambler::normalisedAutocorrelation(silence.data(), span, 0.0, lags, r.data()), 0.0);
}

TEST(PeakHelpers, ParabolaVertexAndRangeEnds) {
  // y = 1 - (x - c)^2 sampled at -1, 0, 1 has its vertex at c.
  for (double c : {-0.4, 0.0, 0.3}) {
    auto y = [c](double x) { return 1 - (x - c) * (x - c); };
    EXPECT_NEAR(scrambler::parabolicPeakOffset(y(-1), y(0), y(1)), c, 1e-12) << c;
  }
  EXPECT_EQ(scrambler::parabolicPeakOffset(1.0, 2.0, 3.0), 0.0) << "on a line";

  const double r[] = {5, 4, 3, 3, 6};  // lags 0..4
  const LagRange all{0, 4};
  EXPECT_TRUE(scrambler::isLocalPeak(r, 0, all)) << "a range end compares inwards only";
  EXPECT_FALSE(scrambler::isLocalPeak(r, 1, all));
  EXPECT_TRUE(scrambler::isLocalPeak(r, 4, all));
  EXPECT_TRUE(scrambler::isLocalPeak(r, 2, LagRange{2, 4})) << "3 >= 3 counts as a peak, ties included";
  EXPECT_FALSE(scrambler::isLocalPeak(r, 3, LagRange{0, 4}));
}
