// The engine's elementary functions beside the C library's, on the same
// arguments in the same run: 1024 values in the range the codec calls each
// with, cycled. Quote the ratio of the rows of a function; the NAME_f rows
// (float results) stand beside the C library's double function their callers
// used before, and beside the previous implementation of the float forms, acos
// and the logarithms (NAME_previous, tests/elementary/previous.cpp).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/elementary.h"
#include "tests/elementary/previous.h"

using namespace qkd;

namespace {

std::vector<double> arguments(double lo, double hi) {
  std::vector<double> x(1024);
  uint64_t s = 12345;
  for (double &v : x) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    v = lo + (hi - lo) * (static_cast<double>(s >> 11) * 0x1p-53);
  }
  return x;
}

// Through a pointer, so that neither side is inlined into the loop.
void one_argument(benchmark::State &state, double (*f)(double), double lo, double hi) {
  const std::vector<double> x = arguments(lo, hi);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(x[i]));
    i = (i + 1) & 1023;
  }
}

void two_arguments(benchmark::State &state, double (*f)(double, double), double lo, double hi, double ylo, double yhi) {
  const std::vector<double> x = arguments(lo, hi), y = arguments(ylo, yhi);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(x[i], y[(i * 7) & 1023]));
    i = (i + 1) & 1023;
  }
}

double libm_sin(double x) { return std::sin(x); }
double libm_cos(double x) { return std::cos(x); }
double libm_acos(double x) { return std::acos(x); }
double libm_exp(double x) { return std::exp(x); }
double libm_sinh(double x) { return std::sinh(x); }
double libm_log(double x) { return std::log(x); }
double libm_log2(double x) { return std::log2(x); }
double libm_log10(double x) { return std::log10(x); }
double libm_pow(double x, double y) { return std::pow(x, y); }
double own_cos_f(double x) { return cr::cos_f(x); }
double own_acos_f(double x) { return cr::acos_f(x); }
double own_exp_f(double x) { return cr::exp_f(x); }
double own_log2_f(double x) { return cr::log2_f(x); }
double own_log10_f(double x) { return cr::log10_f(x); }
double own_pow_f(double x, double y) { return cr::pow_f(x, y); }
double previous_cos_f(double x) { return cr_previous::cos_f(x); }
double previous_acos_f(double x) { return cr_previous::acos_f(x); }
double previous_exp_f(double x) { return cr_previous::exp_f(x); }
double previous_log2_f(double x) { return cr_previous::log2_f(x); }
double previous_log10_f(double x) { return cr_previous::log10_f(x); }
double previous_pow_f(double x, double y) { return cr_previous::pow_f(x, y); }

}  // namespace

// cos: the post-filter's comb (up to 2 pi 4000 / f0); sin: tables; acos: line spectral frequencies.
BENCHMARK_CAPTURE(one_argument, cos_own, cr::cos, 0.0, 500.0);
BENCHMARK_CAPTURE(one_argument, cos_libm, libm_cos, 0.0, 500.0);
BENCHMARK_CAPTURE(one_argument, cos_f_own, own_cos_f, 0.0, 500.0);
BENCHMARK_CAPTURE(one_argument, cos_f_previous, previous_cos_f, 0.0, 500.0);
BENCHMARK_CAPTURE(one_argument, sin_own, cr::sin, 0.0, 6.3);
BENCHMARK_CAPTURE(one_argument, sin_libm, libm_sin, 0.0, 6.3);
BENCHMARK_CAPTURE(one_argument, acos_own, cr::acos, -1.0, 1.0);
BENCHMARK_CAPTURE(one_argument, acos_previous, cr_previous::acos, -1.0, 1.0);
BENCHMARK_CAPTURE(one_argument, acos_libm, libm_acos, -1.0, 1.0);
BENCHMARK_CAPTURE(one_argument, acos_f_own, own_acos_f, -1.0, 1.0);
BENCHMARK_CAPTURE(one_argument, acos_f_previous, previous_acos_f, -1.0, 1.0);
// exp, log: the post-filter's gains and band energies; pow: the decoder's gains, the energy levels.
BENCHMARK_CAPTURE(one_argument, exp_own, cr::exp, -8.0, 8.0);
BENCHMARK_CAPTURE(one_argument, exp_libm, libm_exp, -8.0, 8.0);
BENCHMARK_CAPTURE(one_argument, exp_f_own, own_exp_f, -8.0, 8.0);
BENCHMARK_CAPTURE(one_argument, exp_f_previous, previous_exp_f, -8.0, 8.0);
BENCHMARK_CAPTURE(one_argument, sinh_own, cr::sinh, 0.0, 4.0);
BENCHMARK_CAPTURE(one_argument, sinh_libm, libm_sinh, 0.0, 4.0);
BENCHMARK_CAPTURE(one_argument, log_own, cr::log, 1e-6, 1e6);
BENCHMARK_CAPTURE(one_argument, log_previous, cr_previous::log, 1e-6, 1e6);
BENCHMARK_CAPTURE(one_argument, log_libm, libm_log, 1e-6, 1e6);
BENCHMARK_CAPTURE(one_argument, log2_own, cr::log2, 0.5, 4.0);
BENCHMARK_CAPTURE(one_argument, log2_previous, cr_previous::log2, 0.5, 4.0);
BENCHMARK_CAPTURE(one_argument, log2_libm, libm_log2, 0.5, 4.0);
BENCHMARK_CAPTURE(one_argument, log2_f_own, own_log2_f, 0.5, 4.0);
BENCHMARK_CAPTURE(one_argument, log2_f_previous, previous_log2_f, 0.5, 4.0);
BENCHMARK_CAPTURE(one_argument, log10_own, cr::log10, 1e-3, 1e9);
BENCHMARK_CAPTURE(one_argument, log10_previous, cr_previous::log10, 1e-3, 1e9);
BENCHMARK_CAPTURE(one_argument, log10_libm, libm_log10, 1e-3, 1e9);
BENCHMARK_CAPTURE(one_argument, log10_f_own, own_log10_f, 1e-3, 1e9);
BENCHMARK_CAPTURE(one_argument, log10_f_previous, previous_log10_f, 1e-3, 1e9);
BENCHMARK_CAPTURE(two_arguments, pow_own, cr::pow, 0.0, 10.0, -1.0, 1.0);
BENCHMARK_CAPTURE(two_arguments, pow_libm, libm_pow, 0.0, 10.0, -1.0, 1.0);
BENCHMARK_CAPTURE(two_arguments, pow_f_own, own_pow_f, 0.0, 10.0, -1.0, 1.0);
BENCHMARK_CAPTURE(two_arguments, pow_f_previous, previous_pow_f, 0.0, 10.0, -1.0, 1.0);
