// The float forms of the elementary functions, acos and the logarithms,
// against their previous implementation (tests/elementary/previous.cpp): both claim the
// correctly rounded value, so any difference in the bits is a fault of one of
// them.
// COUNT seeded arguments per range (across each function's domain, with and
// without the fast path's reach), plus COUNT / 16 arguments whose exact value
// lies next to a float boundary, where only the exact path may answer.
//
//   elementary_against_previous [COUNT [SEED]]
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "dsp/elementary.h"
#include "tests/elementary/previous.h"

namespace {

namespace cr = qkd::cr;
namespace before = qkd::cr_previous;

uint64_t state = 0;

uint64_t next() {  // splitmix64
  state += 0x9e3779b97f4a7c15u;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

double uniform(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1p-53); }

// m 2^e, m uniform in [1, 2) and e a whole number uniform in [lo, hi): every binade alike.
double log_uniform(int lo, int hi, bool signed_ = false) {
  const int e = lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo));
  const double v = std::ldexp(uniform(1.0, 2.0), e);
  return signed_ && (next() & 1) ? -v : v;
}

double any_positive_double() {  // every finite positive double, subnormals included, equally likely by bits
  for (;;) {
    const double v = std::bit_cast<double>(next() >> 1);
    if (v > 0.0 && v < std::numeric_limits<double>::infinity()) return v;
  }
}

// A value halfway between a float in [lo, hi) and the next one up.
double float_midpoint(double lo, double hi) {
  const auto f = static_cast<float>(uniform(lo, hi));
  const float g = std::bit_cast<float>(std::bit_cast<uint32_t>(f) + 1);
  return (static_cast<double>(f) + static_cast<double>(g)) * 0.5;
}

long failures = 0;

void check(const char *function, double x, double y, float ours, float theirs) {
  const bool same =
      std::bit_cast<uint32_t>(ours) == std::bit_cast<uint32_t>(theirs) || (ours != ours && theirs != theirs);
  if (same) return;
  if (++failures <= 20) {
    std::printf("%s(%a, %a): %a, previously %a\n", function, x, y, static_cast<double>(ours),
                static_cast<double>(theirs));
  }
}

struct OneArgument {
  const char *name;
  float (*ours)(double), (*theirs)(double);
};
constexpr OneArgument kCos{"cos_f", cr::cos_f, before::cos_f}, kAcos{"acos_f", cr::acos_f, before::acos_f},
    kExp{"exp_f", cr::exp_f, before::exp_f}, kLog2{"log2_f", cr::log2_f, before::log2_f},
    kLog10{"log10_f", cr::log10_f, before::log10_f};

void one(const OneArgument &f, double x) { check(f.name, x, 0.0, f.ours(x), f.theirs(x)); }

void acos_one(double x) {
  const double ours = cr::acos(x), theirs = before::acos(x);
  if (std::bit_cast<uint64_t>(ours) == std::bit_cast<uint64_t>(theirs) || (ours != ours && theirs != theirs)) return;
  if (++failures <= 20) std::printf("acos(%a): %a, previously %a\n", x, ours, theirs);
}

// The double log, log2 and log10 share one fast path.
void log_one(double x) {
  const double ours[] = {cr::log(x), cr::log2(x), cr::log10(x)};
  const double theirs[] = {before::log(x), before::log2(x), before::log10(x)};
  const char *names[] = {"log", "log2", "log10"};
  for (int i = 0; i < 3; ++i) {
    if (std::bit_cast<uint64_t>(ours[i]) == std::bit_cast<uint64_t>(theirs[i]) ||
        (ours[i] != ours[i] && theirs[i] != theirs[i])) {
      continue;
    }
    if (++failures <= 20) std::printf("%s(%a): %a, previously %a\n", names[i], x, ours[i], theirs[i]);
  }
}

