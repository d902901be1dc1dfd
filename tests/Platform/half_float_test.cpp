// The model layer's own half-precision conversion, against fixed bit patterns
// and, for every half and a wide sweep of floats, against LibTorch's.
#include "CoreML/MLMultiArray.h"

#include <c10/util/Half.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

TEST(HalfFloat, KnownValuesConvertBothWays) {
  struct Case {
    uint16_t half;
    float value;
  };
  const Case cases[] = {
      {0x0000, 0.0f},          {0x8000, -0.0f},           {0x3c00, 1.0f},
      {0xbc00, -1.0f},         {0x3800, 0.5f},            {0x4000, 2.0f},
      {0x3555, 0.333251953125f}, {0x7bff, 65504.0f},      {0xfbff, -65504.0f},
      {0x0400, 0x1p-14f},      {0x03ff, 0x3ffp-24f},      {0x0001, 0x1p-24f},
      {0x8001, -0x1p-24f},     {0x0200, 0x1p-15f},        {0x7c00, std::numeric_limits<float>::infinity()},
      {0xfc00, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(float16ToFloat(c.half)), bitsOf(c.value)) << std::hex << c.half;
    EXPECT_EQ(floatToFloat16(c.value), c.half) << c.value;
  }
}

TEST(HalfFloat, RoundsToNearestEvenAtEveryBoundary) {
  struct Case {
    float value;
    uint16_t half;
  };
  const Case cases[] = {
      {1.0f + 0x1p-11f, 0x3c00},            // halfway, to the even 1.0
      {1.0f + 3 * 0x1p-11f, 0x3c02},        // halfway, to the even 1 + 2^-9
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01}, // above halfway
      {65519.0f, 0x7bff},                   // below the halfway point to infinity
      {65520.0f, 0x7c00},                   // halfway: rounds up to infinity
      {1e10f, 0x7c00},
      {0x1p-25f, 0x0000},                   // half the smallest subnormal: to even zero
      {0x1.000002p-25f, 0x0001},            // just above
      {3 * 0x1p-25f, 0x0002},               // 1.5 units: to even 2
      {0x1p-14f - 0x1p-25f, 0x0400},        // rounds up into the smallest normal
      {0x1p-30f, 0x0000},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {-std::numeric_limits<float>::denorm_min(), 0x8000},
      {2049.0f, 0x6800},                    // halfway between 2048 and 2050: to even 2048
      {2051.0f, 0x6802},
  };
  for (const Case& c : cases) EXPECT_EQ(floatToFloat16(c.value), c.half) << std::hexfloat << c.value;
}

TEST(HalfFloat, NaNStaysNaN) {
  for (uint16_t half : {uint16_t(0x7e00), uint16_t(0x7c01), uint16_t(0xfe00), uint16_t(0x7fff)}) {
    const float value = float16ToFloat(half);
    EXPECT_TRUE(std::isnan(value)) << std::hex << half;
    EXPECT_EQ(std::signbit(value), bool(half & 0x8000));
    const uint16_t back = floatToFloat16(value);
    EXPECT_EQ(back & 0x7c00, 0x7c00);
    EXPECT_NE(back & 0x03ff, 0);
    EXPECT_EQ(back & 0x8000, half & 0x8000);
  }
  EXPECT_TRUE(std::isnan(float16ToFloat(floatToFloat16(std::nanf("")))));
}

TEST(HalfFloat, AgreesWithLibTorchForEveryHalfAndAFloatSweep) {
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const float ours = float16ToFloat(uint16_t(bits));
    const float theirs = static_cast<float>(c10::Half(uint16_t(bits), c10::Half::from_bits()));
    if (std::isnan(theirs)) {
      EXPECT_TRUE(std::isnan(ours)) << std::hex << bits;
    } else {
      ASSERT_EQ(bitsOf(ours), bitsOf(theirs)) << std::hex << bits;
    }
  }
  // Every float whose bits are a multiple of 4099, plus each one's neighbours.
  for (uint64_t base = 0; base <= 0xffffffffu; base += 4099) {
    for (uint64_t bits = base == 0 ? 0 : base - 1; bits <= base + 1 && bits <= 0xffffffffu; ++bits) {
      const float value = std::bit_cast<float>(uint32_t(bits));
      const uint16_t ours = floatToFloat16(value);
      const uint16_t theirs = c10::Half(value).x;
      if (std::isnan(value)) {
        EXPECT_EQ(ours & 0x7c00, 0x7c00);
        EXPECT_NE(ours & 0x03ff, 0);
      } else {
        ASSERT_EQ(ours, theirs) << std::hexfloat << value;
      }
    }
  }
}

}  // namespace
