/*
 * Checks the in-place real transform of n = 2^m points against hand-worked values, a direct DFT
 * and its own inverse. Buffers hold n + 2 floats: the forward call leaves the real and imaginary
 * parts of bin k at 2k and 2k + 1, for k from 0 to n / 2. The imaginary parts of the first and
 * last bins are zero after a forward call and ignored by the inverse. Tables are built on first
 * use and shared between threads, so the race test needs a process of its own.
 */
#include "dsp/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace qkd;

namespace {

std::vector<float> random_signal(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> x(n + 2);
  for (int i = 0; i < n; ++i) x[i] = dist(gen);
  x[n] = 777.0f;  // must be overwritten by the forward transform
  x[n + 1] = -555.0f;
  return x;
}

// Compares bytes, so 0 and -0 differ. The size check comes first, which makes an output cut down
// to a single NAN count as a mismatch.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// Two threads race to build each size's tables and must agree with one thread.
// It runs in a fresh process (a death-test child), so the tables are unbuilt
// whatever ran before it.
TEST(RealFftDeathTest, ConcurrentFirstTransformsAgree) {
  // In this style the child starts the test program afresh instead of continuing from a fork, so
  // it inherits no tables.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto race = [] {
    const int sizes[] = {6, 8, 9, 11};
    std::vector<std::vector<float>> inputs;
    for (int m : sizes) inputs.push_back(random_signal(1 << m, 100u + m));
    auto run = [&](std::vector<std::vector<float>> &out) {
      out.clear();
      for (int rep = 0; rep < 50; ++rep) {
        for (std::size_t s = 0; s < inputs.size(); ++s) {
          std::vector<float> d = inputs[s];
          real_fft_forward(d.data(), sizes[s], FFT_FORWARD);
          real_fft_inverse(d.data(), sizes[s], FFT_NO_SCALE);
          // The first pass is kept as the thread's result and the later ones must repeat it. A
          // mismatch stays marked, since the shortened vector can't equal a full one again.
          if (rep == 0)
            out.push_back(d);
          else if (!same_bits(d, out[s]))
            out[s].assign(1, NAN);  // mark a mismatch
        }
      }
    };
    std::vector<std::vector<float>> a, b, expected;
    std::thread ta([&] { run(a); });
    std::thread tb([&] { run(b); });
    ta.join();
    tb.join();
    // Must follow both joins: run earlier, it would build the tables and leave the threads nothing
    // to race for.
    run(expected);
    for (std::size_t s = 0; s < inputs.size(); ++s) {
      if (!same_bits(a[s], expected[s]) || !same_bits(b[s], expected[s])) {
        std::fprintf(stderr, "size %d differs\n", sizes[s]);
        std::exit(1);
      }
    }
    // EXPECT_EXIT needs the statement to end the process; returning from the lambda would fail the
    // test.
    std::exit(0);
  };
  EXPECT_EXIT(race(), testing::ExitedWithCode(0), "");
}

// The forward pass gives 3 + (-5) = -2 and 3 - (-5) = 8. The unscaled inverse gives -2 + 8 = 6 and
// -2 - 8 = -10, twice the input. The sign bit is checked separately because -0 compares equal to
// 0.
TEST(RealFft, TwoPointsNeedNoTable) {
  float d[4] = {3.0f, -5.0f, 99.0f, 99.0f};
  real_fft_forward(d, 1, FFT_FORWARD);
  EXPECT_EQ(d[0], -2.0f);
  EXPECT_EQ(d[1], 0.0f);
  EXPECT_EQ(d[2], 8.0f);
  EXPECT_EQ(d[3], 0.0f);
  EXPECT_FALSE(std::signbit(d[1]));

  real_fft_inverse(d, 1, FFT_NO_SCALE);
  EXPECT_EQ(d[0], 6.0f);
  EXPECT_EQ(d[1], -10.0f);
}

TEST(RealFft, ZeroOrderLeavesDataAlone) {
  float d[3] = {1.5f, 2.5f, 3.5f};
  real_fft_forward(d, 0, FFT_FORWARD | FFT_SCALE);
  real_fft_inverse(d, 0, FFT_SCALE);
  EXPECT_EQ(d[0], 1.5f);
  EXPECT_EQ(d[1], 2.5f);
  EXPECT_EQ(d[2], 3.5f);
}