void pow_one(double x, double y) { check("pow_f", x, y, cr::pow_f(x, y), before::pow_f(x, y)); }

}  // namespace

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 200000;
  state = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
  if (count <= 0) {
    std::fprintf(stderr, "usage: elementary_against_previous [COUNT [SEED]]\n");
    return 2;
  }
  const double pi = 3.141592653589793;
  for (long i = 0; i < count; ++i) {
    // cos: the codec's range, every scale to the exact reduction's limit and past it, next to the zeros.
    one(kCos, uniform(-600.0, 600.0));
    one(kCos, log_uniform(-40, 22, true));
    one(kCos, std::floor(uniform(-1e6, 1e6)) * (pi / 2) + log_uniform(-60, -10, true));
    // acos: the whole domain, next to -1, 0.5 and 1, and outside it.
    one(kAcos, uniform(-1.0, 1.0));
    one(kAcos, (next() & 1 ? 1.0 : -1.0) * (1.0 - log_uniform(-54, -1)));
    one(kAcos, (next() & 1 ? 0.5 : -0.5) + log_uniform(-60, -20, true));
    one(kAcos, uniform(-1.5, 1.5));
    // The double acos: its whole domain, next to -1 and 1, and where its series changes length.
    acos_one(uniform(-1.0, 1.0));
    acos_one((next() & 1 ? 1.0 : -1.0) * (1.0 - log_uniform(-54, -1)));
    for (const double edge : {0.0625, 0.125, 0.25, 0.5, 0.875, 0.96875, 0.9921875}) {
      acos_one((next() & 1 ? edge : -edge) + log_uniform(-60, -8, true));
    }
    // exp: past both ends of the float range (subnormal results included) and next to 0.
    one(kExp, uniform(-110.0, 95.0));
    one(kExp, log_uniform(-80, 3, true));
    // log2, log10: every double, and next to 1.
    one(kLog2, any_positive_double());
    one(kLog10, any_positive_double());
    one(kLog2, 1.0 + log_uniform(-60, -1, true));
    one(kLog10, 1.0 + log_uniform(-60, -1, true));
    // The double logs: every double, next to 1, and the codec's energies.
    log_one(any_positive_double());
    log_one(1.0 + log_uniform(-60, -1, true));
    log_one(uniform(1e-3, 1e9));
    // pow: the codec's ranges (gains, 10^level), every scale of x, negative x with whole y.
    pow_one(uniform(0.0, 10.0), uniform(-1.0, 1.0));
    pow_one(10.0, uniform(-40.0, 40.0));
    pow_one(log_uniform(-200, 200), uniform(-4.0, 4.0));
    pow_one(1.0 + log_uniform(-60, -1, true), uniform(-1e6, 1e6));
    pow_one(-uniform(0.0, 10.0), std::floor(uniform(-20.0, 20.0)));
  }
  // Exact values within about 2^-53 of a float midpoint: the arguments from the inverse functions.
  for (long i = 0; i < count / 16 + 1; ++i) {
    one(kCos, before::acos(float_midpoint(-1.0, 1.0)));
    one(kAcos, before::cos(float_midpoint(0.01, 3.1)));
    one(kExp, before::log(float_midpoint(1e-37, 1e38)));
    one(kLog2, before::pow(2.0, float_midpoint(-120.0, 120.0)));
    one(kLog10, before::pow(10.0, float_midpoint(-37.0, 37.0)));
    pow_one(10.0, before::log10(float_midpoint(1e-30, 1e30)));
    const double x = uniform(0.01, 100.0);
    pow_one(x, before::log(float_midpoint(1e-30, 1e30)) / before::log(x));
  }
  // Special values and the ends of each domain.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double specials[] = {0.0,  -0.0,   1.0,    -1.0,    0.5,       -0.5,      2.0,   10.0, 87.0, -87.0,
                             88.8, -103.9, 0x1p20, -0x1p20, 0x1p-1074, 0x1p-1022, 1e308, inf,  -inf, nan};
  for (const double x : specials) {
    for (const OneArgument *f : {&kCos, &kAcos, &kExp, &kLog2, &kLog10}) one(*f, x);
    acos_one(x);
    log_one(x);
    for (const double y : specials) pow_one(x, y);
  }
  if (failures > 0) {
    std::printf("%ld differences\n", failures);
    return 1;
  }
  std::printf("no differences over %ld arguments per range\n", count);
  return 0;
}
