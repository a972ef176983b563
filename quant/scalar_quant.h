// Scalar quantizers of pitch, voicing and residual energy, and the small
// numeric helpers they share.
#pragma once

#include <cstdint>

namespace qkd {

// Pitch: 256 levels 125 - i * 109/255 samples (index 0 = 125, 255 = 16).
uint16_t pitch_quantize(float pitch);
float pitch_dequantize(uint16_t index);

// Voicing: nearest level, with the decision a quarter step above each level.
uint16_t pv_quantize(float pv, const float *levels, int count);
float pv_dequantize(const float *levels, int count, uint16_t index);

// Energy on a table of log10 levels; energy 0 is coded as 1e-7.
void energy_quantize(float energy, const float *levels, int count, uint16_t *index);
// 10 ^ levels[index], evaluated in double, rounded to float.
float energy_dequantize(const float *levels, int count, uint16_t index);

// Index of the level closest to x (squared float differences, ties to the lower index).
int nearest_level(float x, const float *table, int count);
// table[index], or table[0] when index is not below count.
float level_lookup(const float *table, int count, int index);
// floor(x + 0.5) as an integer.
int round_nearest(float x);

}  // namespace qkd
