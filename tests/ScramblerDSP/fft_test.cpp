#include "fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using scrambler::RealFft;

TEST(RealFft, ForwardFindsTheToneBinAndInverseRoundTripsScaledByN) {
  for (int n : {256, 2048, 4096}) {
    RealFft fft(n);
    ASSERT_TRUE(fft.valid());
    std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1), back(n);
    for (int i = 0; i < n; ++i) x[i] = std::cos(2 * M_PI * 5 * i / n) + 0.25f;
    fft.forward(x.data(), re.data(), im.data());
    EXPECT_NEAR(re[0], 0.25 * n, 1e-2 * n);
    EXPECT_NEAR(re[5], 0.5 * n, 1e-2 * n);
    EXPECT_NEAR(re[6], 0.0, 1e-2 * n);
    fft.inverse(re.data(), im.data(), back.data());
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[i] / n, x[i], 1e-4);
  }
}
