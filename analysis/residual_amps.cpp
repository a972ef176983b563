/*
 * Measures what remains of a frame's spectrum once the quantized LPC envelope is divided out, and
 * writes it as one amplitude per pitch harmonic. Voiced harmonics are summed straight from the
 * power spectrum; the rest goes through fixed 64 Hz bands that are then resampled onto the pitch
 * grid. On both paths band_powers has to run before apply_envelope, which works in place on those
 * powers.
 */
#include "analysis/residual_amps.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "analysis/encoder_state.h"
#include "core/registry.h"
#include "dsp/harmonic_grid.h"
#include "dsp/real_fft.h"
#include "quant/amp_quant.h"
#include "quant/frame_params.h"

namespace qkd {

namespace {

constexpr int kSpectrumBins = 256;
constexpr int kTransformLength = 512;
constexpr int kBandCount = 62;  // harmonics of the 125-sample band grid
constexpr float kBandPeriod = 125.0f;
constexpr float kBandSpacing512 = 4.096f;  // 64 Hz in bins of the 512-point spectrum
constexpr float kBandSpacing256 = 2.048f;  // 64 Hz in bins of the 256-point envelope
// One quantizer step beyond the shortest pitch level: analysis pitches this
// short are coded as twice the period.
constexpr float kPitchDoublingLimit = 15.572549f;
constexpr int64_t kFixedOne = 4194304;  // 2^22: bin positions with 22 fraction bits
constexpr int64_t kFixedHalf = 2097152;

int64_t fixed_spacing(float f) {
  return static_cast<int64_t>(std::floor(static_cast<double>(f) * static_cast<double>(kFixedOne) + 0.5));
}

}  // namespace

void band_powers(const float *Pw, int start, int end, float f, float *out, int L, int N) {
  const int64_t F = fixed_spacing(f);
  // Half the spacing in whole bins, at most 4 for L = 512. A spacing of 4.096 gives 2, so the
  // first two bands cover bins 2..6 and 6..10 and share bin 6.
  int64_t hw = F >> 23;
  const int64_t hwLimit = 4 * L / 512;
  if (hw > hwLimit) hw = hwLimit;
  const int64_t top = L / 2 - 1;
  const float scale = 4.0f / static_cast<float>(L * N);
  // The half bin added up front makes acc >> 22 round to the nearest bin: with f = 4.096 and start
  // = 0 the centres are 4, 8, 12.
  int64_t acc = start * F + kFixedHalf;
  for (int k = start; k < end; ++k) {
    acc += F;
    const int64_t c = acc >> 22;
    int64_t lo = c - hw;
    // Entries beyond the spectrum are not written, so the caller has to clear out beforehand.
    if (lo > top) break;
    if (lo < 0) lo = 0;
    const int64_t hi = c + hw < top ? c + hw : top;
    float sum = 0.0f;
    for (int64_t j = lo; j <= hi; ++j) sum += Pw[j];
    out[k] = scale * sum;
  }
}

void apply_envelope(const float *gain, int start, int end, float f, float *out, float *sum) {
  const int64_t F = fixed_spacing(f);
  int64_t acc = start * F + kFixedHalf;
  float total = 0.0f;
  for (int k = start; k < end; ++k) {
    acc += F;
    int64_t c = acc >> 22;
    if (c > kEnvelopeGainCount - 1) c = kEnvelopeGainCount - 1;
    const float p = out[k] * gain[c];
    // Added before the root is taken: *sum is a power, while out[k] becomes an amplitude.
    total += p;
    out[k] = static_cast<float>(std::sqrt(static_cast<double>(p)));
  }
  *sum = total;
}

uint16_t compute_residual_amplitudes(EncoderState *state) {
  FrameParams *params = state->params;
  const float P = params->pitch;
  const float v = params->pv;
  const int N = state->windowLength;

  if (state->prevPitch != P && state->prevPitch <= kPitchDoublingLimit) {
    state->prevPitch = 2.0f * state->prevPitch;
  }

  float *Pw = state->specRe;
  for (int k = 0; k < kSpectrumBins; ++k) {
    Pw[k] = state->specRe[k] * state->specRe[k] + state->specIm[k] * state->specIm[k];
  }

  int K = harmonic_count(P);
  if (K > kHarmonics) K = kHarmonics;
  int Kv = voiced_harmonic_count(P, v);
  if (Kv > K) Kv = K;

  float *amps = params->amplitudes;
  for (int k = 0; k < kHarmonics; ++k) amps[k] = 0.0f;
  // The spectrum is sampled on the grid of prevPitch, while Kv and the envelope gains below follow
  // P.
  band_powers(Pw, 0, Kv, static_cast<float>(kTransformLength) / state->prevPitch, amps, kTransformLength, N);

  // The first 64 Hz band clearly above the last voiced harmonic.
  const float lastVoiced = static_cast<float>(Kv * 125) / P + 0.5f;
  // With P = 50 and Kv = 10 the last voiced harmonic lies at 1600 Hz, lastVoiced is 25.5 and b1 is
  // 25, the band centred on 1664 Hz. Kv = 0 gives b1 = 0.
  int b1 = static_cast<int>(std::ceil(static_cast<double>(lastVoiced)) - 1.0);
  if (b1 > kBandCount) b1 = kBandCount;
  const int b2 = kBandCount;

  std::array<float, kHarmonics + 1> U1{};
  band_powers(Pw, b1, b2, kBandSpacing512, U1.data(), kTransformLength, N);

  // Power response of the quantized inverse filter at k * 31.25 Hz.
  std::array<float, kSpectrumBins + 2> buffer{};
  // The 256 real inputs turn into 129 complex bins, hence the two extra floats in the buffer.
  buffer[0] = 1.0f;
  for (int i = 1; i <= 10; ++i) buffer[i] = params->lpcPoly[i];
  real_fft_forward(buffer.data(), 8, FFT_FORWARD);
  std::array<float, kEnvelopeGainCount> gain{};
  for (int k = 0; k < kEnvelopeGainCount; ++k) {
    const float re = buffer[2 * k];
    const float im = buffer[2 * k + 1];
    gain[k] = re * re + im * im;
  }

  float sum1 = 0.0f;
  apply_envelope(gain.data(), 0, Kv, 256.0f / P, amps, &sum1);
  float sum2 = 0.0f;
  apply_envelope(gain.data(), b1, b2, kBandSpacing256, U1.data(), &sum2);

  std::array<float, kHarmonics + 1> U2{};
  resample_bands(kBandPeriod, P, K, U1.data(), U2.data(), kHarmonics);
  normalize_energy(U2.data() + Kv, K - Kv, sum2);
  for (int k = Kv; k < K; ++k) amps[k] = U2[k];

  params->resEnergy = (sum1 + sum2) * 0.5f;
  hook_fire(state->postCalcResAmpsHook);
  return 0;
}

}  // namespace qkd
