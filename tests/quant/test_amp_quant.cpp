/*
 * Checks the amplitude quantizer from its building blocks up to the whole path. Envelope
 * interpolation, energy scaling, the dot product and the multi-stage codebook search and sum are
 * first tried on small inputs worked out by hand. The AmpQuant tests then set pitch, energy and
 * indices in a QuantInstance, run the quantizer or dequantizer, and read the result back from the
 * same params and state. The last test rebuilds the dequantizer's output from those building
 * blocks and demands exact equality.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "dsp/harmonic_grid.h"
#include "dsp/vector_ops.h"
#include "quant/amp_quant.h"
#include "quant/quant_tables.h"
#include "quant_fixture.h"

using namespace qkd;

namespace {

double energy_of(const float *v, int n) { return dot_product(v, v, n); }

}  // namespace

TEST(InterpEnvelope, InteriorAndBothEnds) {
  const float xs[] = {100.0f, 200.0f, 300.0f};
  const float ys[] = {1.0f, 2.0f, 4.0f};
  // The queries cover both outer lines, the points themselves and the spans between them. At 2150
  // Hz the line from 4 at 300 Hz to 0 at 4000 Hz gives 4 * 1850 / 3700 = 2.
  const float query[] = {50.0f, 100.0f, 150.0f, 250.0f, 300.0f, 2150.0f, 4000.0f};
  float out[7];
  interp_envelope(xs, ys, 3, query, out, 7);
  EXPECT_FLOAT_EQ(out[0], 0.5f);  // line through 0 with slope ys[0] / (xs[1] - xs[0])
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 1.5f);
  EXPECT_FLOAT_EQ(out[3], 3.0f);
  EXPECT_EQ(out[4], 4.0f);
  EXPECT_NEAR(out[5], 2.0f, 1e-5f);  // half way down to 0 at 4000 Hz
  EXPECT_NEAR(out[6], 0.0f, 1e-5f);
}

// The slope is ys[0] divided by the first spacing, so the line need not meet the first point: here
// it would reach 6 at 300 Hz, where ys is 2. Dividing by xs[0] instead would give 0.33 for this
// query.
TEST(InterpEnvelope, BelowFirstPointUsesFirstSpacingNotFirstFrequency) {
  const float xs[] = {300.0f, 400.0f};
  const float ys[] = {2.0f, 2.0f};
  const float query[] = {50.0f};
  float out[1];
  interp_envelope(xs, ys, 2, query, out, 1);
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // 50 * 2 / 100
}

TEST(NormalizeEnergy, ScalesToTargetAndLeavesZeroAlone) {
  // The energy is 9 + 16 = 25, so the gain is 1/5 and the vector becomes (0.6, 0.8).
  float v[] = {3.0f, 4.0f};
  normalize_energy(v, 2, 1.0f);
  EXPECT_NEAR(energy_of(v, 2), 1.0, 1e-6);
  EXPECT_FLOAT_EQ(v[0] / v[1], 0.75f);
  // With zero energy the gain would be a division by zero, so the vector has to come back
  // unchanged and not as NaN.
  float z[] = {0.0f, 0.0f};
  normalize_energy(z, 2, 1.0f);
  EXPECT_EQ(z[0], 0.0f);
  EXPECT_EQ(z[1], 0.0f);
}

TEST(DotProduct, AccumulatesInDouble) {
  // Neighbouring floats near 1e8 are 8 apart, so adding 1 there in single precision changes
  // nothing.
  const float a[] = {1e8f, 1.0f, -1e8f};
  const float ones[] = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(dot_product(a, ones, 3), 1.0);  // a float accumulator would lose the 1
  EXPECT_EQ(dot_product(a, ones, 0), 0.0);
}

// Two stages of two 2-dimensional vectors. Greedy takes the closer first vector
// (0.9, 0) and is left with 0.13; keeping both paths finds (0.5, 0) + (0.5, 0) exactly.
TEST(MsvqSearch, SurvivorsBeatGreedy) {
  const float stage1[] = {0.9f, 0.0f, 0.5f, 0.0f};
  const float stage2[] = {0.5f, 0.0f, 0.3f, 0.3f};
  const float *books[] = {stage1, stage2};

  float target[] = {1.0f, 0.0f};
  uint16_t index[2] = {9, 9};
  // Sixteen survivors are more than the four possible paths, so none is dropped. The search also
  // overwrites target with the sum of the chosen vectors.
  msvq_search(target, index, 2, 16, 2, 2, books);
  EXPECT_EQ(index[0], 1);
  EXPECT_EQ(index[1], 0);
  EXPECT_EQ(target[0], 1.0f);
  EXPECT_EQ(target[1], 0.0f);

  float greedyTarget[] = {1.0f, 0.0f};
  // With one survivor, stage one keeps (0.9, 0). For the remainder (0.1, 0) the second stage costs
  // 0.16 or 0.13, so it takes index 1 and the sum is (1.2, 0.3).
  msvq_search(greedyTarget, index, 2, 1, 2, 2, books);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[1], 1);
  EXPECT_FLOAT_EQ(greedyTarget[0], 1.2f);
  EXPECT_FLOAT_EQ(greedyTarget[1], 0.3f);
}

TEST(MsvqSearch, TiesGoToTheLaterCandidateUnlessItEqualsTheWorstKept) {
  const float book[] = {0.5f, 0.5f, 0.5f, 0.5f};  // two identical vectors
  const float *books[] = {book};
  float t1[] = {1.0f, 0.0f};
  uint16_t index = 9;
  msvq_search(t1, &index, 1, 2, 2, 2, books);
  EXPECT_EQ(index, 1);  // inserted ahead of the equal earlier candidate
  float t2[] = {1.0f, 0.0f};
  // The index still holds 1 from the search above, so reading 0 shows that it was written again.
  msvq_search(t2, &index, 1, 1, 2, 2, books);
  EXPECT_EQ(index, 0);  // equal to the one kept slot: not taken
}

TEST(MsvqSum, AddsSelectedVectors) {
  const float s1[] = {1.0f, 2.0f, 3.0f, 4.0f};
  const float s2[] = {0.5f, 0.25f, -1.0f, -2.0f};
  const float *books[] = {s1, s2};
  // Picks (3, 4) from the first book and (0.5, 0.25) from the second. The 9s in out must be
  // overwritten, not added to.
  const uint16_t index[] = {1, 0};
  float out[2] = {9.0f, 9.0f};
  msvq_sum(index, out, books, 2, 2);
  EXPECT_EQ(out[0], 3.5f);
  EXPECT_EQ(out[1], 4.25f);
}

TEST(AmpQuant, HarmonicGridOfShortestAndLongestPeriod) {
  const struct {
    float pitch;
    int k;
    // The spacing is 8000 / pitch, and harmonics count only below 4000 Hz: 7 * 500 = 3500 while
    // the eighth would land on 4000, and 62 * 64 = 3968 while the next would be 4032.
    float f0;
  } cases[] = {{16.0f, 7, 500.0f}, {125.0f, 62, 64.0f}};
  for (const auto &c : cases) {
    std::array<float, 90> h{};
    ASSERT_EQ(harmonic_frequencies(c.pitch, h.data()), c.k);
    for (int i = 0; i < c.k; ++i) EXPECT_EQ(h[i], c.f0 * static_cast<float>(i + 1)) << i;

    // The decoder fills exactly K amplitudes.
    QuantInstance inst;
    inst.params->pitch = c.pitch;
    inst.params->resEnergy = 100.0f;
    amp_dequantize(inst.params, inst.state);
    for (int i = 0; i < c.k; ++i) EXPECT_GT(inst.params->amplitudes[i], 0.0f) << i;
    for (int i = c.k; i < 90; ++i) EXPECT_EQ(inst.params->amplitudes[i], 0.0f) << i;
  }
}

TEST(AmpQuant, DequantizedEnergyIsTwiceResEnergy) {
  QuantInstance inst;
  const float pitches[] = {16.0f, 37.3f, 70.29f, 125.0f};
  const float energies[] = {0.0376f, 1.0f, 2345.6f, 5.68e6f};
  for (int cls : {0, 3, 6, 10, 15}) {
    for (float pitch : pitches) {
      for (float energy : energies) {
        inst.state->pvIndex = static_cast<uint16_t>(cls);
        // The remainder keeps the index below 8, the limit the quantizer's own indices are held to
        // further down.
        inst.state->ampIndex[0] = static_cast<uint16_t>(cls % 8);
        inst.state->ampIndex[1] = 3;
        inst.state->ampIndex[2] = 7;
        inst.params->pitch = pitch;
        inst.params->resEnergy = energy;
        // A stale value past the last harmonic; the dequantizer has to clear the tail, not just
        // fill the first k slots.
        inst.params->amplitudes[89] = 5.0f;
        amp_dequantize(inst.params, inst.state);
        const int k = harmonic_count(pitch);
        // Comparing a ratio makes the tolerance relative, which energies from 0.0376 to 5.68e6
        // need.
        EXPECT_NEAR(energy_of(inst.params->amplitudes, k) / (2.0 * energy), 1.0, 1e-5)
            << cls << " " << pitch << " " << energy;
        for (int i = k; i < 90; ++i) ASSERT_EQ(inst.params->amplitudes[i], 0.0f);
      }
    }
  }
}

TEST(AmpQuant, AllZeroAmplitudesStillGiveValidIndices) {
  QuantInstance inst;
  for (int cls : {0, 7, 12}) {
    inst.state->pvIndex = static_cast<uint16_t>(cls);
    inst.params->pitch = 60.0f;
    for (int i = 0; i < 90; ++i) inst.params->amplitudes[i] = 0.0f;
    // 99 is out of range, so the check below passes only if the search really wrote all three
    // indices.
    for (int s = 0; s < 3; ++s) inst.state->ampIndex[s] = 99;
    amp_quantize(inst.params, inst.state);
    for (int s = 0; s < 3; ++s) EXPECT_LT(inst.state->ampIndex[s], 8) << cls;
    const int k = harmonic_count(60.0f);
    // The quantizer raises zero amplitudes to a tiny floor in the caller's own array, but only for
    // the k harmonics; slot k stays 0.
    for (int i = 0; i < k; ++i) EXPECT_EQ(inst.params->amplitudes[i], 1e-16f);
    EXPECT_EQ(inst.params->amplitudes[k], 0.0f);
  }
}

// The decoder's gain is sqrt of the single-precision quotient 2 resEnergy / e,
// the same rounding as normalize_energy; a quotient kept wider moves g by an
// ulp for some energies.
TEST(AmpQuant, DecoderGainUsesTheSinglePrecisionQuotient) {
  QuantInstance inst;
  const int cls = 6;
  inst.state->pvIndex = cls;
  inst.state->ampIndex[0] = 2;
  inst.state->ampIndex[1] = 5;
  inst.state->ampIndex[2] = 1;
  const float pitch = 70.29f;
  const int k = harmonic_count(pitch);
  std::array<float, 90> h{};
  harmonic_frequencies(pitch, h.data());
  std::array<float, 16> shape{};
  // Repeats the dequantizer's steps by hand: sum the three chosen vectors, then interpolate that
  // shape from the class's grid onto the harmonics, leaving out only the gain.
  msvq_sum(inst.state->ampIndex, shape.data(), inst.state->ampCodebooks[cls], amp_class_dim(cls), 3);
  std::array<float, 90> unscaled{};
  interp_envelope(amp_grid_row(inst.state, cls), shape.data(), amp_class_dim(cls), h.data(), unscaled.data(), k);
  const float e = static_cast<float>(dot_product(unscaled.data(), unscaled.data(), k));
  ASSERT_GT(e, 0.0f);
  // Sixty-four energies from 1 to 24.31 are tried because a wider quotient would show only at some
  // of them.
  for (int step = 0; step < 64; ++step) {
    const float energy = 1.0f + 0.37f * static_cast<float>(step);
    // Storing the quotient in a float rounds it before the square root is taken in double, and
    // that order decides the last bit of g.
    const float quotient = 2.0f * energy / e;
    const float g = static_cast<float>(std::sqrt(static_cast<double>(quotient)));
    inst.params->pitch = pitch;
    inst.params->resEnergy = energy;
    amp_dequantize(inst.params, inst.state);
    for (int i = 0; i < k; ++i) ASSERT_EQ(inst.params->amplitudes[i], unscaled[i] * g) << energy << " " << i;
  }
}
