/*
 * Exercises the pitch tracker from the inside out: first the tables and neighbourhoods of a new
 * state, then the filters and small numeric helpers, then the lag search and whole frames. Tests
 * that need a state take it from a Tracker, which creates and destroys one, so no history passes
 * between them. The lag search is compared bit for bit with a slow reference that also works in
 * place on 180 samples. Lags are counted at half the input rate, so lag 40 is a pitch of 80
 * samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/pitch.h"
#include "core/alloc.h"

using namespace qkd;

namespace {

// Owns one state for a scope. The constructor uses EXPECT because a fatal ASSERT needs a void
// function to return from, so a failed creation is reported but does not stop the test.
struct Tracker {
  PitchState *s = nullptr;
  Tracker() { EXPECT_EQ(pitch_state_create(&s), 0); }
  ~Tracker() { pitch_state_destroy(&s); }
};

TEST(PitchState, CreateFillsTables) {
  Tracker t;
  PitchState *s = t.s;
  EXPECT_EQ(s->lag, 40);
  EXPECT_EQ(s->prevLag, 40);
  EXPECT_EQ(s->lagScore, -1.0f);
  for (int i = 0; i < kLagCount; ++i) ASSERT_EQ(s->prevCorr[i], -1.0f);
  EXPECT_FLOAT_EQ(s->prevLsf[0], 363.6f);
  EXPECT_NEAR(s->prevLsf[9], 3636.0f, 1e-3f);
  EXPECT_NEAR(s->lpcWindow[0], 0.08f, 1e-6f);
  // The rising side is half of a 270-point Hamming window and is almost 1 at index 134. The window
  // then drops back to 0.08 by index 179, so it is not symmetric.
  EXPECT_NEAR(s->lpcWindow[134], 0.54 - 0.46 * std::cos(2 * M_PI * 134 / 269), 1e-6);
  EXPECT_NEAR(s->lpcWindow[179], 0.08f, 1e-6f);
  EXPECT_EQ(s->lagWeights[0], 1.0f);
  EXPECT_NEAR(s->lagWeights[85], 0.448f, 0.001f);
  for (int i = 1; i < kLagCount; ++i) ASSERT_LT(s->lagWeights[i], s->lagWeights[i - 1]);
  // These compare addresses rather than contents: the state refers to the shared coefficient
  // tables.
  EXPECT_EQ(s->highpass, HighpassCoefs);
  EXPECT_EQ(s->lowpass, LowpassCoefs);
}

TEST(PitchState, Neighbourhoods) {
  Tracker t;
  PitchState *s = t.s;
  // Lag 40 (index 35): +-10 lags; lag 5: +-1, cut at index 0; lag 90: 23 below only.
  EXPECT_EQ(s->near25Start[35], 25);
  EXPECT_EQ(s->near25Count[35], 21);
  EXPECT_EQ(s->near25Start[0], 0);
  EXPECT_EQ(s->near25Count[0], 2);
  // A quarter of lag 90 is 22.5, rounded to 23, so the range starts at 85 - 23 = 62. Nothing
  // exists above index 85, which leaves 62 to 85, or 24 entries.
  EXPECT_EQ(s->near25Start[85], 62);
  EXPECT_EQ(s->near25Count[85], 24);
  EXPECT_EQ(s->near155Start[35], 29);  // floor(6.2 + 0.5) = 6
  EXPECT_EQ(s->near155Count[35], 13);
  for (const int32_t *start : {s->near25Start, s->near155Start}) {
    const int32_t *count = start == s->near25Start ? s->near25Count : s->near155Count;
    for (int i = 1; i < kLagCount; ++i) {
      // How far the right end moves from one lag to the next. Together with a left end that never
      // moves back, this bounded step is what lets a running maximum replace a full search.
      const int grow = (start[i] + count[i]) - (start[i - 1] + count[i - 1]);
      ASSERT_GE(grow, 0) << i;
      ASSERT_LE(grow, 2) << i;
      ASSERT_GE(start[i], start[i - 1]);
      ASSERT_LE(start[i] + count[i], kLagCount);
    }
  }
}

TEST(PitchState, CreateFailureAtEveryAllocationLeaksNothing) {
  // Fails a later allocation on each pass until creation succeeds, which happens once k exceeds
  // the number of allocations made.
  for (long k = 1;; ++k) {
    const long live = engine_alloc_live();
    PitchState *s = nullptr;
    engine_alloc_fail_at(k);
    const uint16_t status = pitch_state_create(&s);
    // Disarms the failure before cleanup. Destroy runs after failed creations too, and must leave
    // a null pointer either way.
    engine_alloc_fail_at(0);
    pitch_state_destroy(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(engine_alloc_live(), live) << k;
    if (status == 0) {
      EXPECT_EQ(k, 9);  // record, 6 arrays, detector: all succeeded before (the tables are shared)
      break;
    }
    // Ends the otherwise unbounded loop if creation keeps failing.
    ASSERT_LT(k, 40);
  }
}

TEST(IirFilter, FrontEndGainsAtDc) {
  std::vector<float> x(16000, 1000.0f);
  std::array<float, 4> hp{};
  // Input and output are the same buffer, so this also covers filtering in place. The memory holds
  // one float per filter order.
  iir_filter(x.data(), x.data(), 16000, HighpassCoefs, 4, hp.data());
  // The rounded coefficients leave about -43 dB at DC.
  EXPECT_LT(std::fabs(x.back()), 10.0f);
  std::vector<float> y(4000, 1000.0f);
  std::array<float, 3> lp{};
  iir_filter(y.data(), y.data(), 4000, LowpassCoefs, 3, lp.data());
  EXPECT_NEAR(y.back(), 1000.0f, 0.5f);
}

TEST(IirFilter, LowOrders) {
  // The recursion subtracts a1, so -0.25 feeds back +0.25 of the last output. An impulse gives 2,
  // then 0.5 + 0.5 = 1, then 0.25.
  const float one[] = {2.0f, 0.5f, -0.25f};  // b0, b1, a1
  std::array<float, 1> st{};
  const std::array<float, 3> in{1.0f, 0.0f, 0.0f};
  std::array<float, 3> out{};
  iir_filter(in.data(), out.data(), 3, one, 1, st.data());
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[1], 0.5f + 0.25f * 2.0f);
  EXPECT_EQ(out[2], 0.25f * out[1]);
  const float gain[] = {3.0f};
  // Order 0 is a plain gain and needs no memory, hence the null pointer.
  iir_filter(in.data(), out.data(), 3, gain, 0, nullptr);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[1], 0.0f);
}

TEST(PitchHelpers, ParabolicPeakAndArgmax) {
  float peak = 0.0f;
  EXPECT_EQ(parabolic_peak(1.0f, 2.0f, 1.0f, &peak), 0.0f);
  EXPECT_EQ(peak, 2.0f);
  // y = 1 - (x - 0.25)^2 sampled at -1, 0, 1.
  const float t = parabolic_peak(1 - 1.5625f, 1 - 0.0625f, 1 - 0.5625f, &peak);
  // The samples are -0.5625, 0.9375 and 0.4375, so the vertex offset is 0.5 * (-1) / (-2) = 0.25.
  EXPECT_FLOAT_EQ(t, 0.25f);
  EXPECT_FLOAT_EQ(peak, 1.0f);
  EXPECT_EQ(parabolic_peak(1.0f, 1.0f, 1.0f, &peak), 0.0f);  // flat: no offset
  EXPECT_EQ(peak, 1.0f);

  const float v[] = {1.0f, 3.0f, 2.0f, 3.0f};
  int idx = -1;
  float val = 0.0f;
  argmax_float(v, 4, &idx, &val);
  EXPECT_EQ(idx, 1);  // the first of equal maxima
  EXPECT_EQ(val, 3.0f);
}

TEST(PitchHelpers, RaisedCosineWindow) {
  for (int N : {65, 66, 180}) {
    std::vector<float> x(N, 1.0f);
    raised_cosine_window(x.data(), N, 0.75f, 0.25f);
    for (int i = 0; i < N; ++i)
      ASSERT_NEAR(x[i], 0.75 - 0.25 * std::cos(2 * M_PI * i / (N - 1)), 1e-5) << N << " " << i;
    // Only an odd length has a sample exactly at the centre, where the cosine is -1 and the window
    // is 0.75 + 0.25 = 1.
    if (N % 2 == 1) {
      EXPECT_EQ(x[N / 2], 1.0f);
    }
  }
}

// lag_correlations keeps its neighbourhood maxima incrementally; a plain
// search over every neighbourhood must give the same bits. Coarsely
// quantized samples make equal correlations (ties) common.
void direct_lag_correlations(float *x, const PitchState *s) {
  // The last 90 samples are the current part and the 90 before them are history, just enough for
  // y[t - j] at the longest lag.
  const float *y = x + 90;
  float g = 0.58f;
  // Fades in the history from 0.58 to about 0.995. The gain is built by repeated addition, since
  // computing it as a product could round differently and break the bit comparison.
  for (int i = 0; i < 90; ++i, g += 0.004666667f) x[i] = x[i] * g;
  float R[3][kLagCount];
  for (int seg = 0; seg < 3; ++seg)
    for (int j = kMinLag; j <= kMaxLag; ++j) {
      double acc = 0;
      for (int t = 0; t < 30; ++t) acc += static_cast<double>(y[30 * seg + t]) * y[30 * seg + t - j];
      R[seg][j - kMinLag] = static_cast<float>(acc);
    }
  float E[151];
  double acc = 0;
  for (int t = 60; t < 90; ++t) acc += static_cast<double>(y[t]) * y[t];
  E[0] = static_cast<float>(acc);
  for (int i = 1; i <= 150; ++i) {
    // E[i] is the energy of the 30 samples starting at y[60 - i], updated by adding the sample
    // that enters and removing the one that leaves. Segment seg delayed by lag j is therefore E[60
    // - 30 * seg + j].
    acc = acc + static_cast<double>(y[60 - i]) * y[60 - i] - static_cast<double>(y[90 - i]) * y[90 - i];
    // Rounding in the running sum could leave a small negative energy.
    if (acc < 0) acc = 0;
    E[i] = static_cast<float>(acc);
  }
  const float v = E[0] + E[30] + E[60];
  // The middle segment is the reference unless it has less than half the energy of the last one,
  // in which case the last takes over.
  const int a = E[30] < 0.5f * E[0] ? 2 : 1;
  float num[kLagCount], den[kLagCount];
  for (int i = 0; i < kLagCount; ++i) {
    num[i] = R[a][i];
    den[i] = E[60 - 30 * a + i + 5];
  }
  // With segment 2 as reference only segment 1 is added, and segment 0 is left out.
  const std::vector<int> others = a == 1 ? std::vector<int>{0, 2} : std::vector<int>{1};
  for (int seg : others)
    for (int i = 0; i < kLagCount; ++i) {
      int m = s->near155Start[i];
      // The strict comparison keeps the first of equal maxima. The choice matters because the
      // energy added below belongs to the lag m, and tied correlations can have different
      // energies.
      for (int t = m + 1; t < s->near155Start[i] + s->near155Count[i]; ++t)
        if (R[seg][t] > R[seg][m]) m = t;
      num[i] += R[seg][m];
      den[i] += E[60 - 30 * seg + m + 5];
    }
  float M = den[0];
  for (float d : den) M = std::max(M, d);
  // A floor at a quarter of the largest energy keeps lags with little energy from getting inflated
  // scores.
  for (float &d : den) d = std::max(d, 0.25f * M + 0.000001f);
  for (int i = 0; i < kLagCount; ++i)
    x[i] = num[i] / static_cast<float>(std::sqrt(static_cast<double>(v * den[i] + 0.000001f)));
  // For lags 6 to 20 a local peak is replaced by its interpolated height; the offset is discarded.
  // This comes before the lag weights, which would distort the parabola.
  for (int i = 1; i <= 15; ++i)
    if (x[i] > 0.15f && x[i] > x[i - 1] && x[i] > x[i + 1]) parabolic_peak(x[i - 1], x[i], x[i + 1], &x[i]);
  for (int i = 0; i < kLagCount; ++i) x[i] = x[i] * s->lagWeights[i];
}

TEST(LagCorrelations, IncrementalMaximaMatchADirectSearch) {
  Tracker t;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> level(-3, 3);
  for (int trial = 0; trial < 300; ++trial) {
    std::array<float, 180> x{}, ref{};
    const bool onset = trial % 2 == 1;  // weak middle segment: segment 2 is the reference
    for (int i = 0; i < 180; ++i) x[i] = static_cast<float>(level(rng)) * ((onset && i >= 90 && i < 150) ? 0.1f : 1.0f);
    // Copied before the call, because lag_correlations overwrites its input.
    ref = x;
    lag_correlations(x.data(), t.s);
    direct_lag_correlations(ref.data(), t.s);
    // All 180 entries are compared, so the faded samples after the 86 scores and the untouched
    // current part must match as well.
    for (int i = 0; i < 180; ++i) ASSERT_EQ(x[i], ref[i]) << "trial " << trial << " entry " << i;
  }
}

// The tracker's history filled with a pulse train of the given period at 4000 Hz.
void fill_decimated_pulses(PitchState *s, std::array<float, 90> &next, int period) {
  // One index runs through the history and on into the next block, so the pulses keep their
  // spacing across the boundary.
  for (int i = 0; i < kDecimatedHistory + 90; ++i) {
    const float v = (i % period == 0) ? 100.0f : 0.0f;
    if (i < kDecimatedHistory)
      s->decimated[i] = v;
    else
      next[i - kDecimatedHistory] = v;
  }
}

TEST(RefineLag, IntegerAtTheEdgesFractionalInside) {
  struct Case {
    int period, L;
  };
  // Besides exact starting lags, two cases start off the true period, by 1 and by 2, and must
  // still find it. Periods 5 and 90 are the ends of the lag range.
  const Case cases[] = {{32, 32}, {32, 33}, {5, 5}, {90, 90}, {45, 43}};
  for (const Case &c : cases) {
    Tracker t;
    std::array<float, 90> next{};
    fill_decimated_pulses(t.s, next, c.period);
    float corr = 0.0f;
    const float lf = refine_lag(t.s, next.data(), c.L, &corr);
    EXPECT_NEAR(lf, c.period, 0.05f) << c.L;
    EXPECT_GT(corr, 0.3f) << c.L;
    EXPECT_LE(corr, 1.0f) << c.L;
    if (c.period == 5 || c.period == 90) {
      EXPECT_EQ(lf, static_cast<float>(c.period));  // best lag at lo or hi: no interpolation
    }
  }
}

TEST(PitchEstimate, ZerosFallBackToThePreviousLag) {
  Tracker t;
  std::array<float, 180> frame{};
  for (int f = 0; f < 4; ++f) {
    // Refilled for each frame so that nothing the call writes into the buffer reaches the next
    // one.
    frame.fill(-0.1f);  // the input offset makes these exact zeros
    float delay = 0.0f;
    int16_t active = -1, allowed = -1;
    const float p = pitch_estimate(frame.data(), 180, t.s, &delay, &active, &allowed);
    EXPECT_EQ(p, 80.0f) << f;
    EXPECT_EQ(delay, 270.0f);
    EXPECT_EQ(t.s->lag, 40);
    EXPECT_EQ(t.s->prevLag, 40);
    EXPECT_EQ(t.s->lagScore, -1.0f);
  }
}

// Two-formant resonator (500 and 1500 Hz) driven by a pulse train.
struct Voice {
  double period;
  // Samples since the last pulse, including any fraction.
  double phase = 0;
  std::array<double, 2> s1{}, s2{};
  explicit Voice(double p) : period(p) {}
  // Two-pole filter: the bandwidth sets the pole radius r and f its angle. s holds the last two
  // outputs, newest first, so s[1] must be updated before s[0].
  static double resonate(double x, double f, double bw, std::array<double, 2> &s) {
    const double r = std::exp(-M_PI * bw / 8000.0);
    const double a1 = -2 * r * std::cos(2 * M_PI * f / 8000.0);
    const double a2 = r * r;
    const double y = (1 - r) * x - a1 * s[0] - a2 * s[1];
    s[1] = s[0];
    s[0] = y;
    return y;
  }
  float next() {
    double x = 0;
    if (phase < 1.0) x = 8000.0;
    phase += 1.0;
    // Subtracting the period instead of resetting to zero would keep a fractional period exact on
    // average.
    if (phase >= period) phase -= period;
    return static_cast<float>(resonate(resonate(x, 500, 80, s1), 1500, 120, s2));
  }
};

TEST(PitchEstimate, PulseTrainThroughFormantsGivesItsPeriod) {
  for (double period : {64.0, 40.0, 100.0}) {
    Tracker t;
    Voice v(period);
    std::array<float, 180> frame{};
    int good = 0;
    for (int f = 0; f < 20; ++f) {
      for (float &s : frame) s = v.next();
      float delay = 0.0f;
      int16_t active = 0, allowed = 0;
      const float p = pitch_estimate(frame.data(), 180, t.s, &delay, &active, &allowed);
      // The first four frames only fill the tracker's history and are not judged.
      if (f >= 4) {
        EXPECT_NEAR(p, period, 1.0) << "period " << period << " frame " << f;
        EXPECT_EQ(active, 1);
        EXPECT_EQ(allowed, 1);
        // The score carries the lag weight; the correlation itself is near 1.
        EXPECT_GT(t.s->lagScore / t.s->lagWeights[t.s->lag - kMinLag], 0.9f);
        good += std::fabs(p - period) <= 1.0;
      }
    }
    EXPECT_EQ(good, 16) << period;
    // The lag is in samples at half rate, so a period of 64 gives 32.
    EXPECT_EQ(t.s->lag, static_cast<int>(period / 2));
  }
}

}  // namespace
