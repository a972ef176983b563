/*
 * Checks the decoder's state and the steps that shape a sub-frame: interpolation from the last
 * frame, LSF spacing and smoothing, and the formant postfilter. A frame is split into sub-frames
 * whose length depends on the warp factor, and the synthesized samples are handed out in blocks of
 * 180, so a call may deliver no block. Interpolation, smoothing and output keep state between
 * calls, which is why the tests check whole sequences.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/harmonic_grid.h"
#include "dsp/lsf_convert.h"
#include "quant/frame_params.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"
#include "synthesis/decoder_state.h"

using namespace qkd;

namespace {

// Holds a voiced frame with pitch 80. The last frame starts out with pitch 100 and pv 0, so the
// first interpolation is an onset.
struct DecoderStateFixture : ::testing::Test {
  Registry *registry = nullptr;
  DecoderState *d = nullptr;

  void SetUp() override {
    registry = registry_create();
    ASSERT_NE(registry, nullptr);
    ASSERT_EQ(decoder_state_create(&d, registry), 0);
    FrameParams *fp = d->params;
    fp->pv = 1.0f;
    fp->pitch = 80.0f;
    fp->resEnergy = 1000.0f;
    for (int j = 0; j < harmonic_count(80.0f); ++j) fp->amplitudes[j] = 5.0f;
    for (int i = 0; i < 10; ++i) fp->lsf[i] = 300.0f + 350.0f * i;
  }
  void TearDown() override {
    // The registry goes first, while the fields its published values refer to still exist.
    registry_destroy(registry);
    decoder_state_destroy(&d);
  }
};

TEST_F(DecoderStateFixture, CreatePublishesItsNames) {
  int16_t rate = 0, length = 0;
  ASSERT_EQ(value_read(value_find(registry, kValueRate), &rate), 0);
  ASSERT_EQ(value_read(value_find(registry, kValueFrameLength), &length), 0);
  EXPECT_EQ(rate, 8000);
  EXPECT_EQ(length, 180);
  // Starts at 7, so reading 0 shows that the live flag was copied.
  uint8_t flag = 7;
  d->outputFlag = 0;
  ASSERT_EQ(value_read(value_find(registry, kValueWriteFlag), &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_NE(hook_find(registry, kHookPreDecode), nullptr);
  EXPECT_NE(hook_find(registry, kHookPostDecode), nullptr);
}

TEST_F(DecoderStateFixture, WarpOnePointFiveDeliversABlockWheneverOneCompletes) {
  d->effectiveWarp = 1.5f;
  // Each call adds 134 samples and a block takes 180. After two calls 268 are there, leaving 88;
  // the third makes 222, leaving 42; the fourth reaches just 176, so nothing is delivered.
  const int expected[] = {0, 180, 180, 0, 180, 180, 180, 0};
  std::array<int16_t, 180> pcm{};
  for (int call = 0; call < 8; ++call) {
    decoder_synthesize(pcm.data(), d);
    EXPECT_EQ(d->outputFlag != 0 ? 180 : 0, expected[call]) << call;
    EXPECT_EQ(d->subframe->length, 134);
  }
}

TEST_F(DecoderStateFixture, OnsetHoldsThePreviousFrameForHalfTheSubframes) {
  SubframeState *s = d->subframe;
  LastFrameParams *last = d->lastFrame;
  // Neither 0 nor 1, so the first check proves that the call wrote it. It becomes 1 with the
  // frame's last sub-frame, when the next frame is due.
  uint8_t newFrame = 9;
  // Unvoiced -> voiced at warp 2: w = 0, then 1.
  subframe_interpolate(d->params, s, last, 2.0f, &newFrame);
  EXPECT_EQ(s->pitch, 100.0f);
  EXPECT_EQ(s->pv, 0.0f);
  EXPECT_EQ(newFrame, 0);
  subframe_interpolate(d->params, s, last, 2.0f, &newFrame);
  EXPECT_EQ(s->pitch, 80.0f);
  EXPECT_EQ(s->pv, 1.0f);
  EXPECT_EQ(newFrame, 1);
  // Voiced -> voiced: w = 0.5, then 1.
  d->params->pitch = 60.0f;
  // Halfway from 80 to 60; the previous frame is now the one just finished.
  subframe_interpolate(d->params, s, last, 2.0f, &newFrame);
  EXPECT_EQ(s->pitch, 70.0f);
  subframe_interpolate(d->params, s, last, 2.0f, &newFrame);
  EXPECT_EQ(s->pitch, 60.0f);
  EXPECT_EQ(last->pitch, 60.0f);
}

TEST(LsfInterpolate, KeepsSpacingAndTopLimit) {
  const float cur[10] = {100, 110, 120, 500, 900, 1300, 1700, 2100, 3990, 4000};
  float prev[10];
  for (int i = 0; i < 10; ++i) prev[i] = cur[i];
  float out[10];
  // Weight 1 with equal inputs leaves the limits as the sole cause of change. 110 becomes 100 + 45
  // and 120 becomes 145 + 45. The top LSF ends at 3999, although 45 above 3990 would be 4035.
  lsf_interpolate(cur, prev, 1.0f, out);
  EXPECT_EQ(out[1], 145.0f);
  EXPECT_EQ(out[2], 190.0f);
  EXPECT_EQ(out[3], 500.0f);
  EXPECT_EQ(out[9], 3999.0f);
}

TEST(LsfSmoothing, TenUnvoicedSubframesKeepTheirLsfsTheEleventhIsSmoothed) {
  float smoothed[10] = {};
  // The value a voiced sub-frame leaves behind, so the first round starts like the second.
  int32_t count = 10;
  float expected[10] = {};
  auto lsf_of = [](int call, float out[10]) {
    // The offset varies from 0 to 28 Hz between calls, so a smoothed LSF differs from its input.
    for (int i = 0; i < 10; ++i) out[i] = 300.0f + 380.0f * i + 7.0f * static_cast<float>(call % 5);
  };
  for (int round = 0; round < 2; ++round) {
    for (int call = 0; call < 14; ++call) {
      float lsf[10], original[10];
      lsf_of(call, lsf);
      lsf_of(call, original);
      if (call == 0)
        for (int i = 0; i < 10; ++i) expected[i] = original[i];
      // The average runs from the first unvoiced sub-frame on, though it replaces the LSFs from
      // the eleventh. Starting it at the first input avoids a pull towards zero.
      for (int i = 0; i < 10; ++i) expected[i] = 0.8f * expected[i] + 0.2f * original[i];
      lsf_smooth_unvoiced(lsf, smoothed, &count, 0.0f);
      for (int i = 0; i < 10; ++i) {
        const float want = call < 10 ? original[i] : expected[i];
        ASSERT_EQ(lsf[i], want) << call;
      }
      if (call >= 10) {
        EXPECT_NE(lsf[0], original[0]) << call;
      }
    }
    // A voiced sub-frame starts the count again.
    float voiced[10];
    lsf_of(0, voiced);
    lsf_smooth_unvoiced(voiced, smoothed, &count, 0.6f);
    EXPECT_EQ(count, 10);
  }
}

// The LSFs come in close pairs, 50 to 100 Hz apart, and each pair makes a sharp resonance with a
// valley beside it.
std::array<float, 11> resonant_polynomial() {
  const float lsf[10] = {280, 330, 900, 980, 1700, 1800, 2600, 2700, 3300, 3400};
  std::array<float, 11> a{};
  lsf_to_lpc(lsf, 10, 0.000125f, a.data());
  return a;
}

TEST(FormantPostfilter, ZeroCoefficientOrNoHarmonicsLeavesAmplitudesAlone) {
  auto a = resonant_polynomial();
  std::array<float, 90> amp;
  amp.fill(2.0f);
  // One coefficient of exactly zero makes the filter leave the frame alone. The polynomial is
  // rebuilt afterwards so that the harmonic count of 0 is tested by itself.
  a[4] = 0.0f;
  formant_postfilter(a.data(), 1.0f, 60.0f, 66, amp.data());
  for (float v : amp) EXPECT_EQ(v, 2.0f);
  a = resonant_polynomial();
  formant_postfilter(a.data(), 1.0f, 60.0f, 0, amp.data());
  for (float v : amp) EXPECT_EQ(v, 2.0f);
}

TEST(FormantPostfilter, AttenuatesValleysByAtMostTheFloor) {
  const auto a = resonant_polynomial();
  std::array<float, 90> amp;
  amp.fill(2.0f);
  formant_postfilter(a.data(), 1.0f, 40.0f, harmonic_count(40.0f), amp.data());
  int attenuated = 0;
  for (float v : amp) {
    EXPECT_LE(v, 2.0f);
    // The gain does not fall below 0.3, and 0.3 * 2.0 = 0.6; the margin covers float rounding.
    EXPECT_GE(v, 0.6f - 1e-6f);
    attenuated += v < 2.0f;
  }
  // Without an attenuated harmonic the bounds above would hold trivially.
  EXPECT_GT(attenuated, 0);
}

// A harmonic whose fixed-point position lies just below bin 31 rounds up to
// 31.0 as a float; its interpolation must still stay within the 32 powers.
TEST(FormantPostfilter, HarmonicJustBelowTheLastBinStaysInside) {
  float pitch = 0.0f;
  for (float candidate = 16.0f; candidate < 125.0f && pitch == 0.0f; candidate += 0.001f) {
    // Harmonic spacing in bins of a 64-point spectrum, with 24 fractional bits. Floats near 31 *
    // 2^24 are 32 apart, so a multiple within 16 below it rounds up to 31.0 while its integer part
    // is still 30.
    const auto h = static_cast<int64_t>(64.0f / candidate * 16777216.0f);
    for (int64_t q = h; q < (int64_t{32} << 24); q += h)
      if ((q >> 24) == 30 && static_cast<float>(q) / 16777216.0f >= 31.0f) pitch = candidate;
  }
  // Fails if no such pitch was found, since the rest would then miss the edge case.
  ASSERT_GT(pitch, 0.0f);
  const auto a = resonant_polynomial();
  std::array<float, 90> amp;
  amp.fill(1.0f);
  formant_postfilter(a.data(), 1.0f, pitch, harmonic_count(pitch), amp.data());
  for (float v : amp) EXPECT_TRUE(std::isfinite(v) && v > 0.0f && v <= 1.0f);
}

}  // namespace
