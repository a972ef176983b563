// Double-double evaluation: a value is an unevaluated sum hi + lo with |lo| at
// most half an ulp of hi. Error-free sums and products (Knuth's two-sum,
// Dekker's split product) keep about 106 bits through range reduction and
// series, and the final hi is the double nearest to hi + lo. The split product
// needs every operation rounded on its own: -ffp-contract=off must stay.
#include "dsp/elementary.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qkd::cr {

namespace {

struct DD {
  double hi, lo;
};

constexpr DD fast_two_sum(double a, double b) {  // |a| >= |b| or a == 0
  const double s = a + b;
  return {s, b - (s - a)};
}

constexpr DD two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

constexpr DD split(double a) {  // 2^27 + 1: two halves of 26 and 27 bits
  const double c = 134217729.0 * a;
  const double h = c - (c - a);
  return {h, a - h};
}

constexpr DD two_prod(double a, double b) {
  const double p = a * b;
  const DD x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

constexpr DD neg(DD a) { return {-a.hi, -a.lo}; }

constexpr DD add(DD a, DD b) {
  DD s = two_sum(a.hi, b.hi);
  const DD t = two_sum(a.lo, b.lo);
  s.lo += t.hi;
  s = fast_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return fast_two_sum(s.hi, s.lo);
}

constexpr DD add(DD a, double b) {
  DD s = two_sum(a.hi, b);
  s.lo += a.lo;
  return fast_two_sum(s.hi, s.lo);
}

constexpr DD mul(DD a, DD b) {
  DD p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return fast_two_sum(p.hi, p.lo);
}

constexpr DD mul(DD a, double b) {
  DD p = two_prod(a.hi, b);
  p.lo += a.lo * b;
  return fast_two_sum(p.hi, p.lo);
}

constexpr DD div(DD a, DD b) {
  const double q1 = a.hi / b.hi;
  DD r = add(a, neg(mul(b, q1)));
  const double q2 = r.hi / b.hi;
  r = add(r, neg(mul(b, q2)));
  const double q3 = r.hi / b.hi;
  return add(fast_two_sum(q1, q2), q3);
}

constexpr DD scale(DD a, double power_of_two) { return {a.hi * power_of_two, a.lo * power_of_two}; }

// Constants as hi + lo (pi/2 in three pieces: the first two have 33 bits, so
// their products with a quadrant count below 2^20 are exact).
constexpr DD kPi = {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53};
constexpr DD kHalfPi = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};
constexpr double kHalfPi1 = 0x1.921fb54400000p+0, kHalfPi2 = 0x1.0b4611a600000p-34, kHalfPi3 = 0x1.3198a2e037073p-69;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr DD kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr DD kInvLn2 = {0x1.71547652b82fep+0, 0x1.777d0ffda0d24p-56};
constexpr DD kInvLn10 = {0x1.bcb7b1526e50ep-2, 0x1.95355baaafad3p-57};
constexpr double kTrigExactLimit = 0x1p20;

// Series coefficients, computed in double-double when compiling.
template <int N>
constexpr std::array<DD, N> exp_coefficients() {  // 1/n!
  std::array<DD, N> c{};
  c[0] = {1.0, 0.0};
  for (int n = 1; n < N; ++n) c[n] = div(c[n - 1], DD{static_cast<double>(n), 0.0});
  return c;
}

template <int N>
constexpr std::array<DD, N> trig_coefficients(int offset) {  // (-1)^n / (2n + offset)!
  const auto f = exp_coefficients<2 * N + 2>();
  std::array<DD, N> c{};
  for (int n = 0; n < N; ++n) c[n] = n % 2 ? neg(f[2 * n + offset]) : f[2 * n + offset];
  return c;
}

template <int N>
constexpr std::array<DD, N> atanh_coefficients() {  // 1 / (2n + 1)
  std::array<DD, N> c{};
  for (int n = 0; n < N; ++n) c[n] = div(DD{1.0, 0.0}, DD{2.0 * n + 1.0, 0.0});
  return c;
}

template <int N>
constexpr std::array<DD, N> asin_coefficients() {  // (2n)! / (4^n n!^2 (2n + 1))
  std::array<DD, N> c{};
  DD b = {1.0, 0.0};
  for (int n = 0; n < N; ++n) {
    if (n > 0) b = div(mul(b, 2.0 * n - 1.0), DD{2.0 * n, 0.0});
    c[n] = div(b, DD{2.0 * n + 1.0, 0.0});
  }
  return c;
}

// Term counts reach 2^-106 of the first term over the reduced ranges below;
// from `cut` on the terms are under 2^-56 of it, so plain double suffices.
// exp: |t| <= ln2/2 / 256 after reduction and halving.
constexpr auto kExp = exp_coefficients<12>();
constexpr int kExpCut = 6;
constexpr int kExpHalvings = 8;
// sin, cos: |r| <= pi/4.
constexpr auto kSin = trig_coefficients<15>(1);
constexpr auto kCos = trig_coefficients<16>(0);
constexpr int kTrigCut = 9;
// log: |s| <= (sqrt 2 - 1) / (sqrt 2 + 1), s^2 < 0.0295.
constexpr auto kAtanh = atanh_coefficients<22>();
constexpr int kAtanhCut = 11;
// asin: |z| <= 1/2.
constexpr auto kAsin = asin_coefficients<53>();
constexpr int kAsinCut = 26;

// sum c[n] z^n
template <std::size_t N>
DD series(const std::array<DD, N> &c, int cut, DD z, int first = 0) {
  double tail = 0.0;
  for (int n = static_cast<int>(N) - 1; n >= cut; --n) tail = tail * z.hi + c[n].hi;
  DD acc = {tail, 0.0};
  for (int n = cut - 1; n >= first; --n) acc = add(mul(acc, z), c[n]);
  return acc;
}

// exp(r) - 1 for |r| <= ln2/2: the series at r/256, then e -> 2e + e^2 eight
// times, which keeps the relative error of the small value.
DD expm1_reduced(DD r) {
  const DD t = scale(r, 1.0 / (1 << kExpHalvings));
  DD e = mul(series(kExp, kExpCut, t, 1), t);
  for (int i = 0; i < kExpHalvings; ++i) e = add(scale(e, 2.0), mul(e, e));
  return e;
}

// Exponent handling on the bits, not through the C library's ldexp and frexp.
double power_of_two(int k) {  // -1022 <= k <= 1023
  return std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52);
}

