// Linear-prediction toolkit and the spectral analysis of the encoder's
// windowed segment: LPC of the segment, its 512-point spectrum, and the
// harmonic-model fit that refines the pitch and measures how voiced each
// harmonic band looks.
#pragma once

#include <cstdint>

#include "quant/frame_params.h"  // kLpcOrder, kHarmonics

namespace qkd {

// Largest order levinson_durbin accepts.
constexpr int kMaxLpcOrder = 20;
constexpr int kSpectrumLog2 = 9;            // 512-point transform
constexpr int kSpectrumBins = 256;          // bins kept: 0..255
constexpr int kSpectrumBufferLength = 514;  // n + 2 floats for the transform
constexpr float kMinRefinedPitch = 8.0f;
constexpr float kMaxRefinedPitch = 182.0f;
constexpr int kFitFirstBin = 3;
constexpr int kFitLastBin = 64;
constexpr int kWindowTransformLength = 1036;

// r[k] = sum_{t < n-k} x[t] x[t+k] for k < count, extended-precision sums stored as float.
void autocorrelation(int count, const float *x, int n, float *r);

// Autocorrelation-method recursion of order p (1..kMaxLpcOrder): a gets p + 1
// coefficients (a[0] = 1), k the p reflection coefficients (limited to
// +-0.9999, a first-order predictor has a[1] = -k[0]), err the final
// prediction error. r[0] = 0 is treated as 1e-37.
void levinson_durbin(const float *r, int p, float *a, float *k, float *err);

// out[i] = g^i in[i], i = 0..p, powers by repeated multiplication; in may equal out.
void weight_powers(const float *in, float *out, int p, float g);
// out[i] = g in[i], i < count; in may equal out.
void scale_floats(const float *in, int count, float g, float *out);

// Tenth-order LPC of the windowed segment x[0..N-1]: lpcPoly (11, bandwidth
// expanded by g), resEnergy (prediction-error power per sample, before the
// expansion) and autocorr (11 lags divided by N).
void frame_lpc(const float *x, int N, float *lpcPoly, float *resEnergy, float g, float *autocorr);

// Zero-phase 512-point spectrum of x[0..N-1]: buffer is 514 floats of
// scratch; specRe/specIm/Pw get bins 0..255 (Pw = |X|^2).
void analysis_spectrum(const float *x, int N, float *buffer, float *specRe, float *specIm, float *Pw);

// Fixed-point layout of the harmonics of period P in the spectrum of an
// N-point window: sigma table steps per bin, harmonic spacing F and half
// spacing H in bins scaled by 2^22.
struct HarmonicGeometry {
  int32_t sigma;
  int32_t F;
  int32_t H;
};
HarmonicGeometry harmonic_geometry(float P, int N);

// Sum of absolute differences between the spectrum and a model of one
// window-shaped line per harmonic, over the bins firstBin..lastBin.
float harmonic_fit_error(float P, const float *specRe, const float *specIm, int N, int firstBin, int lastBin);

// Refines *pitch in steps of 0.25 within +-2 of its start (raised to 8.0),
// never above 182.0, and fills ratios (up to 90) for the refined pitch.
// Always returns 0.
uint16_t refine_pitch_spectral(float *pitch, const float *specRe, const float *specIm, const float *Pw, int N,
                               float *ratios);

// Per harmonic band, model error energy over band energy (near 0: a clean
// sinusoid; near or above 1: noise). Returns the harmonic count K (<= 90)
// and fills ratios[0 .. K-1].
int harmonic_match_ratios(float P, const float *specRe, const float *specIm, const float *Pw, int N, float *ratios);

// Normalized magnitude of the transform of the 221-point Kaiser window
// (beta 6) in steps of 1/32 bin of the 512-point transform; entries
// 1024..1035 are 0. Built on first use, constant afterwards.
const float *WindowTransform();

}  // namespace qkd
