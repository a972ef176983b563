/*
 * Drives the comfort noise stage one frame at a time, with frames marked as absent and with real
 * ones. An absent frame is replaced by an unvoiced one built from the tracked background level and
 * LSFs; a real unvoiced frame updates that background. The state carries over between calls, so
 * the order of the frames in each test matters. The test clears framePresent for each absent
 * frame, because the call sets it back to 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quant/frame_params.h"
#include "synthesis/comfort_noise.h"

using namespace qkd;

namespace {

struct ComfortNoiseFixture : ::testing::Test {
  ComfortNoiseState state{};
  ComfortNoiseState *cn = &state;
  FrameParams params{};
  FrameParams *fp = &params;

  void SetUp() override { comfort_noise_init(cn); }

  // A real frame: fully unvoiced unless pv is given.
  void real_frame(float pv, float energy, float amplitude = 1.0f) {
    fp->pv = pv;
    fp->pitch = 60.0f;
    fp->resEnergy = energy;
    for (int j = 0; j < 90; ++j) fp->amplitudes[j] = amplitude;
    for (int i = 0; i < 10; ++i) fp->lsf[i] = 250.0f + 350.0f * static_cast<float>(i);
  }
};

// With no background learned yet, the start values are used: level 500 at pitch 125. Twice the
// level is spread evenly over 62 harmonics, so each amplitude is sqrt(1000 / 62), about 4.02.
TEST_F(ComfortNoiseFixture, MissingFrameRightAfterCreation) {
  cn->framePresent = 0;
  comfort_noise_apply(cn, fp);
  EXPECT_EQ(fp->pitch, 125.0f);
  EXPECT_EQ(fp->pv, 0.0f);
  EXPECT_EQ(fp->resEnergy, 500.0f);
  const float a = static_cast<float>(std::sqrt(1000.0 / 62.0));
  double sum = 0;
  for (int j = 0; j < 90; ++j) {
    if (j < 62)
      EXPECT_FLOAT_EQ(fp->amplitudes[j], a) << j;
    else
      EXPECT_EQ(fp->amplitudes[j], 0.0f) << j;
    sum += double{fp->amplitudes[j]} * fp->amplitudes[j];
  }
  EXPECT_NEAR(sum, 1000.0, 1e-3);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fp->lsf[i], 300.0f + 400.0f * i) << i;
  EXPECT_EQ(cn->framePresent, 1);
  EXPECT_EQ(cn->prevFramePresent, 0);
}

TEST_F(ComfortNoiseFixture, UnvoicedFramesAdaptTheLevelVoicedOnesDoNot) {
  // The level starts at 500, and 500 * 1.01 = 505 although the frame has 1000.
  real_frame(0.0f, 1000.0f);
  comfort_noise_apply(cn, fp);
  EXPECT_FLOAT_EQ(cn->level, 505.0f);  // rises by at most 1 % per call
  real_frame(0.0f, 100.0f);
  comfort_noise_apply(cn, fp);
  EXPECT_EQ(cn->level, 100.0f);  // follows a falling level at once
  // The background LSFs moved 3 % of the way towards the unvoiced frames' LSFs.
  EXPECT_LT(cn->lsf[9], 3900.0f);
  EXPECT_GT(cn->lsf[9], 3400.0f);

  // A pv of 0.4 is enough to count as voiced. An energy of 1 would pull the level down at once if
  // these frames were taken as background.
  float lsf[10];
  for (int i = 0; i < 10; ++i) lsf[i] = cn->lsf[i];
  for (int k = 0; k < 20; ++k) {
    real_frame(0.4f, 1.0f);
    comfort_noise_apply(cn, fp);
  }
  EXPECT_EQ(cn->level, 100.0f);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cn->lsf[i], lsf[i]);
}

TEST_F(ComfortNoiseFixture, MissingFrameKeepsLsfSpacing) {
  // Background LSFs just 10 Hz apart are spread to 45 Hz in the output: 1000, 1045, 1090 and so
  // on.
  for (int i = 0; i < 10; ++i) cn->lsf[i] = 1000.0f + 10.0f * i;
  cn->framePresent = 0;
  comfort_noise_apply(cn, fp);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(fp->lsf[i], fp->lsf[i - 1] + 45.0f);
}

TEST_F(ComfortNoiseFixture, RealFramesFadeInAfterComfortNoise) {
  for (int k = 0; k < 2; ++k) {
    cn->framePresent = 0;
    comfort_noise_apply(cn, fp);
  }
  const float gains[] = {1.0f / 3.0f, 2.0f / 3.0f, 1.0f, 1.0f};
  for (float g : gains) {
    // The gain is applied in place, so the frame is written anew each time. The amplitude 3 comes
    // out as 1, 2, 3 and 3.
    real_frame(1.0f, 10.0f, 3.0f);
    comfort_noise_apply(cn, fp);
    for (int j = 0; j < 90; ++j) ASSERT_FLOAT_EQ(fp->amplitudes[j], 3.0f * g) << j;
  }
  // Back at zero, the fade is over and later frames pass unscaled.
  EXPECT_EQ(cn->fadeCount, 0);
}

}  // namespace
