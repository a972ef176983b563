/*
 * Turns a windowed segment into LPC coefficients and a spectrum, then tests pitch candidates
 * against that spectrum. frame_lpc chains autocorrelation, the recursion and bandwidth expansion;
 * analysis_spectrum supplies the bins that refine_pitch_spectral searches. Both the candidate
 * error and the final per-band ratios model each harmonic as the window's transform scaled by the
 * bin at the harmonic's centre, and they share harmonic_geometry and visit_band so that their band
 * layouts agree. The only lasting state is the window transform table, built once and then only
 * read.
 */
#include "analysis/lpc_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "dsp/elementary.h"
#include "dsp/harmonic_grid.h"
#include "dsp/real_fft.h"
#include "dsp/vector_ops.h"

namespace qkd {

namespace {

constexpr float kReflectionLimit = 0.9999f;
constexpr float kErrorFloor = 1e-37f;
// This is 32 / 220, the table's steps per bin divided by its window length less one. A longer
// window has a narrower main lobe and so takes more steps per bin: 32 for 221 points, 35 for 241
// and 38 for 261.
constexpr float kStepsPerBinFactor = 0.14545454f;
constexpr float kBinScale = 4194304.0f;  // 2^22
constexpr int32_t kHalfBin = 2097152;    // 2^21
constexpr int kBinShift = 22;
// Starting both sums of a band here avoids 0 / 0; a silent or empty band then gives a ratio of 1,
// the same as noise.
constexpr float kAccumulatorStart = 0.000001f;
constexpr float kNoError = 3.4028235e38f;

int32_t round_to_int(float v) { return static_cast<int32_t>(std::lrint(v)); }

// Adding half a bin before the shift rounds to the nearest bin, so a position of 2.5 bins gives 3.
int32_t bin_of(int32_t fixedPos) { return (fixedPos + kHalfBin) >> kBinShift; }

// Table entry for bin j of a harmonic with scaled centre q; the clamp only
// matters for periods outside the analysis range.
float window_at(const float *T, int32_t q, int32_t sigma, int32_t j) {
  int32_t idx = std::abs(q - sigma * j);
  return T[std::min(idx, kWindowTransformLength - 1)];
}

std::array<float, kWindowTransformLength> build_window_transform() {
  // The analysis window of 221 points in double precision, by the same
  // series as the encoder's stored windows.
  auto i0 = [](double x) {
    // Sums (y^i / i!)^2 over i. power and factor carry y^i and 1 / i! from term to term, so no
    // factorial is ever formed.
    double y = x / 2, sum = 1, power = y, factor = 1;
    for (int i = 1; i <= 20; ++i) {
      double t = power * factor;
      sum += t * t;
      factor /= (i + 1);
      power *= y;
    }
    return sum;
  };
  constexpr int N = 221;
  constexpr int half = N / 2;
  std::array<double, N> w{};
  const double inv = 1.0 / i0(6.0);
  const double d = 1.0 / (N - 1);
  for (int i = 0; i < N; ++i) {
    double t = 2.0 * i * d - 1.0;
    w[i] = i0(6.0 * std::sqrt(1.0 - t * t)) * inv;
  }
  double w0 = 0;
  for (double v : w) w0 += v;
  constexpr double kTwoPi = 6.283185307179586;
  std::array<float, kWindowTransformLength> T{};
  // Step r is a frequency of r / 16384 cycles per sample, so 32 steps make one bin of a 512-point
  // transform. The window is symmetric about sample 110, so the cosine sum alone gives its
  // transform, and dividing by w0 makes entry 0 equal to 1.
  for (int r = 0; r < 1024; ++r) {
    double sum = 0;
    for (int n = 0; n < N; ++n) {
      // Exact reduction of r (n - 110) / 16384 keeps the argument small.
      long k = static_cast<long>(r) * (n - half);
      long red = ((k % 16384) + 16384) % 16384;
      sum += w[n] * cr::cos(kTwoPi * static_cast<double>(red) / 16384.0);
    }
    T[r] = static_cast<float>(std::fabs(sum) / w0);
  }
  return T;
}

// Visits the bins of one harmonic band from lo: first those at or below the
// centre (a run the upper edge does not stop), then up to hi. Returns the bin
// after the last one visited.
template <typename Visit>
int32_t visit_band(int32_t lo, int32_t hi, int32_t A, int32_t sigma, Visit visit) {
  // Shifting A down by 6 before multiplying keeps the product within 32 bits: at bin 256 with
  // sigma 38 it is about 637 million, whereas the unshifted product would overflow.
  const int32_t q = (sigma * (A >> 6) - 32768) >> 16;
  int32_t j = lo;
  for (; q - sigma * j >= 0; ++j) visit(j, q);
  for (; j < hi; ++j) visit(j, q);
  return j;
}

}  // namespace

// Works in groups of 16 lags so that a fixed stack buffer serves any count.
void autocorrelation(int count, const float *x, int n, float *r) {
  constexpr int kChunk = 16;
  std::array<double, kChunk> sums{};
  for (int first = 0; first < count; first += kChunk) {
    const int c = std::min(kChunk, count - first);
    lagged_autocorrelation(x, n, first, c, sums.data());
    for (int k = 0; k < c; ++k) r[first + k] = static_cast<float>(sums[k]);
  }
}

// Each pass raises the order by one: kappa is the remaining correlation over the current error,
// and the new coefficients mix the old ones with their mirror image. For r = {1, 0.5} and p = 1,
// kappa is 0.5, a is {1, -0.5} and err is 0.75. An all-zero r gives a = {1, 0, ...}.
void levinson_durbin(const float *r, int p, float *a, float *k, float *err) {
  p = std::clamp(p, 0, kMaxLpcOrder);
  std::array<float, kMaxLpcOrder + 1> cur{};
  std::array<float, kMaxLpcOrder + 1> next{};
  float E = r[0];
  if (E == 0.0f) E = kErrorFloor;
  cur[0] = 1.0f;
  for (int i = 0; i < p; ++i) {
    float acc = 0.0f;
    for (int j = 0; j <= i; ++j) acc += cur[j] * r[i + 1 - j];
    float kappa = acc / E;
    // Holding |kappa| below 1 keeps E positive, so the next division stays valid, and keeps the
    // synthesis filter stable.
    kappa = std::min(kappa, kReflectionLimit);
    kappa = std::max(kappa, -kReflectionLimit);
    k[i] = kappa;
    next[0] = 1.0f;
    for (int j = 1; j <= i; ++j) next[j] = cur[j] - kappa * cur[i + 1 - j];
    next[i + 1] = -kappa;
    E = (1.0f - kappa * kappa) * E;
    std::swap(cur, next);
  }
  for (int i = 0; i <= p; ++i) a[i] = cur[i];
  *err = E;
}

// Entry 0 is unchanged because its power is 1. With g = 0.994 the tenth coefficient shrinks to
// about 0.942 of its value, which pulls the filter's poles inward and widens its resonances.
void weight_powers(const float *in, float *out, int p, float g) {
  float power = 1.0f;
  for (int i = 0; i <= p; ++i) {
    out[i] = power * in[i];
    power *= g;
  }
}

void scale_floats(const float *in, int count, float g, float *out) {
  for (int i = 0; i < count; ++i) out[i] = g * in[i];
}

// The recursion runs on the undivided lags, since a common factor cancels in each kappa; only the
// error and the lags are then divided by N. Expansion comes last, so resEnergy describes the
// predictor before it was widened.
void frame_lpc(const float *x, int N, float *lpcPoly, float *resEnergy, float g, float *autocorr) {
  const float inv = 1.0f / static_cast<float>(N);
  autocorrelation(kLpcOrder + 1, x, N, autocorr);
  std::array<float, kLpcOrder> k{};
  levinson_durbin(autocorr, kLpcOrder, lpcPoly, k.data(), resEnergy);
  *resEnergy = *resEnergy * inv;
  for (int i = 0; i <= kLpcOrder; ++i) autocorr[i] = autocorr[i] * inv;
  weight_powers(lpcPoly, lpcPoly, kLpcOrder, g);
}

// For N = 221, x[110..220] goes to buffer[0..110] and x[0..109] to buffer[402..511]. The transform
// works in place and leaves real and imaginary parts interleaved.
void analysis_spectrum(const float *x, int N, float *buffer, float *specRe, float *specIm, float *Pw) {
  const int h = N / 2;
  std::fill(buffer, buffer + kSpectrumBufferLength, 0.0f);
  // Zero phase: the centre sample lands in buf[0], the first half wraps to the end.
  for (int i = 0; i < h; ++i) buffer[512 - h + i] = x[i];
  for (int i = 0; i < N - h; ++i) buffer[i] = x[h + i];
  real_fft_forward(buffer, kSpectrumLog2, FFT_FORWARD);
  for (int k = 0; k < kSpectrumBins; ++k) {
    specRe[k] = buffer[2 * k];
    specIm[k] = buffer[2 * k + 1];
    Pw[k] = specRe[k] * specRe[k] + specIm[k] * specIm[k];
  }
}

HarmonicGeometry harmonic_geometry(float P, int N) {
  HarmonicGeometry g{};
  g.sigma = round_to_int(static_cast<float>(N - 1) * kStepsPerBinFactor);
  if (P < 9.0f) g.sigma -= 1;
  // Keeps the widest band inside the table.
  if (1036.0f * P < 256.0f * static_cast<float>(g.sigma)) g.sigma = 32;
  const float f0 = 512.0f / P;
  g.F = round_to_int(f0 * kBinScale);
  g.H = round_to_int((f0 * 0.5f) * kBinScale);
  return g;
}

float harmonic_fit_error(float P, const float *re, const float *im, int N, int firstBin, int lastBin) {
  const float *T = WindowTransform();
  const HarmonicGeometry g = harmonic_geometry(P, N);
  const float s = P * 0.001953125f;
  // Below a period of about 85 this rounds to harmonic 0, so the bins between firstBin and half a
  // spacing are compared with a line at DC. For P = 50 the harmonics run from 0 to 6.
  const int32_t k1 = round_to_int(static_cast<float>(firstBin) * s);
  int32_t k2 = round_to_int(static_cast<float>(lastBin) * s);
  if (bin_of(k2 * g.F) >= kSpectrumBins) k2 -= 1;
  float err = kAccumulatorStart;
  int32_t A = (k1 - 1) * g.F;
  int32_t lo = std::max(bin_of(A + g.H), static_cast<int32_t>(firstBin));
  for (int32_t k = k1; k <= k2; ++k) {
    A += g.F;
    const int32_t hi = std::min(bin_of(A + g.H), static_cast<int32_t>(lastBin));
    const int32_t c = bin_of(A);
    visit_band(lo, hi, A, g.sigma, [&](int32_t j, int32_t q) {
      // The line's height is taken from the centre bin itself rather than fitted, so the centre
      // bin must be a valid index even when it lies above lastBin; the check on k2 sees to that.
      const float w = window_at(T, q, g.sigma, j);
      err = err + std::fabs(re[j] - re[c] * w) + std::fabs(im[j] - im[c] * w);
    });
    lo = hi;
  }
  return err;
}

// Searches coarse, then fine: from 50 it tries 48.5, 49.25, 50, 50.75 and 51.5, and if 50.75 wins,
// 50.25, 50.5, 51 and 51.25. Candidates below 8 score kNoError and cannot win, and on a tie the
// earlier one stays.
uint16_t refine_pitch_spectral(float *pitch, const float *re, const float *im, const float *Pw, int N, float *ratios) {
  float start = *pitch;
  if (start < kMinRefinedPitch) start = kMinRefinedPitch;
  float best = start;
  float bestErr = kNoError;
  auto consider = [&](float c) {
    const float e = c < kMinRefinedPitch ? kNoError : harmonic_fit_error(c, re, im, N, kFitFirstBin, kFitLastBin);
    if (bestErr > e) {
      best = c;
      bestErr = e;
    }
  };
  for (float offset : {-1.5f, -0.75f, 0.0f, 0.75f, 1.5f}) consider(start + offset);
  // A copy is needed because consider changes best, and the fine offsets must all be taken from
  // the same centre.
  const float p1 = best;
  for (float offset : {-0.5f, -0.25f, 0.25f, 0.5f}) consider(p1 + offset);
  // The cap comes before the ratios are computed, so they always belong to the pitch that is
  // returned.
  if (best > kMaxRefinedPitch) best = kMaxRefinedPitch;
  harmonic_match_ratios(best, re, im, Pw, N, ratios);
  *pitch = best;
  return 0;
}

int harmonic_match_ratios(float P, const float *re, const float *im, const float *Pw, int N, float *ratios) {
  const float *T = WindowTransform();
  const HarmonicGeometry g = harmonic_geometry(P, N);
  const int K = std::min(static_cast<int>(harmonic_count(P)), kHarmonics);
  int32_t A = 0;
  // Bins below half a spacing belong to no harmonic and are skipped. For P = 50 the first band
  // runs from bin 5 up to 15 around centre bin 10.
  int32_t lo = bin_of(g.H);
  for (int k = 1; k <= K; ++k) {
    A += g.F;
    const int32_t hi = std::min(bin_of(A + g.H), static_cast<int32_t>(kSpectrumBins - 1));
    const int32_t c = bin_of(A);
    float errE = kAccumulatorStart;
    float totE = kAccumulatorStart;
    visit_band(lo, hi, A, g.sigma, [&](int32_t j, int32_t q) {
      const float w = window_at(T, q, g.sigma, j);
      const float dr = re[j] - re[c] * w;
      const float di = im[j] - im[c] * w;
      errE = errE + dr * dr + di * di;
      totE = totE + Pw[j];
    });
    ratios[k - 1] = errE / totE;
    lo = hi;
  }
  return K;
}

const float *WindowTransform() {
  static const std::array<float, kWindowTransformLength> table = build_window_transform();
  return table.data();
}

}  // namespace qkd
