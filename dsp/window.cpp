/*
 * Builds the first half of a symmetric Kaiser window from a Bessel series, scales its power and
 * applies it by mirroring, with the middle value of an odd N handled apart from the mirrored
 * pairs.
 */
#include "dsp/window.h"

#include <cmath>

namespace qkd {

float bessel_i0(float x) {
  const float y = x / 2.0f;
  float sum = 1.0f;
  float power = y;
  float factor = 1.0f;
  for (int i = 1; i <= 20; ++i) {
    // At the top of pass i, power is y^i and factor is 1 / i!, so t * t is the series term (y^i /
    // i!)^2.
    const float t = power * factor;
    sum = sum + t * t;
    factor = factor / static_cast<float>(i + 1);
    power = power * y;
  }
  return sum;
}

void kaiser_half_window(float *w, int N, float beta) {
  const float inv = 1.0f / bessel_i0(beta);
  const float d = 1.0f / static_cast<float>(N - 1);
  w[0] = inv;
  for (int i = 1; i < N / 2; ++i) {
    // For N = 5, i = 1 gives t = 2/4 - 1 = -0.5 and u = 0.75.
    const float t = static_cast<float>(2 * i) * d - 1.0f;
    const float u = 1.0f - t * t;
    const float root = static_cast<float>(std::sqrt(static_cast<double>(u)));
    w[i] = bessel_i0(beta * root) * inv;
  }
  if (N % 2 == 1) w[N / 2] = 1.0f;
}

void normalize_window_power(float *w, int N) {
  float half = 0.0f;
  for (int i = 0; i < N / 2; ++i) half += w[i] * w[i];
  float e = 2.0f * half;
  if (N % 2 == 1) e += w[N / 2] * w[N / 2];
  const float c = static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(N) / e)));
  for (int i = 0; i < (N + 1) / 2; ++i) w[i] *= c;
}

void apply_half_window(const float *in, const float *w, float *out, int N) {
  for (int i = 0; i < N / 2; ++i) {
    out[i] = in[i] * w[i];
    out[N - 1 - i] = in[N - 1 - i] * w[i];
  }
  if (N % 2 == 1) out[N / 2] = in[N / 2] * w[N / 2];
}

}  // namespace qkd
