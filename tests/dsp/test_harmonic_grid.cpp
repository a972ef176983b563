#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "dsp/harmonic_grid.h"

using namespace qkd;

TEST(HarmonicGrid, HarmonicCount) {
  const struct {
    float pitch;
    int expected;
  } cases[] = {{125.0f, 62},
               {16.0f, 7},
               {8.0f, 3},
               {180.0f, 89},
               {100.0f, 49},
               // counts a 16-bit result cannot hold come out as 0, not as undefined behaviour
               {1e9f, 0},
               {-1e9f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto &c : cases) EXPECT_EQ(harmonic_count(c.pitch), c.expected) << c.pitch;
}

TEST(HarmonicGrid, VoicedHarmonicCount) {
  EXPECT_EQ(voiced_harmonic_count(100.0f, 0.5f), 25);  // 24.5 + 0.5 rounds up
  EXPECT_EQ(voiced_harmonic_count(100.0f, 0.0f), 0);
  EXPECT_EQ(voiced_harmonic_count(100.0f, 1.0f), 49);
}

TEST(HarmonicGrid, ClampedRatio) {
  EXPECT_EQ(clamped_ratio(3, 4), 0.75f);
  EXPECT_EQ(clamped_ratio(5, 4), 1.0f);
  EXPECT_EQ(clamped_ratio(1, 0), 0.0f);
  EXPECT_EQ(clamped_ratio(1, -3), 0.0f);
}

class ResampleBands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 91; ++i) src[i] = 1.0f + static_cast<float>(i) * 0.5f + (i % 3 == 0 ? 0.25f : 0.0f);
    dst.fill(-7.0f);
  }
  std::array<float, 91> src{};
  std::array<float, 90> dst{};
};

TEST_F(ResampleBands, EqualPeriodsCopyAndZeroTheRest) {
  resample_bands(80.0f, 80.0f, 5, src.data(), dst.data(), 90);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dst[i], src[i]);
  for (int i = 5; i < 90; ++i) EXPECT_EQ(dst[i], 0.0f) << i;
}

TEST_F(ResampleBands, HalfPeriodTakesEveryOtherHarmonic) {
  resample_bands(125.0f, 62.5f, 3, src.data(), dst.data(), 90);
  EXPECT_EQ(dst[0], src[1]);
  EXPECT_EQ(dst[1], src[3]);
  EXPECT_EQ(dst[2], src[5]);
  for (int i = 3; i < 90; ++i) EXPECT_EQ(dst[i], 0.0f) << i;
}

TEST_F(ResampleBands, DoublePeriodRampsFromZeroThenInterpolates) {
  resample_bands(50.0f, 100.0f, 4, src.data(), dst.data(), 90);
  EXPECT_EQ(dst[0], 0.5f * src[0]);
  EXPECT_EQ(dst[1], src[0]);
  EXPECT_EQ(dst[2], src[0] + (src[1] - src[0]) * 0.5f);
  EXPECT_EQ(dst[3], src[1]);
  EXPECT_EQ(dst[4], 0.0f);
}

// The step is the single-precision ratio of the periods with 24 fraction bits:
// float(80 / 60) and float(100 / 70) differ from the exact quotients in their
// last bit, so the fraction past the first source harmonic is 0x1.555558p-2 and
// 0x1.b6db7p-2, not the 0x1.555554p-2 and 0x1.b6db6cp-2 a wider quotient gives.
TEST_F(ResampleBands, StepComesFromTheSinglePrecisionRatio) {
  std::array<float, 91> ramp{};
  for (int i = 0; i < 91; ++i) ramp[i] = static_cast<float>(i);
  resample_bands(80.0f, 60.0f, 1, ramp.data(), dst.data(), 90);
  EXPECT_EQ(dst[0], 0x1.555558p-2f);
  resample_bands(100.0f, 70.0f, 1, ramp.data(), dst.data(), 90);
  EXPECT_EQ(dst[0], 0x1.b6db7p-2f);
}
