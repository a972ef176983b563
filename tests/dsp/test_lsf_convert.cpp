/*
 * Checks the conversion from prediction coefficients to line spectral frequencies and back, along
 * with the quartic solver. Expected values come from closed forms, a round trip or a
 * double-precision product built in the test. Frequencies are in Hz at a sampling rate of 8000:
 * lpc_to_lsf takes that rate, while lsf_to_lpc takes its reciprocal, 0.000125.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "dsp/lsf_convert.h"

using namespace qkd;

namespace {

using Poly = std::array<float, 11>;
using Lsfs = std::array<float, 10>;

// With A(z) = 1 the sum and difference polynomials are 1 + z^-11 and 1 - z^-11, whose roots lie at
// angles k pi / 11. That is k * 8000 / 22 Hz, so k = 1 gives about 363.6.
TEST(LpcToLsf, FlatFilterGivesEvenlySpacedRoots) {
  Poly a{};
  a[0] = 1.0f;
  Lsfs lsf{};
  EXPECT_EQ(lpc_to_lsf(a.data(), 10, 8000.0f, lsf.data()), 0);
  for (int k = 1; k <= 10; ++k) EXPECT_NEAR(lsf[k - 1], k * 8000.0 / 22.0, 0.01) << "k " << k;
}

TEST(LpcToLsf, RoundTripThroughLsfToLpc) {
  Lsfs in{}, out{};
  for (int i = 0; i < 10; ++i) in[i] = 300.0f + 400.0f * i;
  Poly a{};
  lsf_to_lpc(in.data(), 10, 0.000125f, a.data());
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(lpc_to_lsf(a.data(), 10, 8000.0f, out.data()), 0);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(out[i], in[i], 0.01) << "lsf " << i;
}

TEST(LpcToLsf, FilterWithoutValidRootsGetsTheFallbackGrid) {
  // Zeros well outside the unit circle: the sum and difference polynomials
  // have no real roots in x to find.
  Poly outside{};
  outside[0] = 1.0f;
  outside[10] = 2.0f;
  Poly steep{};
  steep[0] = 1.0f;
  steep[1] = 5.0f;
  for (const Poly &a : {outside, steep}) {
    Lsfs lsf;
    // No grid point is -1, so an entry left unwritten would show.
    lsf.fill(-1.0f);
    EXPECT_EQ(lpc_to_lsf(a.data(), 10, 8000.0f, lsf.data()), 1);
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(lsf[i], 200.0f + 400.0f * i) << "lsf " << i;
  }
}

// Mirroring this grid about 2000 Hz swaps its even and odd entries (200 with 3800, 600 with 3400),
// so Q(z) = P(-z) and the odd powers cancel in their sum.
TEST(LsfToLpc, FallbackGridHasNoOddCoefficients) {
  Lsfs grid{};
  for (int i = 0; i < 10; ++i) grid[i] = 200.0f + 400.0f * i;
  Poly a{};
  lsf_to_lpc(grid.data(), 10, 0.000125f, a.data());
  for (int k = 1; k <= 9; k += 2) EXPECT_NEAR(a[k], 0.0f, 1e-5) << "a[" << k << "]";
  // Rules out an all-zero result, which would pass the loop above.
  EXPECT_GT(std::fabs(a[2]), 0.1f);
}

TEST(LsfToLpc, MatchesTheDirectProductOfItsFactors) {
  // A(z) = (P(z) + Q(z)) / 2 with P, Q the products of 1 - 2 cos(w) z^-1 + z^-2
  // over the even and odd LSFs, times (1 + z^-1) and (1 - z^-1).
  const Lsfs lsf = {250, 480, 900, 1300, 1700, 2150, 2600, 3000, 3350, 3700};
  std::array<double, 12> p{1.0}, q{1.0};
  auto times = [](std::array<double, 12> &poly, double c1, double c2) {
    // Runs from the top down because each step needs the lower coefficients before they are
    // multiplied.
    for (int k = 11; k >= 0; --k) {
      double v = poly[k];
      if (k >= 1) v += c1 * poly[k - 1];
      if (k >= 2) v += c2 * poly[k - 2];
      poly[k] = v;
    }
  };
  for (int i = 0; i < 10; ++i) {
    const double c = -2.0 * std::cos(2.0 * std::numbers::pi * lsf[i] / 8000.0);
    times(i % 2 == 0 ? p : q, c, 1.0);
  }
  times(p, 1.0, 0.0);
  times(q, -1.0, 0.0);
  Poly a{};
  lsf_to_lpc(lsf.data(), 10, 0.000125f, a.data());
  for (int k = 0; k <= 10; ++k) EXPECT_NEAR(a[k], 0.5 * (p[k] + q[k]), 2e-5) << "a[" << k << "]";
}

TEST(SolveQuartic, FourRealRootsComeOutDescending) {
  // 2 (x - 1.5)(x - 0.5)(x + 0.3)(x + 1.2), coefficient of x^i at i.
  const double roots[4] = {1.5, 0.5, -0.3, -1.2};
  std::array<double, 5> c{1.0};
  for (double r : roots) {
    for (int i = 4; i >= 0; --i) c[i] = (i > 0 ? c[i - 1] : 0.0) - r * c[i];
  }
  std::array<float, 5> cf{};
  // Doubling gives a leading coefficient other than 1, which must not move the roots.
  for (int i = 0; i < 5; ++i) cf[i] = static_cast<float>(2.0 * c[i]);
  std::array<float, 4> out{};
  solve_quartic(cf.data(), out.data());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], roots[i], 1e-4) << "root " << i;
}

}  // namespace
