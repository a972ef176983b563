/*
 * Checks the differential coding of ten LSFs, where each value is the quantized one before it plus
 * a step chosen from its own table. Dequantizing sums the steps and then limits the top and the
 * spacing; quantizing writes the indices and replaces its input with the rebuilt values. Because
 * an LSF builds on the quantized predecessor, an early choice shifts the targets of all later
 * ones.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"

using namespace qkd;

namespace {

using Lsf = std::array<float, 10>;
using Idx = std::array<uint16_t, 10>;

Lsf dequantize(const Idx &index) {
  Lsf lsf{};
  lsf_dequantize(index.data(), lsf.data(), LsfStepTables);
  return lsf;
}

void expect_lsf_near(const Lsf &got, const std::array<double, 10> &want, double tol) {
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(got[i], want[i], tol) << "lsf " << i;
}

}  // namespace

// The first steps add up: 51.36, then 51.36 + 31.68 = 83.04, then 83.04 + 64.26 = 147.30.
TEST(LsfDequantize, AllZeroIndicesGiveRunningSumsOfFirstSteps) {
  expect_lsf_near(dequantize(Idx{}), {51.36, 83.04, 147.30, 221.06, 316.85, 409.70, 528.17, 651.14, 823.58, 932.25},
                  0.01);
}

// The sum overshoots, so the last LSF is set to 3900 and the ones below are pushed down 40 Hz
// apart, to 3660 for the fourth. The third, at 2771.33, is already far enough away and keeps its
// sum.
TEST(LsfDequantize, AllMaximumIndicesClampTopAndSpaceBelow) {
  Idx index{};
  for (int i = 0; i < 10; ++i) index[i] = static_cast<uint16_t>(LsfMaxIndex[i]);
  const Lsf lsf = dequantize(index);
  expect_lsf_near(lsf, {855.16, 1657.12, 2771.33, 3660, 3700, 3740, 3780, 3820, 3860, 3900}, 0.01);
  EXPECT_EQ(lsf[9], 3900.0f);
}

TEST(LsfQuantize, ReproducesIndicesOfItsOwnOutput) {
  const Idx cases[] = {
      {17, 3, 30, 9, 12, 1, 8, 2, 2, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {5, 9, 7, 6, 4, 3, 5, 2, 1, 3},
      {31, 31, 31, 10, 0, 0, 0, 0, 0, 0},
  };
  for (const Idx &index : cases) {
    Lsf lsf = dequantize(index);
    // At 3900 the top limit could have moved the values off their step sums, and the indices could
    // no longer be recovered.
    ASSERT_LT(lsf[9], 3900.0f);
    Idx got{};
    lsf_quantize(lsf.data(), got.data(), LsfStepTables, LsfMaxIndex);
    EXPECT_EQ(got, index);
    EXPECT_EQ(lsf, dequantize(index));
  }
}

TEST(LsfQuantize, TenthLsfStaysBelowTheGuard) {
  // Nine LSFs that quantize exactly, then a tenth whose nearest step (308.18)
  // would put it at 4007 Hz: the next smaller step is taken instead.
  Lsf lsf = dequantize({31, 31, 31, 10, 0, 0, 0, 0, 0, 0});
  // The ninth LSF is near 3699, so this input is about 3998, just under the 3999 guard.
  lsf[9] = lsf[8] + 299.0f;
  ASSERT_LT(lsf[9], 3999.0f);
  Idx index{};
  lsf_quantize(lsf.data(), index.data(), LsfStepTables, LsfMaxIndex);
  EXPECT_EQ(index[9], 2);
  EXPECT_LT(lsf[9], 3999.0f);
}

TEST(LsfQuantize, StepThatWouldReachTheSuccessorIsSkipped) {
  // LSF 1 (after LSF 0 quantized to 97.94) wants a step of 206 Hz, nearest
  // 209.48 (index 12); that would reach LSF 2 at 305 Hz, so 194.85 (11) is taken.
  Lsf lsf = {100, 304, 305, 600, 900, 1300, 1700, 2200, 2700, 3300};
  Idx index{};
  lsf_quantize(lsf.data(), index.data(), LsfStepTables, LsfMaxIndex);
  EXPECT_EQ(index[0], 2);
  // 97.94 + 194.85 = 292.79 stays below 305, while 97.94 + 209.48 = 307.42 would not.
  EXPECT_LT(lsf[1], 305.0f);
  EXPECT_EQ(index[1], 11);
}

TEST(LsfQuantize, KeepsEachLsfBelowItsSuccessorOnRandomInput) {
  uint32_t seed = 12345;
  // A fixed seed and wrapping unsigned arithmetic repeat the same values in [0, 1) on each run.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f;
  };
  for (int trial = 0; trial < 500; ++trial) {
    Lsf in{};
    float f = 0.0f;
    for (int i = 0; i < 10; ++i) {
      f += 20.0f + next() * 600.0f;
      in[i] = f;
    }
    // Gaps of 20 to 620 Hz can add up past the guard; such inputs are dropped.
    if (in[9] >= 3999.0f) continue;
    Lsf out = in;
    Idx index{};
    lsf_quantize(out.data(), index.data(), LsfStepTables, LsfMaxIndex);
    float prev = 0.0f;
    for (int i = 0; i < 10; ++i) {
      ASSERT_LE(index[i], LsfMaxIndex[i]);
      // Exact, because the sum is formed from the same two floats in the same order.
      ASSERT_EQ(out[i], prev + LsfStepTables[i][index[i]]) << "trial " << trial << " lsf " << i;
      ASSERT_GT(out[i], prev);
      const float successor = i < 9 ? in[i + 1] : 3999.0f;
      // Index 0 is exempt: no smaller step exists, so that LSF may reach its successor. The limit
      // is the successor's input value, as it has not been quantized yet.
      if (index[i] > 0) {
        ASSERT_LT(out[i], successor) << "trial " << trial << " lsf " << i;
      }
      prev = out[i];
    }
  }
}
