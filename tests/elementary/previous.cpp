// The elementary functions as they were before the float forms' fast paths
// were shortened (table-driven exp and log, fewer series terms), kept
// unchanged for tests/elementary/against_previous.cpp and the benchmark: the
// new forms must return the same bits on every argument.
// Double-double evaluation: a value is an unevaluated sum hi + lo with |lo| at
// most half an ulp of hi. Error-free sums and products (Knuth's two-sum,
// Dekker's split product) keep about 106 bits through range reduction and
// series, and the final hi is the double nearest to hi + lo. The split product
// needs every operation rounded on its own: -ffp-contract=off must stay.
#include "tests/elementary/previous.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qkd::cr_previous {

namespace {

// std::bit_cast is missing from the web build's C++ library.
template <typename To, typename From>
To bits_as(From from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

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

// sum c[n] z^n, n < count (all of c by default)
template <std::size_t N>
DD series(const std::array<DD, N> &c, int cut, DD z, int first = 0, int count = static_cast<int>(N)) {
  double tail = 0.0;
  for (int n = count - 1; n >= cut; --n) tail = tail * z.hi + c[n].hi;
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
  return bits_as<double>(static_cast<uint64_t>(k + 1023) << 52);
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
  const auto bits = bits_as<uint64_t>(x);
  e = static_cast<int>(bits >> 52) - 1023 - shift;
  return bits_as<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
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
DD log_dd(double x, bool fast = false) {
  int e = 0;
  double m = split_exponent(x, e);
  if (m > 1.4142135623730951) {
    m *= 0.5;
    ++e;
  }
  const DD s = div(DD{m - 1.0, 0.0}, two_sum(m, 1.0));
  const DD s2 = mul(s, s);
  const DD lm = scale(mul(fast ? series(kAtanh, 5, s2, 0, 15) : series(kAtanh, kAtanhCut, s2), s), 2.0);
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

// fast: 5 double-double terms and a tail to 13, within 2^-76 of the series' value.
DD sin_reduced(DD r, bool fast) {
  return mul(fast ? series(kSin, 5, mul(r, r), 0, 13) : series(kSin, kTrigCut, mul(r, r)), r);
}
DD cos_reduced(DD r, bool fast) { return fast ? series(kCos, 5, mul(r, r), 0, 13) : series(kCos, kTrigCut, mul(r, r)); }

DD asin_small(DD z) { return mul(series(kAsin, kAsinCut, mul(z, z)), z); }  // |z| <= 1/2

// Fewer double-double terms and a shorter tail: within 2^-72 of the exact value.
constexpr double kFastBound = 0x1p-70;
DD asin_small_fast(DD z) { return mul(series(kAsin, 9, mul(z, z), 0, 34), z); }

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

// sin and cos of finite x.
DD sin_dd(double x, bool fast = false) {
  const Reduced a = reduce_half_pi(x);
  switch (a.quadrant) {
    case 0: return sin_reduced(a.r, fast);
    case 1: return cos_reduced(a.r, fast);
    case 2: return neg(sin_reduced(a.r, fast));
    default: return neg(cos_reduced(a.r, fast));
  }
}

DD cos_dd(double x, bool fast = false) {
  const Reduced a = reduce_half_pi(x);
  switch (a.quadrant) {
    case 0: return cos_reduced(a.r, fast);
    case 1: return neg(sin_reduced(a.r, fast));
    case 2: return neg(cos_reduced(a.r, fast));
    default: return sin_reduced(a.r, fast);
  }
}

DD acos_dd(double x, bool fast = false) {  // |x| <= 1
  const auto asin = fast ? asin_small_fast : asin_small;
  // acos x = 2 asin sqrt((1 - x) / 2) away from 0; 1 -+ x is exact there.
  if (std::fabs(x) <= 0.5) return add(kHalfPi, neg(asin({x, 0.0})));
  if (x > 0.0) return scale(asin(sqrt_dd((1.0 - x) * 0.5)), 2.0);
  return add(kPi, neg(scale(asin(sqrt_dd((1.0 + x) * 0.5)), 2.0)));
}

// v within kFastBound |v| + absolute of the exact value: its rounding when that is settled, else exact()'s.
template <class Exact>
double nearest_double(DD v, Exact exact, double absolute = 0.0) {
  const double e = kFastBound * std::fabs(v.hi) + absolute;
  const double lo = add(v, -e).hi, hi = add(v, e).hi;
  return lo == hi ? lo : exact().hi;
}

double acos_of(double x) {
  if (!(std::fabs(x) <= 1.0)) return kNaN;
  return nearest_double(acos_dd(x, true), [x] { return acos_dd(x); });
}

// The reduction's own error, under |x| 2^-117, can exceed the relative bound near a zero.
double sin_of(double x) {
  if (x != x || std::fabs(x) == kInf) return kNaN;
  return nearest_double(
      sin_dd(x, true), [x] { return sin_dd(x); }, std::fabs(x) * 0x1p-110);
}

double cos_of(double x) {
  if (x != x || std::fabs(x) == kInf) return kNaN;
  return nearest_double(
      cos_dd(x, true), [x] { return cos_dd(x); }, std::fabs(x) * 0x1p-110);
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

// Float results. Most callers store a float: a plain double evaluation with a
// bound on its error settles the float nearest to the exact value, unless that
// value lies near the boundary between two floats (about one argument in 2^20);
// then the double-double value decides.

struct Approx {
  double y, err;  // the exact value lies within y -+ err
};

// The float nearest to hi + lo, rounded once.
float to_float(DD v) {
  const float f = static_cast<float>(v.hi);
  const double d = f;
  if (d == v.hi || v.lo == 0.0 || f == 0.0f || !(std::fabs(d) < 0x1p128)) return f;
  // Only a hi halfway between f and its neighbour g on hi's side rounds otherwise than hi + lo.
  const auto bits = bits_as<uint32_t>(f);
  const float g = bits_as<float>((v.hi > d) == (f > 0.0f) ? bits + 1 : bits - 1);
  if (v.hi != (d + static_cast<double>(g)) * 0.5) return f;
  return (v.lo > 0.0) == (g > f) ? g : f;
}

template <class Exact>
float nearest_float(Approx a, Exact exact) {
  const double m = std::fabs(a.y);
  if (m >= 0x1p-125 && m <= 0x1p127) {
    const float lo = static_cast<float>(a.y - a.err), hi = static_cast<float>(a.y + a.err);
    if (lo == hi) return lo;
  }
  return to_float(exact());
}

template <std::size_t N>
double series_double(const std::array<DD, N> &c, int count, double z) {  // sum c[n] z^n, n < count
  double p = 0.0;
  for (int n = count - 1; n >= 0; --n) p = p * z + c[n].hi;
  return p;
}

// The term counts reach 2^-56 of the sum over the same ranges as above; the
// bounds allow some 2^5 times the error the evaluation can make.
constexpr auto kExpDouble = exp_coefficients<15>();
constexpr double kSqrt2 = 1.4142135623730951;

// ln2 in two pieces, the first of 32 bits: x - k kLn2Short1 is exact for |x| < 2^20.
constexpr double kLn2Short1 = 0x1.62e42ff000000p-1, kLn2Short2 = -0x1.718432a1b0e26p-35;

Approx exp_double(double x) {  // |x| <= 87
  const double k = std::floor(x * kInvLn2.hi + 0.5);
  const double r = (x - k * kLn2Short1) - k * kLn2Short2;  // leaves out under |k| 2^-89
  const double y = times_power_of_two(series_double(kExpDouble, 15, r), static_cast<int>(k));
  return {y, 0x1p-48 * y};
}

DD exp_scaled(DD x) {  // x within the float range of exp
  int k = 0;
  const DD v = exp_dd(x, k);
  return scale(v, power_of_two(k));
}

Approx log_double(double x) {  // finite x > 0
  int e = 0;
  double m = split_exponent(x, e);
  if (m > kSqrt2) {
    m *= 0.5;
    ++e;
  }
  const double s = (m - 1.0) / (m + 1.0);
  const double lm = 2.0 * s * series_double(kAtanh, 12, s * s);
  const double ed = static_cast<double>(e);
  const double y = ed * kLn2.hi + (ed * kLn2.lo + lm);
  return {y, 0x1p-48 * (std::fabs(lm) + std::fabs(ed * kLn2.hi))};
}

bool ordinary_log_argument(double x) { return x > 0.0 && x < kInf; }

float cos_float(double x) {
  if (!(std::fabs(x) < kTrigExactLimit)) return static_cast<float>(cos_of(x));
  const double k = std::floor(x * kTwoOverPi + 0.5);
  const double r = (x - k * kHalfPi1) - k * kHalfPi2;
  const double r2 = r * r;
  const int q = static_cast<int>(k - 4.0 * std::floor(k * 0.25));
  double y = q % 2 == 0 ? series_double(kCos, 10, r2) : r * series_double(kSin, 10, r2);
  if (q == 1 || q == 2) y = -y;
  // The reduction leaves out k (pi/2 - kHalfPi1 - kHalfPi2), under |k| 2^-68.
  return nearest_float({y, 0x1p-48 * std::fabs(y) + (std::fabs(k) + 1.0) * 0x1p-64}, [x] { return cos_dd(x); });
}

float acos_float(double x) {
  if (!(std::fabs(x) < 1.0)) return static_cast<float>(acos_of(x));
  double y = 0.0;
  if (std::fabs(x) <= 0.5) {
    y = kHalfPi.hi - (x * series_double(kAsin, 26, x * x) - kHalfPi.lo);
  } else {
    const double z = std::sqrt((1.0 - std::fabs(x)) * 0.5);
    const double a = 2.0 * z * series_double(kAsin, 26, z * z);
    y = x > 0.0 ? a : kPi.hi - (a - kPi.lo);
  }
  return nearest_float({y, 0x1p-48 * y}, [x] { return acos_dd(x); });
}

float exp_float(double x) {
  if (!(std::fabs(x) <= 87.0)) return static_cast<float>(exp_rounded({x, 0.0}));
  return nearest_float(exp_double(x), [x] { return exp_scaled({x, 0.0}); });
}

float pow_float(double x, double y) {
  if (!ordinary_log_argument(x) || x == 1.0 || y == 0.0 || !(std::fabs(y) < kInf)) {
    return static_cast<float>(pow_of(x, y));
  }
  const Approx l = log_double(x);
  const double t = y * l.y;
  if (!(std::fabs(t) <= 87.0)) return static_cast<float>(pow_of(x, y));
  // An error d in t makes a relative error of about d in exp(t).
  const double terr = std::fabs(y) * l.err + 0x1p-52 * std::fabs(t);
  const Approx e = exp_double(t);
  return nearest_float({e.y, e.err + 2.0 * terr * e.y}, [x, y] { return exp_scaled(mul(log_dd(x), y)); });
}

float log_float(double x, DD factor, double factor_bound) {  // log(x) times factor < factor_bound
  if (!ordinary_log_argument(x)) {
    double v = 0.0;
    log_special(x, v);
    return static_cast<float>(v);
  }
  const Approx l = log_double(x);
  const double y = l.y * factor.hi;
  return nearest_float({y, l.err * factor_bound + 0x1p-52 * std::fabs(y)},
                       [x, factor] { return mul(log_dd(x), factor); });
}

float noted_float(const char *function, double x, double y, float result) {
  if (const CallRecorder r = recorder.load(std::memory_order_relaxed)) r(function, x, y, result);
  return result;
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
  if (!log_special(x, v)) v = nearest_double(log_dd(x, true), [x] { return log_dd(x); });
  return noted("log", x, 0.0, v);
}

double log2(double x) {
  double v = 0.0;
  if (!log_special(x, v)) {
    v = nearest_double(mul(log_dd(x, true), kInvLn2), [x] { return mul(log_dd(x), kInvLn2); });
  }
  return noted("log2", x, 0.0, v);
}

double log10(double x) {
  double v = 0.0;
  if (!log_special(x, v)) {
    v = nearest_double(mul(log_dd(x, true), kInvLn10), [x] { return mul(log_dd(x), kInvLn10); });
  }
  return noted("log10", x, 0.0, v);
}

float cos_f(double x) { return noted_float("cos_f", x, 0.0, cos_float(x)); }
float acos_f(double x) { return noted_float("acos_f", x, 0.0, acos_float(x)); }
float exp_f(double x) { return noted_float("exp_f", x, 0.0, exp_float(x)); }
float pow_f(double x, double y) { return noted_float("pow_f", x, y, pow_float(x, y)); }
float log2_f(double x) { return noted_float("log2_f", x, 0.0, log_float(x, kInvLn2, 1.5)); }
float log10_f(double x) { return noted_float("log10_f", x, 0.0, log_float(x, kInvLn10, 0.5)); }

}  // namespace qkd::cr_previous
