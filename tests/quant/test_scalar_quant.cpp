/*
 * Checks the scalar quantizers for pitch, pv and energy with values at their decision points, at
 * the ends of their ranges and beyond them. Each quantizer must return a valid index for any input
 * tried here, and the pitch and energy levels must map back to their own index. The helpers'
 * handling of ties and of an index past the table is fixed as well.
 */
#include <gtest/gtest.h>

#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"

using namespace qkd;

// Indices run linearly from 125 down to 16 in steps of 109 / 255, about 0.427. For 70 that gives
// 55 / 0.427 = 128.7, so 129. A pitch of 15.9 still rounds to 255 and is not doubled, while 12 is
// coded as 24.
TEST(PitchQuant, QuantizeCases) {
  const struct {
    float pitch;
    int index;
  } cases[] = {
      {125.0f, 0}, {16.0f, 255}, {70.0f, 129}, {12.0f, 236},  // too short: coded an octave below (24 samples)
      {5.0f, 255},                                            // still too short after doubling
      {200.0f, 0}, {125.2f, 0},  {15.9f, 255},
  };
  for (const auto &c : cases) EXPECT_EQ(pitch_quantize(c.pitch), c.index) << c.pitch;
}

TEST(PitchQuant, DequantizeCases) {
  EXPECT_EQ(pitch_dequantize(0), 125.0f);
  EXPECT_EQ(pitch_dequantize(255), 16.0f);
  EXPECT_NEAR(pitch_dequantize(128), 70.29f, 0.01f);
  EXPECT_NEAR(pitch_dequantize(236), 24.12f, 0.01f);
}

TEST(PitchQuant, EveryLevelQuantizesToItself) {
  for (int i = 0; i < 256; ++i) EXPECT_EQ(pitch_quantize(pitch_dequantize(static_cast<uint16_t>(i))), i) << i;
}

// Rounding is biased upwards. Level 3 is 0.2 and a quarter of the 1/15 step is 0.0167, so the
// change to 4 comes at 0.2167, between the two cases tried. A value exactly on the threshold goes
// up.
TEST(PvQuant, DecisionAQuarterStepAboveEachLevel) {
  const struct {
    float pv;
    int index;
  } cases[] = {{0.0f, 0},
               {0.016f, 0},
               {0.017f, 1},
               {0.5f, 8},
               {1.0f, 15},
               {0.2f, 3},
               {0.2157f, 3},
               {0.2177f, 4},
               // 3/4 (a voiced count of 3 of 4) is exactly the float sum levels[11] + levels[1] / 4
               {0.75f, 12}};
  for (const auto &c : cases) EXPECT_EQ(pv_quantize(c.pv, PvLevels, 16), c.index) << c.pv;
  EXPECT_EQ(pv_quantize(1.5f, PvLevels, 16), 15);  // out of range stays a valid index
  EXPECT_EQ(pv_dequantize(PvLevels, 16, 8), PvLevels[8]);
}

TEST(EnergyQuant, QuantizeAndDequantize) {
  // Starts outside 0 to 31, so an index that was not written is noticed.
  uint16_t index = 99;
  energy_quantize(0.0f, EnergyLevels, 32, &index);  // coded as 1e-7, log10 = -7
  EXPECT_EQ(index, 0);
  energy_quantize(1.0f, EnergyLevels, 32, &index);
  EXPECT_EQ(index, 2);
  energy_quantize(1e9f, EnergyLevels, 32, &index);
  EXPECT_EQ(index, 31);
  EXPECT_NEAR(energy_dequantize(EnergyLevels, 32, 0), 0.0376, 0.0001);
  EXPECT_NEAR(energy_dequantize(EnergyLevels, 32, 31), 5.68e6, 0.01e6);
  for (int i = 0; i < 32; ++i) {
    energy_quantize(energy_dequantize(EnergyLevels, 32, static_cast<uint16_t>(i)), EnergyLevels, 32, &index);
    EXPECT_EQ(index, i);
  }
}

TEST(ScalarHelpers, NearestLevelLookupRound) {
  const float table[] = {0.0f, 1.0f, 2.0f};
  EXPECT_EQ(nearest_level(0.5f, table, 3), 0);  // tie goes to the lower index
  EXPECT_EQ(nearest_level(1.6f, table, 3), 2);
  EXPECT_EQ(nearest_level(-5.0f, table, 3), 0);
  EXPECT_EQ(level_lookup(table, 3, 2), 2.0f);
  EXPECT_EQ(level_lookup(table, 3, 3), 0.0f);  // index equal to the count gives entry 0
  // Halves go up, not away from zero, as floor(x + 0.5) does; std::round would give -3 for -2.5.
  EXPECT_EQ(round_nearest(2.5f), 3);
  EXPECT_EQ(round_nearest(-2.5f), -2);
  EXPECT_EQ(round_nearest(2.49f), 2);
}
