#include "dsp/harmonic_grid.h"

#include <algorithm>
#include <cmath>

#include "core/frame_geometry.h"
#include "dsp/vector_ops.h"

namespace qkd {

namespace {
constexpr uint32_t kOne = 16777216u;  // 1.0 with 24 fraction bits
constexpr float kFraction = 1.0f / 16777216.0f;

// A floored value that a 16-bit count cannot hold (or not a number) converts
// to 0 instead of leaving the conversion undefined.
int16_t to_count(double floored) {
  if (!(floored >= -32768.0 && floored <= 32767.0)) return 0;
  return static_cast<int16_t>(floored);
}

}  // namespace

int16_t harmonic_count(float pitch) { return to_count(std::floor(static_cast<double>(pitch) * 0.5 * 0.99609375)); }

int16_t voiced_harmonic_count(float pitch, float pv) {
  const double k = harmonic_count(pitch);
  return to_count(std::floor(k * static_cast<double>(pv) + 0.5));
}

float clamped_ratio(int16_t a, int16_t b) {
  if (b <= 0) return 0.0f;
  float r = static_cast<float>(a) / static_cast<float>(b);
  if (r > 1.0f) r = 1.0f;
  return r;
}

void resample_bands(float fromPeriod, float toPeriod, int count, const float *src, float *dst, int total) {
  int i = 0;
  if (fromPeriod == toPeriod) {
    for (; i < count; ++i) dst[i] = src[i];
  } else {
    // The ratio is a single-precision quotient; its 24-bit fixed-point form is exact from there.
    const float ratio = fromPeriod / toPeriod;
    // A ratio that is not a positive spacing ratio would index outside the source.
    if (!(ratio > 0.0f && ratio < 255.0f)) count = 0;
    const uint32_t step = count > 0 ? static_cast<uint32_t>(ratio * 16777216.0f) : 0u;
    uint32_t pos = step;
    // From 0 Hz up to the first source harmonic: a ramp through the origin.
    for (; pos <= kOne && i < count; ++i, pos += step) dst[i] = static_cast<float>(pos) * kFraction * src[0];
    for (; i < count; ++i, pos += step) {
      const uint32_t m = pos >> 24;
      const float t = static_cast<float>(pos & (kOne - 1u)) * kFraction;
      dst[i] = src[m - 1] + (src[m] - src[m - 1]) * t;
    }
  }
  for (; i < total; ++i) dst[i] = 0.0f;
}

int harmonic_frequencies(float pitch, float *h) {
  const int k = std::clamp<int>(harmonic_count(pitch), 0, kHarmonics);
  const float f0 = 8000.0f / pitch;
  for (int i = 0; i < k; ++i) h[i] = static_cast<float>(i + 1) * f0;
  return k;
}

void normalize_energy(float *v, int n, float targetEnergy) {
  const float e = static_cast<float>(dot_product(v, v, n));
  if (!(e > 0.0f)) return;
  const float g = static_cast<float>(std::sqrt(static_cast<double>(targetEnergy / e)));
  for (int i = 0; i < n; ++i) v[i] = g * v[i];
}

}  // namespace qkd
