/*
 * Checks the encoder's analysis from its parts up to whole frames: window shape and length, the
 * sample ring, the DC filter, then analyze_frame, and last how creation copes with failed
 * allocations. The tests of the parts build small states on the stack, while the fixture makes a
 * fresh registry and encoder state for each of its tests. The frame tests feed several frames
 * through one state, so later frames are analysed with history behind them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "analysis/encoder_state.h"
#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/window.h"
#include "quant/frame_params.h"

using namespace qkd;

namespace {

TEST(KaiserWindow, BesselSeries) {
  EXPECT_EQ(bessel_i0(0.0f), 1.0f);
  EXPECT_NEAR(bessel_i0(6.0f), 67.2344, 1e-3);
}

TEST(KaiserWindow, EndsCentreAndPowerOfEachLength) {
  for (int N : {221, 241, 261}) {
    // Only the first half and the centre are stored: 221 points need 111 entries, with the centre
    // at index 110.
    std::vector<float> w((N + 1) / 2);
    kaiser_half_window(w.data(), N, 6.0f);
    EXPECT_FLOAT_EQ(w[0], 1.0f / bessel_i0(6.0f)) << N;
    EXPECT_NEAR(w[0], 1.0 / 67.2344, 1e-6) << N;  // I0(0) / I0(6), not through the code's own series
    EXPECT_EQ(w[N / 2], 1.0f) << N;
    for (int i = 1; i <= N / 2; ++i) EXPECT_GT(w[i], w[i - 1]) << N << " at " << i;

    normalize_window_power(w.data(), N);
    // Applying the half window to ones, in place, unfolds it to full length. The end value follows
    // from the centre: 1.655 / 67.23 is about 0.0246.
    std::vector<float> full(N, 1.0f);
    apply_half_window(full.data(), w.data(), full.data(), N);
    double power = 0.0;
    for (float v : full) power += static_cast<double>(v) * v;
    EXPECT_NEAR(power, N, N * 1e-5) << N;
    EXPECT_NEAR(full[0], 0.0246, 0.001) << N;
    EXPECT_NEAR(full[N / 2], 1.655, 0.01) << N;
    EXPECT_EQ(full[0], full[N - 1]) << N;  // symmetric
  }
}

TEST(WindowLength, FollowsThePitchPeriod) {
  const struct {
    float pitch;
    int N;
  } cases[] = {{10.0f, 221}, {43.0f, 221}, {43.5f, 241}, {60.0f, 241}, {60.25f, 261}, {180.0f, 261}};
  // Both limits belong to the shorter window: 43 still gives 221 and 60 still gives 241.
  for (const auto &c : cases) EXPECT_EQ(choose_window_length(c.pitch), c.N) << c.pitch;
}

TEST(SampleHistory, LongestSegmentStartsWithTheOldestSample) {
  std::array<float, 401> data{};
  SampleHistory history{401, 0, data.data()};
  std::vector<float> samples(180);
  // Three pushes wrap the ring; sample values count the samples pushed.
  float next = 0.0f;
  for (int frame = 0; frame < 3; ++frame) {
    for (float &s : samples) s = next++;
    history_push(&history, 0, 180, samples.data());
  }
  EXPECT_EQ(history.pos, 540 % 401);
  std::vector<float> seg(261);
  // The newest value is 539, so the centre is 269 and the segment spans 139 to 399. It starts at
  // the oldest sample because 270 + 130 + 1 = 401 uses the whole ring; a longer lag or window
  // would need a larger one.
  history_read_centred(&history, 270, 261, seg.data());
  EXPECT_EQ(seg[0], 540.0f - 401.0f);    // the oldest sample still held, at pos
  EXPECT_EQ(seg[130], 539.0f - 270.0f);  // centre: 270 before the newest
  EXPECT_EQ(seg[260], 539.0f - 140.0f);

  std::vector<float> shortSeg(221);
  history_read_centred(&history, 270, 221, shortSeg.data());
  EXPECT_EQ(shortSeg[110], 539.0f - 270.0f);
}

TEST(DcFilter, PassesStepsThenDecays) {
  DcFilter filter{0.0f, 0.0f, 0.99f};
  std::vector<int16_t> in(180, 1000);
  std::vector<float> out(180);
  // The first sample meets a previous input of 0 and passes whole. After that the input difference
  // is 0 and only the feedback remains: 1000, 990, 980.1.
  dc_filter_run(in.data(), out.data(), 180, &filter);
  EXPECT_EQ(out[0], 1000.0f);
  for (int i = 1; i < 180; ++i) EXPECT_FLOAT_EQ(out[i], out[i - 1] * 0.99f) << i;

  // A state that has decayed below 0.00001 is cleared at the start of the next call.
  DcFilter decayed{1000.0f, 0.000009f, 0.99f};
  dc_filter_run(in.data(), out.data(), 1, &decayed);
  EXPECT_EQ(out[0], 0.0f);
  // The limit applies to the magnitude: as a signed number -0.00002 is below 0.00001, yet it is
  // kept.
  DcFilter kept{1000.0f, -0.00002f, 0.99f};
  dc_filter_run(in.data(), out.data(), 1, &kept);
  EXPECT_FLOAT_EQ(out[0], -0.00002f * 0.99f);

  std::vector<int16_t> zeros(180, 0);
  DcFilter fresh{0.0f, 0.0f, 0.99f};
  dc_filter_run(zeros.data(), out.data(), 180, &fresh);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

class AnalyzeFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = registry_create();
    ASSERT_NE(registry_, nullptr);
    ASSERT_EQ(encoder_state_create(&state_, registry_), 0);
  }
  void TearDown() override {
    // The registry goes first, so destroying the state must not depend on it.
    registry_destroy(registry_);
    encoder_state_destroy(&state_);
    EXPECT_EQ(state_, nullptr);
  }
  Registry *registry_ = nullptr;
  EncoderState *state_ = nullptr;
};

TEST_F(AnalyzeFrameTest, PublishesItsValuesAndHooks) {
  int16_t value = 0;
  ASSERT_EQ(value_read(value_find(registry_, kValueRate), &value), 0);
  EXPECT_EQ(value, 8000);
  ASSERT_EQ(value_read(value_find(registry_, kValueMaxHarmonics), &value), 0);
  EXPECT_EQ(value, 90);
  ASSERT_EQ(value_read(value_find(registry_, kValueFrameLength), &value), 0);
  EXPECT_EQ(value, 180);
  EXPECT_NE(hook_find(registry_, kHookPostEncode), nullptr);
  EXPECT_NE(hook_find(registry_, kHookPostCalcResAmps), nullptr);

  std::vector<int16_t> pcm(180);
  for (int i = 0; i < 180; ++i) pcm[i] = static_cast<int16_t>(3000.0 * std::sin(0.3 * i));
  for (int f = 0; f < 3; ++f) analyze_frame(pcm.data(), state_);
  float energy = 0.0f;
  ASSERT_EQ(value_read(value_find(registry_, kValueEnergy), &energy), 0);
  EXPECT_GT(energy, 0.0f);
  EXPECT_EQ(energy, state_->autocorr[0]);
}

TEST_F(AnalyzeFrameTest, SilenceIsUnvoicedWithTheDefaultPitch) {
  std::vector<int16_t> pcm(180, 0);
  for (int f = 0; f < 4; ++f) {
    analyze_frame(pcm.data(), state_);
    EXPECT_EQ(state_->params->pv, 0.0f);
    EXPECT_EQ(state_->params->pitch, 125.0f);
    EXPECT_EQ(state_->prevPitch, 125.0f);
    EXPECT_EQ(state_->autocorr[0], 0.0f);
  }
}

TEST_F(AnalyzeFrameTest, PredictorIsTheNegatedPolynomial) {
  std::vector<int16_t> pcm(180);
  uint32_t seed = 7;
  for (int f = 0; f < 3; ++f) {
    for (int16_t &s : pcm) {
      seed = seed * 1664525u + 1013904223u;
      // The upper 16 bits become -32768 to 32767 and are then divided by 4, leaving noise within
      // -8192 to 8191. The fixed seed makes it repeat on each run.
      s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    }
    analyze_frame(pcm.data(), state_);
    EXPECT_EQ(state_->params->lpcPoly[0], 1.0f);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(state_->params->lpc[k], -state_->params->lpcPoly[k + 1]);
  }
}

TEST(EncoderStateCreate, EveryAllocationFailureIsCleanedUp) {
  const long before = engine_alloc_live();
  bool succeeded = false;
  for (long k = 1; !succeeded && k < 1000; ++k) {
    Registry *registry = registry_create();
    ASSERT_NE(registry, nullptr);
    EncoderState *state = nullptr;
    // Makes the k-th allocation fail. The registry already exists, so the failure falls inside
    // encoder_state_create; each round moves one allocation further until creation finishes before
    // reaching it.
    engine_alloc_fail_at(k);
    succeeded = encoder_state_create(&state, registry) == 0;
    engine_alloc_fail_at(0);
    registry_destroy(registry);
    // Runs after failed creations too, so it must accept the pointer they leave behind.
    encoder_state_destroy(&state);
    EXPECT_EQ(engine_alloc_live(), before) << "failing allocation " << k;
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
