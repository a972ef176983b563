#include "synthesis/excitation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace qkd;

namespace {

struct Waveform {
  WaveformState state{};
  WaveformState *ws = &state;
  Waveform() {
    // Not yet silent, so that the start has to clear it.
    std::fill(std::begin(state.block), std::end(state.block), 1.0f);
    waveform_state_init(ws);
  }
};

// Normalized autocorrelation of x at lag.
double correlation(const std::vector<float> &x, int lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t t = 0; t + lag < x.size(); ++t) {
    xy += double(x[t]) * x[t + lag];
    xx += double(x[t]) * x[t];
    yy += double(x[t + lag]) * x[t + lag];
  }
  return xy / std::sqrt(xx * yy);
}

// `calls` sub-frames of 180 samples with fixed parameters, the first `skip` dropped.
std::vector<float> synthesize(WaveformState *ws, float pitch, float pv, int calls, int skip) {
  std::vector<float> amps(90, 0.0f);
  for (int j = 0; j < 90; ++j) amps[j] = 1000.0f / (j + 1);
  std::vector<float> out;
  for (int c = 0; c < calls; ++c) {
    std::vector<float> x(180, 0.0f);
    excitation_synthesize(ws, amps.data(), amps.data(), pitch, pitch, pv, pv, 180, 3, x.data());
    if (c >= skip) out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

}  // namespace

TEST(Excitation, RandomNextIsTheMinimalStandardGenerator) {
  std::int32_t seed = 1;
  EXPECT_EQ(random_next(&seed), 16807);
  EXPECT_EQ(random_next(&seed), 282475249);
  EXPECT_EQ(random_next(&seed), 1622650073);
  for (int i = 4; i < 10000; ++i) random_next(&seed);
  EXPECT_EQ(random_next(&seed), 1043618065);
  EXPECT_EQ(seed, 1043618065);
}

TEST(Excitation, StartsSilentWithSeedOne) {
  Waveform w;
  EXPECT_EQ(w.ws->seed, 1);
  EXPECT_EQ(w.ws->step, 0.0f);
  for (int i = -1; i <= 258; ++i) EXPECT_EQ(w.ws->wave()[i], 0.0f);
}

// Bin j + 1 with phase index phi becomes 2 x sin(2 pi (j + 1) t / 256 + 2 pi phi / 256),
// x the amplitude times the bin weight 0.5 (theta / sin theta)^4.
TEST(Excitation, WaveformBuildPlacesEachBinAtItsFrequencyAndPhase) {
  struct Case {
    int bin;
    std::uint8_t phase;
  };
  for (const Case c : {Case{0, 0}, Case{4, 32}, Case{79, 200}}) {
    Waveform w;
    std::vector<float> amps(c.bin + 1, 0.0f);
    std::vector<std::uint8_t> phase(c.bin + 1, 0);
    amps[c.bin] = 10.0f;
    phase[c.bin] = c.phase;
    waveform_build(amps.data(), phase.data(), c.bin + 1, w.ws->wave());
    const double theta = M_PI * (c.bin + 1) / 256.0;
    const double x = 10.0 * 0.5 * std::pow(theta / std::sin(theta), 4);
    for (int t = 0; t < 256; ++t) {
      const double want = 2 * x * std::sin(2 * M_PI * ((c.bin + 1) * t + c.phase) / 256.0);
      ASSERT_NEAR(w.ws->wave()[t], want, 1e-3) << "bin " << c.bin << " t=" << t;
    }
  }
}

// The cubic B-spline reproduces straight lines; the read walks a 24-bit ring
// (256 entries of 16 fraction bits) and returns where it stopped.
TEST(Excitation, WaveformReadInterpolatesAndWraps) {
  Waveform w;
  for (int t = 0; t < 256; ++t) w.ws->wave()[t] = 1.0f;
  float out[100];
  float end = waveform_read(w.ws, 100, 3.3f, 0.9f, out);
  for (float v : out) EXPECT_NEAR(v, 1.0f, 1e-6);
  // 0.9 * 256 = 230.4 entries, plus 100 * 3.3 = 330 (in 16.16 steps), wrapped.
  const std::int32_t d = static_cast<std::int32_t>(65536.0f * 3.3f);
  const std::int32_t p0 = static_cast<std::int32_t>(65536.0f * (256.0f * 0.9f));
  const std::int32_t p = (p0 + 100 * d) & 0xFFFFFF;
  EXPECT_EQ(end, static_cast<float>(p >> 8) / 65536.0f);
  // By hand: 15099494 + 100 * 216268 = 36726294, less 2 * 2^24 = 3171862, >> 8 = 12390.
  EXPECT_EQ(end, 12390.0f / 65536.0f);

  for (int t = 0; t < 256; ++t) w.ws->wave()[t] = static_cast<float>(t);
  end = waveform_read(w.ws, 20, 0.25f, 10.0f / 256.0f, out);
  for (int k = 0; k < 20; ++k) EXPECT_NEAR(out[k], 10.0f + 0.25f * k, 1e-4) << k;
  EXPECT_EQ(end, 15.0f / 256.0f);
  // The guards copy the wrap-around neighbours.
  EXPECT_EQ(w.ws->wave()[-1], 255.0f);
  EXPECT_EQ(w.ws->wave()[256], 0.0f);
  EXPECT_EQ(w.ws->wave()[258], 2.0f);
}

// L = 67: one sample of the old table only, 65 cross-faded, one of the new
// table only, which continues after the cross-faded part.
TEST(Excitation, CrossfadeOfOddSegment) {
  std::vector<float> old(66), fresh(66), out(67, 100.0f);
  for (int i = 0; i < 66; ++i) {
    old[i] = static_cast<float>(i);
    fresh[i] = 1000.0f + i;
  }
  crossfade_add(old.data(), fresh.data(), 65, 67, out.data());
  EXPECT_EQ(out[0], 100.0f + 0.0f);
  EXPECT_EQ(out[1], 100.0f + 1.0f);  // w_old = 1, w_new = 0
  float wOld = 1.0f, wNew = 0.0f;
  for (int i = 0; i < 65; ++i) {
    EXPECT_EQ(out[1 + i], 100.0f + (wOld * old[1 + i] + wNew * fresh[i])) << i;
    wOld -= 1.0f / 65.0f;
    wNew += 1.0f / 65.0f;
  }
  EXPECT_EQ(out[66], 100.0f + fresh[65]);
}

TEST(Excitation, TablePeriodIsAMultipleOfThePitchUpTo125) {
  struct Case {
    float pitch, period;
  };
  for (const Case c : {Case{100, 100}, Case{40, 120}, Case{130, 130}, Case{200, 180}, Case{5, 120}}) {
    Waveform w;
    synthesize(w.ws, c.pitch, 1.0f, 1, 0);
    EXPECT_EQ(w.ws->step, 256.0f / c.period) << c.pitch;
  }
}

// Identical voiced sub-frames at pitch 100 give a 100-sample periodic signal
// (80 Hz) once the fade-in from silence is over; at pitch 100 every grid bin
// is a voiced harmonic, so no random number is drawn.
TEST(Excitation, VoicedExcitationIsPeriodicAtThePitch) {
  Waveform w;
  const std::vector<float> x = synthesize(w.ws, 100.0f, 1.0f, 12, 2);
  EXPECT_EQ(w.ws->seed, 1);
  int best = 0;
  double bestCorr = -1;
  for (int lag = 20; lag <= 160; ++lag) {
    const double c = correlation(x, lag);
    if (c > bestCorr) bestCorr = c, best = lag;
  }
  EXPECT_EQ(best, 100);
  EXPECT_GT(bestCorr, 0.999);
  // Phases live on a 16-bit grid, so the period repeats to within a small
  // fraction of the peak (the 1/k spectrum is a sawtooth with a steep edge).
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 500.0f);
  for (std::size_t t = 0; t + 100 < x.size(); ++t) ASSERT_NEAR(x[t], x[t + 100], 0.01f * peak) << t;
}

TEST(Excitation, UnvoicedExcitationHasNoPitchPeak) {
  Waveform w;
  const std::vector<float> x = synthesize(w.ws, 100.0f, 0.0f, 12, 2);
  EXPECT_NE(w.ws->seed, 1);
  double energy = 0;
  for (float v : x) energy += double(v) * v;
  EXPECT_GT(energy, 0.0);
  for (int lag = 20; lag <= 160; ++lag) EXPECT_LT(std::fabs(correlation(x, lag)), 0.3) << lag;
}