TEST(RealFft, ConstantSignalHasOnlyDc) {
  for (int m : {6, 8, 9}) {
    const int n = 1 << m;
    std::vector<float> d(n + 2, 0.75f);
    real_fft_forward(d.data(), m, FFT_FORWARD);
    EXPECT_NEAR(d[0], 0.75 * n, 1e-3) << "n=" << n;
    EXPECT_EQ(d[1], 0.0f);
    EXPECT_EQ(d[n + 1], 0.0f);
    for (int i = 2; i <= n; ++i) EXPECT_NEAR(d[i], 0.0, 1e-3) << "n=" << n << " i=" << i;
  }
}

// Both exponent signs against a double-precision DFT, for every size the
// tables cover: a misplaced block or a wrong split weight shows up at once.
TEST(RealFft, MatchesDirectDft) {
  for (int m = 2; m <= 11; ++m) {
    const int n = 1 << m;
    for (unsigned flags : {FFT_FORWARD, 0u}) {
      const double sign = (flags & FFT_FORWARD) ? -1.0 : 1.0;
      std::vector<float> x = random_signal(n, 17u + m);
      std::vector<float> X = x;
      real_fft_forward(X.data(), m, flags);
      double worst = 0;
      for (int k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (int t = 0; t < n; ++t) {
          const double a = sign * 2.0 * M_PI * t * k / n;
          re += x[t] * std::cos(a);
          im += x[t] * std::sin(a);
        }
        worst = std::max({worst, std::fabs(re - X[2 * k]), std::fabs(im - X[2 * k + 1])});
      }
      // Samples reach 1000 in magnitude, so a bin can reach 1000 n; the bound is a millionth of
      // that, or 0.004 for n = 4.
      EXPECT_LT(worst, 1e-6 * 1000.0 * n) << "forward n=" << n << " flags=" << flags;
      EXPECT_EQ(X[1], 0.0f);
      EXPECT_EQ(X[n + 1], 0.0f);

      // Inverse of an arbitrary half spectrum with the same sign convention.
      std::vector<float> S = random_signal(n, 91u + m);
      // Large enough that using either value would break the error bound, even at n = 2048, where
      // it is about 8.2.
      S[1] = 1e6f;  // ignored
      S[n + 1] = -1e6f;
      std::vector<float> y = S;
      real_fft_inverse(y.data(), m, flags);
      worst = 0;
      for (int t = 0; t < n; ++t) {
        // The first and last bins count once. Each bin between them stands for a conjugate pair,
        // hence the factor 2 below.
        double v = S[0] + ((t & 1) ? -1.0 : 1.0) * S[n];
        for (int k = 1; k < n / 2; ++k) {
          const double a = sign * 2.0 * M_PI * t * k / n;
          v += 2.0 * (S[2 * k] * std::cos(a) - S[2 * k + 1] * std::sin(a));
        }
        worst = std::max(worst, std::fabs(v - y[t]));
      }
      EXPECT_LT(worst, 1e-6 * 1000.0 * n * 4) << "inverse n=" << n << " flags=" << flags;
      // The inverse writes n samples and must leave the two floats after them as they were.
      EXPECT_EQ(y[n], S[n]);
      EXPECT_EQ(y[n + 1], S[n + 1]);
    }
  }
}

TEST(RealFft, InverseOfForwardIsNTimesInput) {
  for (int m : {6, 8, 9}) {
    const int n = 1 << m;
    const std::vector<float> x = random_signal(n, 5u + m);
    std::vector<float> d = x;
    real_fft_forward(d.data(), m, FFT_FORWARD);
    real_fft_inverse(d.data(), m, FFT_NO_SCALE);
    for (int t = 0; t < n; ++t) EXPECT_NEAR(d[t], n * x[t], 1e-4 * n * 1000.0) << "n=" << n << " t=" << t;

    // FFT_SCALE brings it back to the input; FFT_NO_SCALE cancels it.
    std::vector<float> e = x;
    // The pair must divide by n exactly once; scaling in both calls would return x / n.
    real_fft_forward(e.data(), m, FFT_FORWARD | FFT_SCALE);
    real_fft_inverse(e.data(), m, FFT_SCALE | FFT_NO_SCALE);
    for (int t = 0; t < n; ++t) EXPECT_NEAR(e[t], x[t], 1e-2) << "n=" << n << " t=" << t;
  }
}
