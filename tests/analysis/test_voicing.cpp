#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "analysis/voicing.h"

using namespace qkd;

namespace {

struct CombineCase {
  float pv, score, prevPv, expected;
};

TEST(CombineVoicing, MergesBandVoicingWithTrackerCorrelation) {
  std::array<float, 86> weights;
  weights.fill(1.0f);
  const CombineCase cases[] = {
      {0.64f, 0.5f, 0.0f, 0.8f},   // both moderately voiced: square root
      {0.3f, 0.5f, 0.2f, 0.0f},    // weak and the previous frame unvoiced
      {0.3f, 0.5f, 0.5f, 0.3f},    // weak but the previous frame voiced
      {1.0f, 0.9f, 0.0f, 0.95f},   // strong correlation: the mean
      {0.5f, -1.0f, 0.0f, 0.0f},   // failed tracker: c = 0
      {0.5f, 3.0f, 0.0f, 0.75f},   // c limited to 1
      {0.05f, 0.9f, 0.0f, 0.05f},  // strong correlation but no band voicing
  };
  for (const CombineCase &c : cases) {
    EXPECT_FLOAT_EQ(combine_voicing(c.pv, c.prevPv, 40.0f, c.score, weights.data()), c.expected)
        << "pv " << c.pv << " score " << c.score << " prevPv " << c.prevPv;
  }
}

TEST(CombineVoicing, RemovesTheLagWeightOfTheChosenLag) {
  std::array<float, 86> weights;
  weights.fill(1.0f);
  weights[35] = 0.5f;  // lag 40
  // 0.4 / 0.5 = 0.8 > 0.6: the mean of 0.5 and 0.8. The lag rounds half up.
  EXPECT_FLOAT_EQ(combine_voicing(0.5f, 0.0f, 39.5f, 0.4f, weights.data()), 0.65f);
}

class BandVoicingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(voicing_state_create(&state_), 0); }
  void TearDown() override {
    voicing_state_destroy(&state_);
    EXPECT_EQ(state_, nullptr);
  }

  // Flat power a below 2000 Hz and b above, for a window of N points.
  static std::vector<float> spectrum(float a, float b) {
    std::vector<float> Pw(256, a);
    for (int k = 128; k < 256; ++k) Pw[k] = b;
    return Pw;
  }

  VoicingState *state_ = nullptr;
  std::array<float, 90> ratios_{};  // zero: every harmonic fits perfectly
};

constexpr int kN = 221;

TEST_F(BandVoicingTest, SilenceIsUnvoicedAndLeavesTheLevel) {
  state_->bandVoiced[0] = 1;
  const float levelBefore = state_->level;
  float pv = -1.0f;
  const std::vector<float> Pw(256, 0.0f);
  band_voicing(100.0f, state_, &pv, Pw.data(), ratios_.data(), kN, 1);
  EXPECT_EQ(pv, 0.0f);
  EXPECT_EQ(state_->level, levelBefore);
  EXPECT_EQ(state_->bandVoiced[0], 0);
}

TEST_F(BandVoicingTest, LoudCleanHarmonicsAreVoicedAndTheLevelIsLimited) {
  // tot = X / N = 40000 per sample.
  const std::vector<float> Pw = spectrum(40000.0f * kN, 40000.0f * kN);
  float pv = 0.0f;
  band_voicing(8.0f, state_, &pv, Pw.data(), ratios_.data(), kN, 1);
  EXPECT_FLOAT_EQ(pv, 1.0f);
  EXPECT_FLOAT_EQ(state_->level, 40000.0f);
  EXPECT_EQ(state_->bandVoiced[0], 1);
  EXPECT_EQ(state_->bandVoiced[2], 1);
  EXPECT_EQ(state_->bandVoiced[3], 0);  // K = 3 for a pitch of 8

  // One of the three harmonics noise-like: pv = 1/3; inactive speech: 0.
  ratios_[1] = 5.0f;
  ratios_[2] = 5.0f;
  band_voicing(8.0f, state_, &pv, Pw.data(), ratios_.data(), kN, 1);
  EXPECT_FLOAT_EQ(pv, 1.0f / 3.0f);
  band_voicing(8.0f, state_, &pv, Pw.data(), ratios_.data(), kN, 0);
  EXPECT_EQ(pv, 0.0f);
  EXPECT_EQ(state_->bandVoiced[0], 0);
  EXPECT_EQ(state_->prevBandPv, 0.0f);
}

TEST_F(BandVoicingTest, QuietFramesAreUnvoicedUnlessTheirTiltIsSteep) {
  // With the level at 40000 a frame of power 11.9 per sample gives rL about 0.0003.
  // A voiced previous frame keeps rules 4 to 10 out of play.
  struct Case {
    float tilt;
    float expected;
  } cases[] = {{100.0f, 0.0f}, {200.0f, 1.0f}};
  for (const Case &c : cases) {
    state_->level = 40000.0f;
    state_->prevBandPv = 1.0f;
    const float tot = 11.9f;
    const float high = tot / (1.0f + c.tilt);
    const std::vector<float> Pw = spectrum(2.0f * kN * (tot - high), 2.0f * kN * high);
    float pv = -1.0f;
    band_voicing(8.0f, state_, &pv, Pw.data(), ratios_.data(), kN, 1);
    EXPECT_FLOAT_EQ(pv, c.expected) << "tilt " << c.tilt;
  }
}

}  // namespace
