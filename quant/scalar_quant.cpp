#include "quant/scalar_quant.h"

#include <cmath>

#include "dsp/elementary.h"

namespace qkd {

namespace {
// 109/255: the quantizer divides by the float, the dequantizer multiplies by the double.
constexpr float kPitchStepF = 0.42745098f;
constexpr double kPitchStepD = 0.42745098039215684;
constexpr int kPitchLevels = 256;

int pitch_level_index(float pitch) {
  const float q = (pitch - 125.0f) / -kPitchStepF;
  return round_nearest(q);
}
}  // namespace

int round_nearest(float x) { return static_cast<int>(std::floor(static_cast<double>(x) + 0.5)); }

int nearest_level(float x, const float *table, int count) {
  float d = x - table[0];
  float best = d * d;
  int result = 0;
  for (int i = 1; i < count; ++i) {
    d = x - table[i];
    const float e = d * d;
    if (e < best) {
      best = e;
      result = i;
    }
  }
  return result;
}

float level_lookup(const float *table, int count, int index) {
  if (index < 0 || index >= count) index = 0;
  return table[index];
}

uint16_t pitch_quantize(float pitch) {
  // Anything that is not a number in the pitch range codes as the longest period.
  if (std::isnan(pitch)) return 0;
  if (pitch > 100000.0f) pitch = 100000.0f;
  if (pitch < -100000.0f) pitch = -100000.0f;
  int i = pitch_level_index(pitch);
  if (i >= kPitchLevels) {
    // Too short a period: take the octave below.
    const float doubled = pitch * 2.0f;
    i = pitch_level_index(doubled);
    if (i >= kPitchLevels) i = kPitchLevels - 1;
  }
  if (i < 0) i = 0;
  return static_cast<uint16_t>(i);
}

float pitch_dequantize(uint16_t index) {
  float p = static_cast<float>(static_cast<double>(index) * -kPitchStepD + 125.0);
  if (p > 125.0f) p = 125.0f;
  if (p < 16.0f) p = 16.0f;
  return p;
}

uint16_t pv_quantize(float pv, const float *levels, int count) {
  int i = nearest_level(pv, levels, count);
  // The decision sits a quarter step above each level, not half way.
  if (!(levels[i] + 0.25f * levels[1] > pv)) i = i + 1;
  if (i > count - 1) i = count - 1;
  return static_cast<uint16_t>(i);
}

float pv_dequantize(const float *levels, int count, uint16_t index) { return level_lookup(levels, count, index); }

void energy_quantize(float energy, const float *levels, int count, uint16_t *index) {
  if (energy == 0.0f) energy = 1e-7f;
  const float x = static_cast<float>(cr::log10_f(static_cast<double>(energy)));
  *index = static_cast<uint16_t>(nearest_level(x, levels, count));
}

float energy_dequantize(const float *levels, int count, uint16_t index) {
  return static_cast<float>(cr::pow_f(10.0, static_cast<double>(level_lookup(levels, count, index))));
}

}  // namespace qkd
