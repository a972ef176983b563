// Functions on pitch periods and harmonic grids. Pitch is a period in samples
// at 8000 Hz; harmonic k of period P lies at k * 8000 / P Hz, and entry j of a
// harmonic array belongs to harmonic j + 1.
#pragma once

#include <cstdint>

namespace qkd {

// Harmonics of the period below 3984.375 Hz: floor(pitch * 0.5 * 0.99609375).
// Callers indexing 90-entry arrays cap the result at 90.
int16_t harmonic_count(float pitch);
// How many of the lowest harmonics the voicing degree pv makes voiced.
int16_t voiced_harmonic_count(float pitch, float pv);
// a / b limited to at most 1; 0 when b <= 0.
float clamped_ratio(int16_t a, int16_t b);
// Linear resampling from the harmonic grid of fromPeriod onto that of toPeriod.
// src[m] belongs to harmonic m + 1 of fromPeriod and must hold at least
// floor(count * fromPeriod / toPeriod) + 1 values; dst[count .. total-1] = 0.
void resample_bands(float fromPeriod, float toPeriod, int count, const float *src, float *dst, int total);
// Harmonic frequencies k * f0 (f0 = 8000 / pitch, both rounded to float) into
// h[0..K-1]; returns K = harmonic_count(pitch), capped at 90.
int harmonic_frequencies(float pitch, float *h);
// Scales v in place to the given energy; a zero vector stays as it is.
void normalize_energy(float *v, int n, float targetEnergy);

}  // namespace qkd
