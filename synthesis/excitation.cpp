#include "synthesis/excitation.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/frame_geometry.h"
#include "dsp/elementary.h"
#include "dsp/harmonic_grid.h"
#include "dsp/real_fft.h"
#include "dsp/simd.h"
#include "quant/amp_quant.h"
#include "synthesis/enhance.h"

namespace qkd {

namespace {

constexpr int kSplineRows = 64;
constexpr std::int32_t kRingMask = (1 << 24) - 1;
constexpr float kMinPitch = 8.0f;
constexpr float kMaxPitch = 180.0f;
constexpr float kGlideLimit = 0.15f;

struct Tables {
  std::array<float, 320> sine;    // sin(2 pi i / 256); cosine of phi at phi + 64
  std::array<float, 129> weight;  // [1 .. 128]: 0.5 (theta / sin theta)^4, theta = pi k / 256
  float spline[kSplineRows][4];   // cubic B-spline rows for t = r / 64
};

const Tables &tables() {
  static const Tables t = [] {
    Tables b{};
    for (int i = 0; i < 320; ++i) b.sine[i] = static_cast<float>(cr::sin(2.0 * M_PI * i / 256.0));
    // The inverse FFT doubles each bin and the spline read-out low-passes it.
    for (int k = 1; k <= 128; ++k) {
      const double theta = M_PI * k / 256.0;
      const double r = theta / cr::sin(theta);
      b.weight[k] = static_cast<float>(0.5 * r * r * r * r);
    }
    for (int r = 0; r < kSplineRows; ++r) {
      const double t1 = r / 64.0, t2 = t1 * t1, t3 = t2 * t1;
      b.spline[r][0] = static_cast<float>((1.0 - t1) * (1.0 - t1) * (1.0 - t1) / 6.0);
      b.spline[r][1] = static_cast<float>((3.0 * t3 - 6.0 * t2 + 4.0) / 6.0);
      b.spline[r][2] = static_cast<float>((-3.0 * t3 + 3.0 * t2 + 3.0 * t1 + 1.0) / 6.0);
      b.spline[r][3] = static_cast<float>(t3 / 6.0);
    }
    return b;
  }();
  return t;
}

// Position in 16.16 fixed point on the 24-bit ring; trunc then wrap, as a
// two's-complement AND would, without overflowing on odd inputs.
std::int32_t ring_position(float phase) {
  const double pos = std::trunc(65536.0 * static_cast<double>(256.0f * phase));
  if (!std::isfinite(pos)) return 0;
  double wrapped = std::fmod(pos, 16777216.0);
  if (wrapped < 0) wrapped += 16777216.0;
  return static_cast<std::int32_t>(wrapped);
}

// Grid bins of period T that can be resampled from 90 values on the grid of
// `from` without reading past them. Decoded pitches (at most 125) never reach
// the limit; it only keeps out-of-range periods inside the arrays.
int resample_limit(float from, float T, int count) {
  if (!(from > 0.0f) || !std::isfinite(from)) return 0;
  const double limit = std::floor(89.0 * static_cast<double>(T) / static_cast<double>(from));
  return limit < count ? static_cast<int>(limit) : count;
}

}  // namespace

void waveform_state_init(WaveformState *ws) {
  *ws = WaveformState{};
  ws->seed = 1;
}

std::int32_t random_next(std::int32_t *seed) {
  // Exact in 64-bit arithmetic: the product stays below 2^46.
  const std::int64_t next = (static_cast<std::int64_t>(*seed) * 16807) % 2147483647;
  *seed = static_cast<std::int32_t>(next);
  return *seed;
}

void waveform_build(const float *amps, const std::uint8_t *phase, int count, float *wave) {
  const Tables &t = tables();
  std::fill(wave, wave + 258, 0.0f);
  for (int j = 0; j < count; ++j) {
    const float x = amps[j] * t.weight[j + 1];
    wave[2 * j + 2] = x * t.sine[phase[j]];
    wave[2 * j + 3] = -x * t.sine[phase[j] + 64];
  }
  real_fft_inverse(wave, 8, FFT_NO_SCALE);
}

float waveform_read(WaveformState *ws, int count, float step, float phase, float *out) {
  const Tables &t = tables();
  float *w = ws->wave();
  w[256] = w[0];
  w[257] = w[1];
  w[258] = w[2];
  w[-1] = w[255];
  std::int32_t p = ring_position(phase);
  const auto d = static_cast<std::int32_t>(65536.0f * step);
  p = simd_kernels().spline_read(w, t.spline, p, d, kRingMask, count, out);
  return static_cast<float>(p >> 8) * (1.0f / 65536.0f);
}

void crossfade_add(const float *old, const float *fresh, int X, int L, float *out) {
  const int h = (L - X) / 2;
  const int lead = (L - X) - h;
  for (int i = 0; i < lead; ++i) out[i] += old[i];
  if (X > 0) {
    const float delta = 1.0f / static_cast<float>(X);
    float wOld = 1.0f, wNew = 0.0f;
    for (int i = 0; i < X; ++i) {
      out[lead + i] += wOld * old[lead + i] + wNew * fresh[i];
      wOld -= delta;
      wNew += delta;
    }
  }
  for (int i = 0; i < h; ++i) out[lead + X + i] += fresh[X + i];
}

void waveform_segment(const float *amps, const std::uint8_t *phase, int count, float T, float P, float lastPitch,
                      WaveformState *ws, float *out, int L, int Le) {
  int X = Le;
  if ((Le & 1) != (L & 1)) --X;
  X = std::min(X, L);
  const int m = X + (L - X) / 2;
  const int h = m - X;

  std::array<float, 128> old{}, fresh{};
  waveform_read(ws, m, ws->step, ws->tablePhase, old.data());  // end phase not kept
  waveform_build(amps, phase, count, ws->wave());
  ws->step = 256.0f / T;
  const float start = (static_cast<float>(h) / lastPitch + ws->pitchPhase) * P / T;
  ws->tablePhase = waveform_read(ws, m, ws->step, start, fresh.data());
  const float advanced = ws->pitchPhase + static_cast<float>(L) / ((P + lastPitch) * 0.5f);
  ws->pitchPhase = advanced - static_cast<float>(std::floor(static_cast<double>(advanced)));
  crossfade_add(old.data(), fresh.data(), X, L, out);
}

void excitation_synthesize(WaveformState *ws, const float amplitudes[90], const float prevAmplitudes[90], float pitch,
                           float prevPitch, float pv, float prevPv, std::int16_t n, std::int16_t segments, float *out,
                           const EnhanceSettings *enhance) {
  if (segments <= 0) return;
  const int L = n / segments;
  const int Le = (L % 2 == 0) ? L : L - 1;
  const int half = segments / 2;
  const bool bothVoiced = pv > 0 && prevPv > 0;
  const bool glide = std::fabs(pitch - prevPitch) / pitch < kGlideLimit;
  float lastPitch = prevPitch;

  for (int o = 0; o < segments; ++o) {
    const bool early = o < half;
    const float f = bothVoiced ? static_cast<float>(o + 1) / static_cast<float>(segments) : (early ? 0.0f : 1.0f);
    const float v = early ? prevPv : pv;
    // A large pitch change switches at mid sub-frame instead of gliding.
    float P = glide ? prevPitch + (pitch - prevPitch) * f : (early ? prevPitch : pitch);
    P = P > kMaxPitch ? kMaxPitch : (P >= kMinPitch ? P : kMinPitch);  // a NaN goes to the floor too

    // One table period T holds K pitch periods, at most 125 samples (or P).
    const int K = std::max(1, static_cast<int>(125.0f / P));
    const float T = static_cast<float>(K) * P;

    const int nv = voiced_harmonic_count(P, v);
    const int nvK = std::min(K * nv, kHarmonics);
    const int nE = std::min<int>(harmonic_count(T), kHarmonics);

    std::array<std::uint8_t, kHarmonics> phase{};
    if (nv > 0) {
      const int marked = (nv / 2 + 1) * K - 1;
      if (marked < kHarmonics) phase[marked] = 7;
    }

    std::array<float, kHarmonics> A{}, B{}, C{};
    resample_bands(prevPitch, T, resample_limit(prevPitch, T, nE), prevAmplitudes, A.data(), kHarmonics);
    resample_bands(pitch, T, resample_limit(pitch, T, nE), amplitudes, B.data(), kHarmonics);
    for (int i = 0; i < nE; ++i) C[i] = A[i] + (B[i] - A[i]) * f;

    // Only the true harmonics of P sound in the voiced band.
    for (int i = 0; i < nvK; ++i)
      if ((i + 1) % K != 0) C[i] = 0.0f;

    // Noise band: every grid bin, scaled to half the energy the harmonics of
    // P would have had there.
    if (nE > nvK) {
      double e = 0.0;
      for (int i = nvK + K - 1; i < nE; i += K) e += static_cast<double>(C[i]) * C[i];
      const double share =
          enhance == nullptr ? 0.5 : (nv > 0 ? enhance->noiseShareVoiced : enhance->noiseShareUnvoiced);
      normalize_energy(C.data() + nvK, nE - nvK, static_cast<float>(e * share));
      for (int i = nvK; i < nE; ++i) phase[i] = static_cast<std::uint8_t>(random_next(&ws->seed) & 255);
    }

    waveform_segment(C.data(), phase.data(), nE, T, P, lastPitch, ws, out + o * L, L, Le);
    lastPitch = P;
  }
}

}  // namespace qkd
