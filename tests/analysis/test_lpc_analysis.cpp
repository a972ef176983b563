/*
 * Checks linear prediction, the analysis spectrum and the pitch refinement on inputs with
 * predictable results: impulses, a decaying exponential, silence, sums of harmonics and noise. The
 * harmonic and noise tests window their segments with a Kaiser function written here, pass them
 * through analysis_spectrum, and hand the real, imaginary and power arrays to the functions under
 * test. Window lengths are 221, 241 and 261 samples, and the segment arrays of 261 hold the
 * longest.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>

#include "analysis/lpc_analysis.h"

using namespace qkd;

namespace {

TEST(LevinsonDurbin, ImpulseAutocorrelationGivesTrivialPredictor) {
  std::array<float, 11> r{1.0f};
  std::array<float, 11> a{};
  std::array<float, 10> k{};
  float err = 0.0f;
  levinson_durbin(r.data(), 10, a.data(), k.data(), &err);
  EXPECT_EQ(a[0], 1.0f);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(a[i], 0.0f) << i;
  for (float v : k) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(err, 1.0f);
}

TEST(LevinsonDurbin, ZeroEnergyDoesNotDivideByZero) {
  std::array<float, 11> r{};
  std::array<float, 11> a{};
  std::array<float, 10> k{};
  // Starts at -1 so that the check below fails if err is not written.
  float err = -1.0f;
  levinson_durbin(r.data(), 10, a.data(), k.data(), &err);
  EXPECT_EQ(err, 1e-37f);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(a[i], 0.0f);
}

TEST(LevinsonDurbin, FirstOrderSignConvention) {
  const std::array<float, 2> r{1.0f, 0.5f};
  std::array<float, 2> a{};
  std::array<float, 1> k{};
  float err = 0.0f;
  levinson_durbin(r.data(), 1, a.data(), k.data(), &err);
  // The reflection is 0.5 / 1, the predictor takes the opposite sign, and the error shrinks to 1 *
  // (1 - 0.5 * 0.5) = 0.75.
  EXPECT_EQ(k[0], 0.5f);
  EXPECT_EQ(a[1], -0.5f);
  EXPECT_FLOAT_EQ(err, 0.75f);
}

TEST(LevinsonDurbin, ConstantSignalClampsReflection) {
  std::array<float, 11> r{};
  r.fill(1.0f);
  std::array<float, 11> a{};
  std::array<float, 10> k{};
  float err = 0.0f;
  levinson_durbin(r.data(), 10, a.data(), k.data(), &err);
  // Equal lags would give a reflection of exactly 1 and no remaining error. Held at 0.9999 it
  // leaves 1 - 0.9999 * 0.9999, about 0.0002, for the next order to divide by.
  EXPECT_EQ(k[0], 0.9999f);
  for (float v : k) EXPECT_LE(std::fabs(v), 0.9999f);
  EXPECT_GT(err, 0.0f);
  EXPECT_TRUE(std::isfinite(err));
}

TEST(FrameLpc, DecayingSegmentGivesFirstOrderPredictorAndPerSampleEnergies) {
  constexpr int N = 221;
  std::array<float, N> x{};
  float v = 1000.0f;
  for (float &s : x) {
    s = v;
    v *= 0.9f;
  }
  std::array<float, 11> poly{};
  std::array<float, 11> ac{};
  float res = 0.0f;
  frame_lpc(x.data(), N, poly.data(), &res, 0.994f, ac.data());
  EXPECT_EQ(poly[0], 1.0f);
  // Each sample is 0.9 times the one before, so a single coefficient of -0.9 predicts it; the
  // 0.994 argument shrinks that to -0.8946.
  EXPECT_NEAR(poly[1], -0.9f * 0.994f, 1e-4f);
  for (int i = 2; i <= 10; ++i) EXPECT_NEAR(poly[i], 0.0f, 1e-3f) << i;
  // Mean square of the segment: 1e6 / (1 - 0.81) / N.
  EXPECT_NEAR(ac[0], 1e6f / 0.19f / N, 1.0f);
  // The residual is the first sample alone: 1e6 / N.
  EXPECT_NEAR(res, 1e6f / N, 5.0f);
}

TEST(AnalysisSpectrum, CentreSampleLandsAtTimeZero) {
  for (int N : {221, 241, 261}) {
    std::array<float, 261> x{};
    // An impulse at time zero has the same real value in every bin, here 2 with power 4. A shifted
    // origin would show up as nonzero imaginary parts.
    x[N / 2] = 2.0f;
    std::array<float, kSpectrumBufferLength> buf{};
    std::array<float, 256> re{}, im{}, pw{};
    analysis_spectrum(x.data(), N, buf.data(), re.data(), im.data(), pw.data());
    for (int k = 0; k < 256; ++k) {
      ASSERT_NEAR(re[k], 2.0f, 1e-5f) << N << " bin " << k;
      ASSERT_NEAR(im[k], 0.0f, 1e-5f) << N << " bin " << k;
      ASSERT_NEAR(pw[k], 4.0f, 1e-4f);
    }
  }
}

TEST(HarmonicGeometry, StepsPerBin) {
  struct Case {
    float P;
    int N;
    int sigma;
  };
  const Case cases[] = {
      {100.0f, 221, 32}, {100.0f, 241, 35}, {100.0f, 261, 38}, {8.5f, 221, 31},  // short periods use one step less
      {60.0f, 261, 38},  {9.0f, 261, 32},  // 1036 * 9 < 256 * 38: the widest band would leave the table
  };
  for (const Case &c : cases) EXPECT_EQ(harmonic_geometry(c.P, c.N).sigma, c.sigma) << c.P << " " << c.N;
  const HarmonicGeometry g = harmonic_geometry(8.0f, 221);
  EXPECT_EQ(g.F, 64 << 22);
  EXPECT_EQ(g.H, 32 << 22);
}

TEST(WindowTransform, MatchesReferenceRows) {
  const float *T = WindowTransform();
  const std::pair<int, float> rows[] = {
      {0, 1.0f},           {32, 0.8798935f},    {64, 0.5892162f},     {96, 0.28100497f},     {128, 0.07744456f},
      {160, 0.000600777f}, {192, 0.004113424f}, {512, 0.0012338476f}, {1023, 0.0005642282f},
  };
  // Exact: the fit errors and match ratios, and so the coded bits, follow every bit of the table.
  for (auto [r, v] : rows) EXPECT_EQ(T[r], v) << r;
  for (int r = 0; r < kWindowTransformLength; ++r) ASSERT_GE(T[r], 0.0f) << r;
  for (int r = 1024; r < kWindowTransformLength; ++r) EXPECT_EQ(T[r], 0.0f) << r;
}

// Windowed segments made in the test: Kaiser (beta 6) windowed sums of
// harmonics, or windowed noise.
float kaiser(int n, int N) {
  // Sums the squares of (x / 2)^k / k!. At x = 6 the 25th term is far below float precision, so
  // the series can stop there.
  auto i0 = [](double x) {
    double s = 1, t = 1;
    for (int k = 1; k <= 25; ++k) {
      t *= (x / 2) / k;
      s += t * t;
    }
    return s;
  };
  double u = 2.0 * n / (N - 1) - 1.0;
  return static_cast<float>(i0(6.0 * std::sqrt(1.0 - u * u)) / i0(6.0));
}

struct Spectrum {
  std::array<float, 256> re{}, im{}, pw{};
};

Spectrum harmonic_spectrum(double period, int N) {
  std::array<float, 261> x{};
  // Keeps the harmonics below half the sampling rate: period 40 gives 19 and period 100 gives 49.
  const int K = static_cast<int>(period / 2 * 0.99);
  for (int n = 0; n < N; ++n) {
    double v = 0;
    // Subtracting N / 2 puts the time origin at the centre sample, as analysis_spectrum does. The
    // 0.3 * k term gives the harmonics different phases, so a good match cannot come from their
    // being aligned.
    for (int k = 1; k <= K; ++k) v += 1000.0 / k * std::cos(2 * M_PI * k * (n - N / 2) / period + 0.3 * k);
    x[n] = static_cast<float>(v) * kaiser(n, N);
  }
  Spectrum s;
  std::array<float, kSpectrumBufferLength> buf{};
  analysis_spectrum(x.data(), N, buf.data(), s.re.data(), s.im.data(), s.pw.data());
  return s;
}

TEST(RefinePitchSpectral, FindsTheHarmonicPeriodAndLowRatios) {
  for (int N : {221, 261}) {
    for (double period : {40.0, 57.25, 100.0}) {
      Spectrum s = harmonic_spectrum(period, N);
      std::array<float, 90> ratios{};
      // Starts 1.25 samples too long, so the search has to move to come within 0.25 of the true
      // period.
      float pitch = static_cast<float>(period) + 1.25f;
      refine_pitch_spectral(&pitch, s.re.data(), s.im.data(), s.pw.data(), N, ratios.data());
      EXPECT_NEAR(pitch, period, 0.25) << N;
      for (int k = 0; k < 8; ++k) EXPECT_LT(ratios[k], 0.2f) << "period " << period << " harmonic " << k + 1;
    }
  }
}

TEST(HarmonicMatchRatios, NoiseLooksUnvoiced) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  std::array<float, 261> x{};
  for (int n = 0; n < 221; ++n) x[n] = noise(rng) * kaiser(n, 221);
  Spectrum s;
  std::array<float, kSpectrumBufferLength> buf{};
  analysis_spectrum(x.data(), 221, buf.data(), s.re.data(), s.im.data(), s.pw.data());
  std::array<float, 90> ratios{};
  const int K = harmonic_match_ratios(60.0f, s.re.data(), s.im.data(), s.pw.data(), 221, ratios.data());
  ASSERT_EQ(K, 29);
  // The mean is tested because a single noise band may resemble a harmonic by chance, and
  // normal_distribution may give different values in different standard libraries.
  float mean = 0;
  for (int k = 0; k < K; ++k) mean += ratios[k];
  EXPECT_GT(mean / K, 0.5f);
}

TEST(HarmonicMatchRatios, HarmonicCountAtTheLimits) {
  Spectrum s;  // silence
  std::array<float, 90> ratios{};
  EXPECT_EQ(harmonic_match_ratios(8.0f, s.re.data(), s.im.data(), s.pw.data(), 221, ratios.data()), 3);
  // The count is half the period less one in both cases: 8 gives 3 and 182 gives 90. The latter
  // fills the ratios array, so a longer period limit would need a larger one.
  EXPECT_EQ(harmonic_match_ratios(182.0f, s.re.data(), s.im.data(), s.pw.data(), 261, ratios.data()), 90);
}

TEST(RefinePitchSpectral, StaysWithinLimits) {
  Spectrum s;  // silence: every candidate fits equally, so ties show the order
  std::array<float, 90> ratios{};
  struct Case {
    float start;
    float expected;
  };
  const Case cases[] = {
      {5.0f, 8.0f},                        // raised to 8.0; 6.5 and 7.25 are never taken
      {8.0f, 8.0f},     {100.0f, 98.5f},   // equal errors keep the first candidate
      {181.0f, 179.5f}, {190.0f, 182.0f},  // never above 182
  };
  // On ties the first candidate wins, and it lies 1.5 below the start: 100 gives 98.5 and 181
  // gives 179.5. From 8 that would be 6.5, under the lower limit, so 8 stays.
  for (const Case &c : cases) {
    float pitch = c.start;
    EXPECT_EQ(refine_pitch_spectral(&pitch, s.re.data(), s.im.data(), s.pw.data(), 261, ratios.data()), 0);
    EXPECT_EQ(pitch, c.expected) << c.start;
  }
}

}  // namespace
