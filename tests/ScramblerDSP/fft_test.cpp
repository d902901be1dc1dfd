/*
 * Checks the real FFT through known numbers: where a tone lands, how a round trip scales, and that
 * transforms on the object's own arrays agree bit for bit with those that copy in and out.
 */
#include "fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using scrambler::RealFft;

TEST(RealFft, ForwardFindsTheToneBinAndInverseRoundTripsScaledByN) {
  for (int n : {256, 2048, 4096}) {
    RealFft fft(n);
    ASSERT_TRUE(fft.valid());
    std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1), back(n);
    for (int i = 0; i < n; ++i) x[i] = std::cos(2 * std::numbers::pi * 5 * i / n) + 0.25f;
    fft.forward(x.data(), re.data(), im.data());
    // The offset sums to n / 4 in bin 0 and the five-cycle cosine puts n / 2 in bin 5: 64 and 128
    // for n = 256.
    EXPECT_NEAR(re[0], 0.25 * n, 1e-2 * n);
    EXPECT_NEAR(re[5], 0.5 * n, 1e-2 * n);
    EXPECT_NEAR(re[6], 0.0, 1e-2 * n);
    fft.inverse(re.data(), im.data(), back.data());
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[i] / n, x[i], 1e-4);
  }
}

TEST(RealFft, TransformsOnItsOwnArraysMatchTheCopyingForms) {
  const int n = 512;
  RealFft fft(n);
  ASSERT_TRUE(fft.valid());
  std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1);
  // 7.3 cycles do not fit the block, so energy leaks across the bins and the comparison covers
  // more than near-zero values.
  for (int i = 0; i < n; ++i) x[i] = float(std::sin(2 * std::numbers::pi * 7.3 * i / n) + 0.1 * (i % 5));
  fft.forward(x.data(), re.data(), im.data());

  std::copy(x.begin(), x.end(), fft.real());
  fft.forward();
  for (int k = 0; k <= n / 2; ++k) {
    ASSERT_EQ(fft.spectrum()[2 * k], re[k]) << k;
    ASSERT_EQ(fft.spectrum()[2 * k + 1], im[k]) << k;
  }
  for (int i = 0; i < n; ++i) ASSERT_EQ(fft.real()[i], x[i]) << "forward() keeps its input";

  fft.inverse();
  for (int i = 0; i < n; ++i) ASSERT_NEAR(fft.real()[i] / n, x[i], 1e-5);
}
