#include "dsp/harmonic_grid.h"

#include <cmath>

namespace {
constexpr uint32_t kOne = 16777216u;  // 1.0 with 24 fraction bits
constexpr float kFraction = 1.0f / 16777216.0f;
}  // namespace

int16_t harmonic_count(float pitch) {
  return static_cast<int16_t>(std::floor(static_cast<double>(pitch) * 0.5 * 0.99609375));
}

int16_t voiced_harmonic_count(float pitch, float pv) {
  const double k = harmonic_count(pitch);
  return static_cast<int16_t>(std::floor(k * static_cast<double>(pv) + 0.5));
}

float clamped_ratio(int16_t a, int16_t b) {
  if (b <= 0) return 0.0f;
  float r = static_cast<float>(a) / static_cast<float>(b);
  if (r > 1.0f) r = 1.0f;
  return r;
}

void resample_bands(float fromPeriod, float toPeriod, int count, const float *src, float *dst,
                    int total) {
  int i = 0;
  if (fromPeriod == toPeriod) {
    for (; i < count; ++i) dst[i] = src[i];
  } else {
    const double ratio = static_cast<double>(fromPeriod) / static_cast<double>(toPeriod);
    // A ratio that is not a positive spacing ratio would index outside the source.
    if (!(ratio > 0.0 && ratio < 255.0)) count = 0;
    const uint32_t step = count > 0 ? static_cast<uint32_t>(ratio * 16777216.0) : 0u;
    uint32_t pos = step;
    // From 0 Hz up to the first source harmonic: a ramp through the origin.
    for (; pos <= kOne && i < count; ++i, pos += step)
      dst[i] = static_cast<float>(pos) * kFraction * src[0];
    for (; i < count; ++i, pos += step) {
      const uint32_t m = pos >> 24;
      const float t = static_cast<float>(pos & (kOne - 1u)) * kFraction;
      dst[i] = src[m - 1] + (src[m] - src[m - 1]) * t;
    }
  }
  for (; i < total; ++i) dst[i] = 0.0f;
}