// v 2^k for |v| in [1/2, 2), k >= -1100: rounded once, and only when the result is subnormal.
double times_power_of_two(double v, int k) {
  if (k > 1023) return v * power_of_two(1023) * power_of_two(k - 1023);
  if (k < -1022) return v * power_of_two(k + 1022) * power_of_two(-1022);
  return v * power_of_two(k);
}

// x = m 2^e with m in [1, 2), for finite x > 0.
double split_exponent(double x, int &e) {
  int shift = 0;
  if (x < 0x1p-1022) {
    x *= 0x1p54;
    shift = 54;
  }
  const auto bits = std::bit_cast<uint64_t>(x);
  e = static_cast<int>(bits >> 52) - 1023 - shift;
  return std::bit_cast<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// exp(x) / 2^k, with k the nearest whole number to x / ln2; the callers keep x in range.
DD exp_dd(DD x, int &k) {
  k = static_cast<int>(std::floor(x.hi * kInvLn2.hi + 0.5));
  const double kd = static_cast<double>(k);
  DD r = add(x, neg(two_prod(kd, kLn2.hi)));
  r = add(r, -(kd * kLn2.lo));
  return add(expm1_reduced(r), 1.0);
}

double exp_rounded(DD x) {
  if (x.hi != x.hi) return x.hi;
  if (x.hi > 709.8) return kInf;
  if (x.hi < -745.2) return 0.0;
  int k = 0;
  const DD v = exp_dd(x, k);
  return times_power_of_two(v.hi, k);
}

// log(x) for finite x > 0: x = 2^e m with m in [sqrt(1/2), sqrt(2)], and
// log m = 2 atanh(s), s = (m - 1) / (m + 1).
DD log_dd(double x) {
  int e = 0;
  double m = split_exponent(x, e);
  if (m > 1.4142135623730951) {
    m *= 0.5;
    ++e;
  }
  const DD s = div(DD{m - 1.0, 0.0}, two_sum(m, 1.0));
  const DD lm = scale(mul(series(kAtanh, kAtanhCut, mul(s, s)), s), 2.0);
  const double ed = static_cast<double>(e);
  return add(add(two_prod(ed, kLn2.hi), ed * kLn2.lo), lm);
}

// NaN, inf and the values at 0 and below, or 0 when x is an ordinary argument.
bool log_special(double x, double &out) {
  if (x != x || x == kInf) {
    out = x;
  } else if (x < 0.0) {
    out = kNaN;
  } else if (x == 0.0) {
    out = -kInf;
  } else {
    return false;
  }
  return true;
}

struct Reduced {
  DD r;          // |r| <= pi/4 (a little more at rounding boundaries)
  int quadrant;  // x = r + quadrant pi/2 (mod 2 pi)
};

Reduced reduce_half_pi(double x) {
  if (!(std::fabs(x) < kTrigExactLimit)) x = std::fmod(x, 4.0 * kHalfPi1);  // bounded, not accurate
  const double k = std::floor(x * kTwoOverPi + 0.5);
  DD r = two_sum(x - k * kHalfPi1, -(k * kHalfPi2));  // both products and the difference are exact
  r = add(r, neg(two_prod(k, kHalfPi3)));
  const double q = k - 4.0 * std::floor(k * 0.25);
  return {r, static_cast<int>(q)};
}

DD sin_reduced(DD r) { return mul(series(kSin, kTrigCut, mul(r, r)), r); }
DD cos_reduced(DD r) { return series(kCos, kTrigCut, mul(r, r)); }

DD asin_small(DD z) { return mul(series(kAsin, kAsinCut, mul(z, z)), z); }  // |z| <= 1/2

DD sqrt_dd(double a) {
  if (a == 0.0) return {0.0, 0.0};
  const double s = std::sqrt(a);
  const DD p = two_prod(s, s);
  return fast_two_sum(s, ((a - p.hi) - p.lo) / (2.0 * s));
}

std::atomic<CallRecorder> recorder{nullptr};

double noted(const char *function, double x, double y, double result) {
  if (const CallRecorder r = recorder.load(std::memory_order_relaxed)) r(function, x, y, result);
  return result;
}

double sin_of(double x) {
  if (x != x || std::fabs(x) == kInf) return kNaN;
  const Reduced a = reduce_half_pi(x);
  switch (a.quadrant) {
    case 0: return sin_reduced(a.r).hi;
    case 1: return cos_reduced(a.r).hi;
    case 2: return -sin_reduced(a.r).hi;
    default: return -cos_reduced(a.r).hi;
  }
}

double cos_of(double x) {
  if (x != x || std::fabs(x) == kInf) return kNaN;
  const Reduced a = reduce_half_pi(x);
  switch (a.quadrant) {
    case 0: return cos_reduced(a.r).hi;
    case 1: return -sin_reduced(a.r).hi;
    case 2: return -cos_reduced(a.r).hi;
    default: return sin_reduced(a.r).hi;
  }
}

double acos_of(double x) {
  if (!(std::fabs(x) <= 1.0)) return kNaN;
  // acos x = 2 asin sqrt((1 - x) / 2) away from 0; 1 -+ x is exact there.
  if (std::fabs(x) <= 0.5) return add(kHalfPi, neg(asin_small({x, 0.0}))).hi;
  if (x > 0.0) return scale(asin_small(sqrt_dd((1.0 - x) * 0.5)), 2.0).hi;
  return add(kPi, neg(scale(asin_small(sqrt_dd((1.0 + x) * 0.5)), 2.0))).hi;
}

double sinh_of(double x) {
  if (x != x) return x;
  const double a = std::fabs(x);
  DD v;
  if (a < 0.34) {
    // From exp(a) - 1, which has no cancellation: (E + E / (E + 1)) / 2.
    const DD e = expm1_reduced({a, 0.0});
    v = scale(add(e, div(e, add(e, 1.0))), 0.5);
  } else if (a > 709.0) {
    return std::copysign(kInf, x);
  } else {
    int k = 0;
    const DD e = exp_dd({a, 0.0}, k);
    v = scale(e, power_of_two(k - 1));
    // exp(-a) / 2 is below 2^-110 of the result beyond a = 40.
    if (a < 40.0) v = add(v, neg(scale(div(DD{1.0, 0.0}, e), power_of_two(-k - 1))));
  }
  return std::copysign(v.hi, x);
}

double pow_of(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (x != x || y != y) return x + y;
  bool negative = false;
  if (x < 0.0) {
    if (y != std::floor(y)) return kNaN;
    x = -x;
    negative = std::fabs(std::fmod(y, 2.0)) == 1.0;
  }
  double r = 0.0;
  if (x == 0.0) {
    r = y > 0.0 ? 0.0 : kInf;
  } else if (x == kInf) {
    r = y > 0.0 ? kInf : 0.0;
  } else {
    r = exp_rounded(mul(log_dd(x), y));
  }
  return negative ? -r : r;
}

}  // namespace

void set_call_recorder(CallRecorder r) { recorder.store(r, std::memory_order_relaxed); }

double sin(double x) { return noted("sin", x, 0.0, sin_of(x)); }
double cos(double x) { return noted("cos", x, 0.0, cos_of(x)); }
double acos(double x) { return noted("acos", x, 0.0, acos_of(x)); }
double exp(double x) { return noted("exp", x, 0.0, exp_rounded({x, 0.0})); }
double sinh(double x) { return noted("sinh", x, 0.0, sinh_of(x)); }
double pow(double x, double y) { return noted("pow", x, y, pow_of(x, y)); }

double log(double x) {
  double v = 0.0;
  if (!log_special(x, v)) v = log_dd(x).hi;
  return noted("log", x, 0.0, v);
}

double log2(double x) {
  double v = 0.0;
  if (!log_special(x, v)) v = mul(log_dd(x), kInvLn2).hi;
  return noted("log2", x, 0.0, v);
}

double log10(double x) {
  double v = 0.0;
  if (!log_special(x, v)) v = mul(log_dd(x), kInvLn10).hi;
  return noted("log10", x, 0.0, v);
}

}  // namespace qkd::cr
