/*
 * Checks the engine's own elementary functions for exact bits rather than for closeness. Table
 * rows name a function and its arguments, and a small dispatcher makes the call, so one loop
 * serves them all. The first table pins known results and domain edges, while the second condenses
 * thousands of seeded results into one digest per function. The last test installs a call
 * recorder, which stays active until it is replaced by null.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dsp/elementary.h"

using namespace qkd;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Calls a function by name. y matters only for pow, which also catches every name not listed, so a
// misspelt row would silently test pow.
double one(const std::string &f, double x, double y) {
  if (f == "sin") return cr::sin(x);
  if (f == "cos") return cr::cos(x);
  if (f == "acos") return cr::acos(x);
  if (f == "exp") return cr::exp(x);
  if (f == "sinh") return cr::sinh(x);
  if (f == "log") return cr::log(x);
  if (f == "log2") return cr::log2(x);
  if (f == "log10") return cr::log10(x);
  return cr::pow(x, y);
}

}  // namespace

// Exact results, special values and the edges of each domain.
TEST(Elementary, ExactAndSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows with one argument leave y at 0. Several sit just past a limit: 1.0000000000000002 is the
  // next double above 1 and outside the domain of acos, exp(710) overflows, and exp(-746) is below
  // half the smallest subnormal and gives 0. Hexadecimal constants state the expected double
  // without decimal rounding.
  const struct {
    const char *f;
    double x, y, want;
  } cases[] = {
      {"sin", 0.0, 0, 0.0},
      {"cos", 0.0, 0, 1.0},
      {"sin", kInf, 0, nan},
      {"cos", nan, 0, nan},
      {"acos", 1.0, 0, 0.0},
      {"acos", -1.0, 0, 0x1.921fb54442d18p+1},
      {"acos", 0.0, 0, 0x1.921fb54442d18p+0},
      {"acos", 1.0000000000000002, 0, nan},
      {"exp", 0.0, 0, 1.0},
      {"exp", 1.0, 0, 0x1.5bf0a8b145769p+1},
      {"exp", 710.0, 0, kInf},
      {"exp", -746.0, 0, 0.0},
      {"exp", -kInf, 0, 0.0},
      {"sinh", -0.0, 0, -0.0},
      {"sinh", 800.0, 0, kInf},
      {"sinh", -1.0, 0, -0x1.2cd9fc44eb982p+0},
      {"log", 1.0, 0, 0.0},
      {"log", 0.0, 0, -kInf},
      {"log", -1.0, 0, nan},
      {"log", kInf, 0, kInf},
      {"log", 0x1p-1074, 0, -0x1.74385446d71c3p+9},
      {"log2", 0x1p-30, 0, -30.0},
      {"log2", 8.0, 0, 3.0},
      {"log10", 1000.0, 0, 3.0},
      {"log10", 1e-5, 0, -5.0},
      {"log10", 1e22, 0, 22.0},
      {"pow", 10.0, 2.0, 100.0},
      {"pow", 10.0, -3.0, 0x1.0624dd2f1a9fcp-10},
      {"pow", 2.0, 0.5, 0x1.6a09e667f3bcdp+0},
      {"pow", -2.0, 3.0, -8.0},
      {"pow", -2.0, 0.5, nan},
      {"pow", 0.0, 2.5, 0.0},
      {"pow", 0.0, -1.0, kInf},
      {"pow", nan, 0.0, 1.0},
      {"pow", 1.0, nan, 1.0},
      {"pow", 7.0, 1.0, 7.0},
      {"pow", 2.0, -1074.0, 0x1p-1074},
  };
  for (const auto &c : cases) {
    const double got = one(c.f, c.x, c.y);
    // NaN has many bit patterns and is unequal to itself, so only its kind is checked.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.f << "(" << c.x << ", " << c.y << ") = " << got;
    } else {
      // Comparing bits also tells -0.0 from 0.0, which == would treat as equal; the sinh(-0.0) row
      // depends on it.
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.want))
          << c.f << "(" << c.x << ", " << c.y << ") = " << std::hexfloat << got << ", not " << c.want;
    }
  }
}

// A digest of the bits over seeded arguments in the ranges the engine uses, recorded on x86-64
// (where tests/elementary_check.py finds every one of them correctly rounded): the same on every
// machine, or the arithmetic is not what the build promises (x87 intermediates, contracted
// multiply-adds).
TEST(Elementary, SameBitsOnEveryMachine) {
  const struct {
    const char *f;
    double lo, hi, ylo, yhi;
    uint64_t digest;
  } ranges[] = {
      {"sin", -600.0, 600.0, 0, 0, 0x99eaf17c619bc0e9u},   {"cos", -600.0, 600.0, 0, 0, 0x4f6b0d9464dc3f44u},
      {"acos", -1.0, 1.0, 0, 0, 0x6cf561b8c95c98c6u},      {"exp", -30.0, 30.0, 0, 0, 0x9a573c8368fd5af6u},
      {"sinh", 0.0, 4.0, 0, 0, 0xcf128e742423d017u},       {"log", 1e-9, 1e9, 0, 0, 0x4e72b503edd35edau},
      {"log2", 0.01, 100.0, 0, 0, 0x3ddee5b4890ee59eu},    {"log10", 1e-7, 1e12, 0, 0, 0x1a9044f0fc346c43u},
      {"pow", 0.0, 100.0, -3.0, 3.0, 0x3c7e8e0a3893d3c3u},
  };
  // One generator runs through all the rows. Reordering them, adding one before others or changing
  // the number of draws changes every digest that follows.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto uniform = [&state](double lo, double hi) {  // splitmix64, then 53 bits in [lo, hi)
    state += 0x9e3779b97f4a7c15u;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    // The shift keeps the top 53 bits, as many as a double holds exactly, and the factor scales
    // them to below 1.
    return lo + (hi - lo) * (static_cast<double>(z >> 11) * 0x1p-53);
  };
  for (const auto &r : ranges) {
    uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a over the results' bits
    for (int i = 0; i < 4000; ++i) {
      // y is drawn even for functions that ignore it, where its range of 0 to 0 yields 0 but still
      // advances the generator. x must be drawn first.
      const double x = uniform(r.lo, r.hi), y = uniform(r.ylo, r.yhi);
      const uint64_t bits = std::bit_cast<uint64_t>(one(r.f, x, y));
      // Takes the bytes by shifting, lowest first, so the digest does not depend on the byte order
      // in memory.
      for (int b = 0; b < 64; b += 8) digest = (digest ^ ((bits >> b) & 0xff)) * 0x100000001b3u;
    }
    EXPECT_EQ(digest, r.digest) << r.f << ": 0x" << std::hex << digest;
  }
}

TEST(Elementary, RecorderSeesEveryCall) {
  // Static so that the lambda can reach it without a capture. It is cleared because it would keep
  // its entries if the test were repeated in one process.
  static std::vector<std::string> seen;
  seen.clear();
  cr::set_call_recorder([](const char *f, double x, double y, double result) {
    seen.push_back(std::string(f) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(result));
  });
  cr::pow(2.0, 3.0);
  cr::log2(4.0);
  // With the recorder removed, the cos call below must leave no entry. A function of one argument
  // is recorded with y as 0, as the log2 entry shows.
  cr::set_call_recorder(nullptr);
  cr::cos(0.0);
  EXPECT_EQ(seen, (std::vector<std::string>{"pow 2.000000 3.000000 8.000000", "log2 4.000000 0.000000 2.000000"}));
}
