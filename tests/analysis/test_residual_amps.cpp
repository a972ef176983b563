#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "analysis/encoder_state.h"
#include "analysis/residual_amps.h"
#include "quant/frame_params.h"

using namespace qkd;

namespace {

TEST(BandPowers, SumsFiveBinsAroundEachBand) {
  // A single line at bin 10 lies in the bands whose nearest bins are 8 and 12
  // (harmonics 2 and 3 of the 4.096-bin grid), not in those at 4 and 16.
  std::vector<float> Pw(256, 0.0f);
  Pw[10] = 1.0f;
  std::array<float, 8> out{};
  out.fill(-1.0f);
  const int N = 221;
  band_powers(Pw.data(), 0, 4, 4.096f, out.data(), 512, N);
  const float scale = 4.0f / (512.0f * N);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], scale);
  EXPECT_FLOAT_EQ(out[2], scale);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], -1.0f);  // outside the range: untouched
}

TEST(BandPowers, StopsAtTheTopOfTheSpectrum) {
  std::vector<float> Pw(256, 1.0f);
  std::array<float, 90> out{};
  out.fill(-1.0f);
  // Spacing 16 bins: harmonic 16 sits at bin 256 (its band 252 .. 260 is cut at 255),
  // harmonic 17 at 272 starts above the spectrum and ends the loop.
  band_powers(Pw.data(), 0, 20, 16.0f, out.data(), 512, 1);
  const float scale = 4.0f / 512.0f;
  EXPECT_FLOAT_EQ(out[0], 9.0f * scale);  // half-width limited to 4 bins
  EXPECT_FLOAT_EQ(out[15], 4.0f * scale);
  EXPECT_EQ(out[16], -1.0f);
}

TEST(ApplyEnvelope, HarmonicAtTheTopBinReadsTheLastGain) {
  // 51 harmonics every 2.5 bins: the last lies at 127.5 and rounds up to bin 128.
  std::array<float, kEnvelopeGainCount> gain;
  gain.fill(1.0f);
  gain[128] = 4.0f;
  std::array<float, 51> out;
  out.fill(1.0f);
  float sum = 0.0f;
  apply_envelope(gain.data(), 0, 51, 2.5f, out.data(), &sum);
  EXPECT_FLOAT_EQ(out[50], 2.0f);
  EXPECT_FLOAT_EQ(out[49], 1.0f);
  EXPECT_FLOAT_EQ(sum, 54.0f);
}

// A hand-made state around a record without registry.
class ResidualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(frame_params_create(&params_, nullptr), 0);
    state_.params = params_;
    state_.specRe = re_.data();
    state_.specIm = im_.data();
    state_.windowLength = 221;
    params_->lpcPoly[0] = 1.0f;  // flat envelope: gain 1 everywhere
  }
  void TearDown() override { frame_params_destroy(&params_); }

  FrameParams *params_ = nullptr;
  EncoderState state_{};
  std::array<float, 256> re_{};
  std::array<float, 256> im_{};
};

TEST_F(ResidualTest, UnvoicedFrameMeasuresAll62BandsAsTheyAre) {
  for (int k = 0; k < 256; ++k) re_[k] = std::sqrt(static_cast<float>(k));  // Pw[k] = k
  params_->pitch = 125.0f;
  params_->pv = 0.0f;
  state_.prevPitch = 125.0f;
  for (int k = 0; k < 90; ++k) params_->amplitudes[k] = 7.0f;
  compute_residual_amplitudes(&state_);

  // Band m is centred on bin c = round((m + 1) * 4.096) and sums the bins
  // c-2 .. c+2 that exist (the last band loses bin 256).
  const float scale = 4.0f / (512.0f * 221.0f);
  float energy = 0.0f;
  for (int m = 0; m < 62; ++m) {
    const int c = static_cast<int>(std::floor((m + 1) * 4.096 + 0.5));
    float bins = 0.0f;
    for (int j = c - 2; j <= std::min(c + 2, 255); ++j) bins += static_cast<float>(j);
    EXPECT_NEAR(params_->amplitudes[m], std::sqrt(scale * bins), 1e-5f) << "band " << m;
    energy += params_->amplitudes[m] * params_->amplitudes[m];
  }
  for (int k = 62; k < 90; ++k) EXPECT_EQ(params_->amplitudes[k], 0.0f);
  EXPECT_NEAR(params_->resEnergy, 0.5f * energy, 1e-4f * energy);
  // The spectrum storage now holds the power spectrum.
  EXPECT_FLOAT_EQ(re_[9], 9.0f);
}

TEST_F(ResidualTest, VoicedHarmonicsFollowTheDoubledAnalysisPitch) {
  // A line at bin 43 (harmonic 1 of a period of 12 doubled to 24 lies at 21.3,
  // harmonic 2 at 42.7).
  re_[43] = 1.0f;
  params_->pitch = 24.1f;
  params_->pv = 1.0f;
  state_.prevPitch = 12.0f;
  compute_residual_amplitudes(&state_);
  EXPECT_FLOAT_EQ(state_.prevPitch, 24.0f);
  EXPECT_EQ(params_->amplitudes[0], 0.0f);
  EXPECT_GT(params_->amplitudes[1], 0.0f);
  const int K = 12;  // floor(24.1 * 0.498046875)
  for (int k = K; k < 90; ++k) EXPECT_EQ(params_->amplitudes[k], 0.0f);

  // Just above the limit the analysis pitch is kept.
  state_.prevPitch = 15.6f;
  params_->pitch = 31.2f;
  compute_residual_amplitudes(&state_);
  EXPECT_FLOAT_EQ(state_.prevPitch, 15.6f);
}

}  // namespace
