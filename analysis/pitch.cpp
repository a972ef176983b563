/*
 * Estimates the pitch period and feeds the voice activity detector, working on the signal at half
 * rate. pitch_estimate filters and whitens the frame, keeps every second sample, and joins the
 * result to the stored past; lag_correlations scores each lag, choose_lag weighs those scores
 * against the previous frame's, and refine_lag adds a fractional part. PitchState carries filter
 * memories, decimated samples, the last correlations and the last two lags with their scores. The
 * steps depend on running in this order, because several overwrite the buffer or state that an
 * earlier one read.
 */
#include "analysis/pitch.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/lpc_analysis.h"
#include "analysis/vad.h"
#include "core/alloc.h"
#include "dsp/elementary.h"
#include "dsp/lsf_convert.h"
#include "dsp/simd.h"
#include "dsp/vector_ops.h"

namespace qkd {

namespace {

constexpr int kSegments = 3;
constexpr int kSegmentLength = 30;
// Start offsets 0 to 150 take the 30-sample energy window from y[60] back to y[-90], the first
// element of x.
constexpr int kLaggedEnergies = 151;
constexpr float kInputOffset = 0.1f;
// Over 90 steps the ramp climbs from 0.58 to 1.0, so it meets the unscaled new samples without a
// jump.
constexpr float kRampStart = 0.58f;
constexpr float kRampStep = 0.004666667f;
constexpr float kPeakThreshold = 0.15f;
constexpr int kPeakLastIndex = 15;
constexpr float kWhitenGamma = 0.9921875f;
constexpr float kWhitenGammaNarrow = 0.98828125f;  // when two LSFs crowd closer than 64 Hz
constexpr float kWhitenDenominator = 0.8f;
constexpr float kFailedRefinement = 0.01f;
constexpr float kNormFloor = 0.000001f;
constexpr int kShortLagLimit = 10;
constexpr float kNear25 = 0.25f;
constexpr float kNear155 = 0.155f;

void free_array(void *p) {
  if (p != nullptr) engine_free(p);
}

// Normalizations keep silence at 0 instead of dividing by zero.
float normalized(float num, float energyProduct) {
  const float root = static_cast<float>(std::sqrt(static_cast<double>(energyProduct + kNormFloor)));
  return num / root;
}

// For every lag index, the first maximum of v over its neighbourhood. The
// neighbourhoods only move forward, so a maximum that is still inside needs
// only the entries that entered.
void neighbourhood_maxima(const float *v, const int32_t *start, const int32_t *count, int *argIdx) {
  // No start is negative, so -1 fails the range test and forces a full scan for the first lag.
  int m = -1;
  float mv = 0.0f;
  int32_t prevEnd = 0;
  for (int i = 0; i < kLagCount; ++i) {
    const int32_t s = start[i];
    const int32_t e = s + count[i];
    // The old maximum is still inside, so only entries from prevEnd onwards can beat it. This
    // needs starts and ends that never decrease, as lag_neighbourhoods produces.
    if (m >= s && m < e) {
      for (int32_t t = prevEnd; t < e; ++t) {
        if (v[t] > mv) {
          m = t;
          mv = v[t];
        }
      }
    } else {
      int mi = 0;
      argmax_float(v + s, count[i], &mi, &mv);
      m = s + mi;
    }
    argIdx[i] = m;
    prevEnd = e;
  }
}

// Read-only tables that each PitchState points into; pitch_state_destroy must not free them.
struct PitchTables {
  std::array<float, kFrameSamples> lpcWindow;
  std::array<float, kLagCount> lagWeights;
  std::array<int32_t, kLagCount> near155Start, near155Count, near25Start, near25Count;
};

const PitchTables &pitch_tables() {
  static const PitchTables tables = [] {
    PitchTables t{};
    // Rising half of a 270-point Hamming window, then the falling half of a 90-point one.
    constexpr double kTwoPi = 6.283185307179586;
    // The two halves meet between samples 134 and 135, so the peak lies late in the frame and the
    // LPC analysis favours recent samples.
    for (int i = 0; i < kFrameSamples; ++i) {
      const double v =
          i < 135 ? 0.54 - 0.46 * cr::cos(kTwoPi * i / 269.0) : 0.54 - 0.46 * cr::cos(kTwoPi * (i - 90) / 89.0);
      t.lpcWindow[i] = static_cast<float>(v);
    }
    // Gives (5 / j)^0.2778, which is 1 at lag 5 and about 0.56 at lag 40. Of two equal
    // correlations the shorter lag therefore wins, which works against choosing a multiple of the
    // true period.
    const double e = static_cast<double>(0.27777779f);
    const float p = static_cast<float>(cr::pow(5.0, e));
    t.lagWeights[0] = 1.0f;
    for (int j = kMinLag + 1; j <= kMaxLag; ++j)
      t.lagWeights[j - kMinLag] = static_cast<float>(static_cast<double>(p) / cr::pow(j, e));
    lag_neighbourhoods(kNear155, t.near155Start.data(), t.near155Count.data());
    lag_neighbourhoods(kNear25, t.near25Start.data(), t.near25Count.data());
    return t;
  }();
  return tables;
}

}  // namespace

// Covers the lags within the given fraction of each lag, cut off at the ends of the range. With
// fraction 0.25, lag 40 (index 35) reaches 10 either way: start 25 and count 21, which are lags 30
// to 50.
void lag_neighbourhoods(float fraction, int32_t *start, int32_t *count) {
  for (int i = 0; i < kLagCount; ++i) {
    const int j = i + kMinLag;
    const int g = static_cast<int>(std::floor(fraction * static_cast<float>(j) + 0.5f));
    const int s = std::max(i - g, 0);
    const int e = std::min(i + g, kLagCount - 1);
    start[i] = s;
    count[i] = e - s + 1;
  }
}

// Once the struct exists it is attached to *out, so a later failure leaves a partial state for
// pitch_state_destroy. If the struct itself cannot be allocated, *out is not written.
uint16_t pitch_state_create(PitchState **out) {
  auto *st = static_cast<PitchState *>(engine_alloc(sizeof(PitchState)));
  if (st == nullptr) return 1;
  *out = st;
  if ((st->hpState = engine_alloc_array<float>(4)) == nullptr) return 1;
  if ((st->lpState = engine_alloc_array<float>(3)) == nullptr) return 1;
  if ((st->decimated = engine_alloc_array<float>(kDecimatedHistory)) == nullptr) return 1;
  if ((st->prevCorr = engine_alloc_array<float>(kLagCount)) == nullptr) return 1;
  // With no history, -1 everywhere lowers all the averaged scores equally, so the first frame's
  // forward choice rests on its new correlations alone.
  std::fill(st->prevCorr, st->prevCorr + kLagCount, -1.0f);
  if ((st->prevLsf = engine_alloc_array<float>(kLpcOrder)) == nullptr) return 1;
  float f = 0.0f;
  // Ten evenly spaced frequencies across 4000 Hz correspond to a flat spectrum, a neutral start
  // for the interpolation in whiten_frame.
  for (int i = 0; i < kLpcOrder; ++i) st->prevLsf[i] = (f += 363.6f);
  if ((st->whitenState = engine_alloc_array<float>(kLpcOrder)) == nullptr) return 1;
  // choose_lag indexes tables with both lags before it sets them, so they must start inside the
  // valid lag range.
  st->lag = 40;
  st->prevLag = 40;
  st->lagScore = -1.0f;
  st->prevLagScore = -1.0f;
  st->lowpass = LowpassCoefs;
  st->highpass = HighpassCoefs;

  // The same for every instance: built once, shared, never freed.
  const PitchTables &t = pitch_tables();
  st->lpcWindow = t.lpcWindow.data();
  st->lagWeights = t.lagWeights.data();
  st->near155Start = t.near155Start.data();
  st->near155Count = t.near155Count.data();
  st->near25Start = t.near25Start.data();
  st->near25Count = t.near25Count.data();

  if (vad_state_create(&st->vad) != 0) return 1;
  return 0;
}

uint16_t pitch_state_destroy(PitchState **p) {
  if (p == nullptr || *p == nullptr) return 0;
  PitchState *st = *p;
  vad_state_destroy(&st->vad);
  free_array(st->hpState);
  free_array(st->lpState);
  free_array(st->decimated);
  free_array(st->prevCorr);
  free_array(st->prevLsf);
  free_array(st->whitenState);
  engine_free(st);
  *p = nullptr;
  return 0;
}

// coefs holds b[0..order] and then a[1..order], with a[0] taken as 1, and state needs order
// floats. Orders 1 to 4 and 10 go to the vector kernels; the loop below handles the others.
// Callers filter in place and keep state between calls so that frames join without a break.
void iir_filter(const float *in, float *out, int count, const float *coefs, int order, float *state) {
  if (order == 10) {
    simd_kernels().iir10(in, out, count, coefs, state);
    return;
  }
  if (order >= 1 && order <= 4) {
    simd_kernels().iir_low_order(in, out, count, coefs, order, state);
    return;
  }
  const float *b = coefs;
  const float *a = coefs + order;  // a[1..order]
  for (int n = 0; n < count; ++n) {
    const float x = in[n];
    if (order == 0) {
      out[n] = b[0] * x;
      continue;
    }
    const float y = b[0] * x + state[0];
    // Each slot is built from the slot above it, so i must ascend: state[i] has to be read before
    // the next step replaces it.
    for (int i = 1; i < order; ++i) state[i - 1] = b[i] * x - a[i] * y + state[i];
    state[order - 1] = b[order] * x - a[order] * y;
    out[n] = y;
  }
}

// Applies A(z/gamma) / A(z/0.8), which flattens formants so that they are less easily mistaken for
// pitch. The coefficients come from a windowed copy, so in and out may be the same buffer. n
// bounds only that analysis; the filter loop covers 180 samples, and both buffers must hold that
// many.
void whiten_frame(const float *in, float *out, int n, PitchState *state) {
  std::array<float, kFrameSamples> w{};
  n = std::min(n, kFrameSamples);
  for (int i = 0; i < n; ++i) w[i] = in[i] * state->lpcWindow[i];
  std::array<float, kLpcOrder + 1> r{};
  autocorrelation(kLpcOrder + 1, w.data(), n, r.data());
  std::array<float, kLpcOrder + 1> a{};
  std::array<float, kLpcOrder> refl{};
  float err = 0.0f;
  levinson_durbin(r.data(), kLpcOrder, a.data(), refl.data(), &err);
  weight_powers(a.data(), a.data(), kLpcOrder, kWhitenGamma);
  std::array<float, kLpcOrder> lsf{};
  lpc_to_lsf(a.data(), kLpcOrder, 8000.0f, lsf.data());

  float gamma = kWhitenGamma;
  for (int i = 1; i < kLpcOrder; ++i)
    if (lsf[i] - lsf[i - 1] < 64.0f) gamma = kWhitenGammaNarrow;

  constexpr int kSub = 60;
  const float step = 0.33333334f;
  // The factors are 1/3, 2/3 and 1, so the last 60 samples use the new frequencies in full and the
  // filter changes gradually. Interpolating line spectral frequencies keeps their order, and with
  // it the filter's stability, which mixing coefficients directly would not guarantee.
  float phi = step;
  for (int q = 0; q < 3; ++q) {
    std::array<float, kLpcOrder> lsfq{};
    for (int i = 0; i < kLpcOrder; ++i) lsfq[i] = (lsf[i] - state->prevLsf[i]) * phi + state->prevLsf[i];
    std::array<float, kLpcOrder + 1> aq{};
    lsf_to_lpc(lsfq.data(), kLpcOrder, 0.000125f, aq.data());
    // Numerator b0..b10, then denominator d1..d10.
    std::array<float, 2 * kLpcOrder + 1> coefs{};
    std::array<float, kLpcOrder + 1> den{};
    weight_powers(aq.data(), coefs.data(), kLpcOrder, gamma);
    weight_powers(aq.data(), den.data(), kLpcOrder, kWhitenDenominator);
    // The denominator's leading 1 is dropped because iir_filter implies it.
    std::copy(den.begin() + 1, den.end(), coefs.begin() + kLpcOrder + 1);
    iir_filter(in + kSub * q, out + kSub * q, kSub, coefs.data(), kLpcOrder, state->whitenState);
    phi += step;
  }
  // Stored only after the loop, since all three sub-blocks interpolate from the previous frame's
  // values.
  std::copy(lsf.begin(), lsf.end(), state->prevLsf);
}

// On entry x holds 90 past samples and then 90 new ones. On return the front of x holds one
// weighted, normalized correlation per lag, and the new half is unchanged for refine_lag and the
// history update.
void lag_correlations(float *x, PitchState *state) {
  const float *y = x + 90;
  float g = kRampStart;
  for (int i = 0; i < 90; ++i) {
    x[i] = x[i] * g;
    g += kRampStep;
  }

  // All lags of a segment side by side: sums[k] belongs to lag kMaxLag - k.
  std::array<std::array<float, kLagCount>, kSegments> R{};
  for (int s = 0; s < kSegments; ++s) {
    std::array<double, kLagCount> sums{};
    const float *seg = y + kSegmentLength * s;
    simd_kernels().lagged_dots(seg, seg - kMaxLag, kSegmentLength, kLagCount, sums.data());
    for (int k = 0; k < kLagCount; ++k) R[s][kMaxLag - k - kMinLag] = static_cast<float>(sums[k]);
  }

  // E[i]: energy of y[60 - i .. 89 - i], slid one sample per step.
  std::array<float, kLaggedEnergies> E{};
  // Adding the sample that enters and subtracting the one that leaves saves a full sum per offset.
  // Rounding could push a near-silent sum below zero, hence the clamp.
  double acc = dot_product(y + 60, y + 60, kSegmentLength);
  E[0] = static_cast<float>(acc);
  for (int i = 1; i < kLaggedEnergies; ++i) {
    const double in = y[60 - i];
    const double outgoing = y[90 - i];
    acc = acc + in * in - outgoing * outgoing;
    if (acc < 0.0) acc = 0.0;
    E[i] = static_cast<float>(acc);
  }

  // These three windows are y[60..89], y[30..59] and y[0..29], so v is the energy of the whole new
  // frame.
  const float v = E[0] + E[30] + E[60];
  // An onset: the middle segment is much weaker than the last one.
  const int ref = E[30] < 0.5f * E[0] ? 2 : 1;

  std::array<float, kLagCount> num{};
  std::array<float, kLagCount> den{};
  for (int i = 0; i < kLagCount; ++i) {
    num[i] = R[ref][i];
    // A segment s at a given lag starts at y[30s - lag], which is energy entry 60 - 30s + lag. For
    // ref = 1 and lag 40 that is E[70], covering y[-10..19].
    den[i] = E[60 - 30 * ref + i + 5];
  }
  std::array<int, kLagCount> arg{};
  for (int s = 0; s < kSegments; ++s) {
    // The reference segment is already counted. At an onset segment 0 is left out as well, because
    // it precedes the rise.
    if (s == ref || (ref == 2 && s == 0)) continue;
    // The other segments contribute their best value within 15.5% of the reference lag, so a pitch
    // that glides during the frame still adds up.
    neighbourhood_maxima(R[s].data(), state->near155Start, state->near155Count, arg.data());
    for (int i = 0; i < kLagCount; ++i) {
      num[i] += R[s][arg[i]];
      den[i] += E[60 - 30 * s + arg[i] + 5];
    }
  }

  float M = den[0];
  for (float d : den) M = std::max(M, d);
  // Without this floor a very quiet stretch of past signal would make its lags' normalized
  // correlations look large.
  const float floorValue = 0.25f * M + 0.000001f;
  for (float &d : den)
    if (d < floorValue) d = floorValue;

  float *C = x;
  for (int i = 0; i < kLagCount; ++i) C[i] = normalized(num[i], v * den[i]);

  // At lags 6 to 20 one step is a large share of the period, so a true peak often falls between
  // two integers and would be scored too low. The test precedes the lag weights, so the threshold
  // applies to the unweighted correlation.
  for (int i = 1; i <= kPeakLastIndex; ++i) {
    if (C[i] > kPeakThreshold && C[i] > C[i - 1] && C[i] > C[i + 1]) {
      float peak = 0.0f;
      parabolic_peak(C[i - 1], C[i], C[i + 1], &peak);
      C[i] = peak;
    }
  }
  for (int i = 0; i < kLagCount; ++i) C[i] = C[i] * state->lagWeights[i];
}

// Picks between a forward candidate, led by the new correlations, and a backward one, led by the
// previous frame's, then moves the state on by one frame. corr must be the finished output of
// lag_correlations.
int choose_lag(const float *corr, PitchState *state) {
  // Forward candidate: the best of the new correlations around each lag,
  // averaged with the previous frame's correlation there.
  std::array<int, kLagCount> arg{};
  neighbourhood_maxima(corr, state->near25Start, state->near25Count, arg.data());
  std::array<float, kLagCount> S{};
  for (int i = 0; i < kLagCount; ++i) S[i] = 0.5f * (corr[arg[i]] + state->prevCorr[i]);
  int best = 0;
  float s1 = -1.0f;
  for (int i = 0; i < kLagCount; ++i) {
    if (S[i] > s1) {
      s1 = S[i];
      best = i;
    }
  }
  int L1 = best + kMinLag;
  bool shortReplaced = false;
  if (L1 <= kShortLagLimit) {
    const float t2 = S[2 * L1 - kMinLag];
    const float t3 = S[3 * L1 - kMinLag];
    // A short lag without support at its multiples is most likely a formant.
    if (0.5f * s1 > t2 || 0.5f * s1 > t3) {
      // Index k stands for lag 3 * L1 + 1, so the new search starts just above the third multiple:
      // for L1 = 8 it starts at lag 25. s1 is replaced by the score found there.
      const int k = 3 * L1 - 4;
      int m = 0;
      argmax_float(S.data() + k, kLagCount - k, &m, &s1);
      L1 = k + m + kMinLag;
      shortReplaced = true;
    }
  }

  // Backward candidate: the previous frame's correlation around the lag decided last time.
  const int i = state->lag - kMinLag;
  int m = 0;
  float val = 0.0f;
  argmax_float(state->prevCorr + state->near25Start[i], state->near25Count[i], &m, &val);
  const int L2 = state->near25Start[i] + m + kMinLag;
  float s2 = 0.5f * (val + state->lagScore);
  const int k = state->prevLag - kMinLag;
  // If the last two decided lags lie within 25% of each other, their scores may support the
  // candidate as well. The weights sum to 1, and the result can only raise s2.
  if (state->near25Start[k] <= i && i < state->near25Start[k] + state->near25Count[k]) {
    const float f = 0.25f * state->prevLagScore + 0.35f * state->lagScore + 0.4f * val;
    if (f > s2) s2 = f;
  }
  if (shortReplaced && L2 <= kShortLagLimit && s2 < 0.5f) s2 = -1.0f;

  // The thresholds lean towards the shorter lag. With s1 = 0.60, a longer backward lag needs s2 of
  // about 0.612, while an equal or shorter one needs only 0.558.
  const bool takeBackward = (L2 > L1 && 0.98f * s2 >= s1) || (L2 <= L1 && s2 >= 0.93f * s1);
  const int L = takeBackward ? L2 : L1;

  // The order matters: the old lag and score move to the prev fields first, and lagScore must read
  // prevCorr before the new correlations replace it.
  state->prevLag = state->lag;
  state->lag = L;
  state->prevLagScore = state->lagScore;
  state->lagScore = state->prevCorr[L - kMinLag];
  std::copy(corr, corr + kLagCount, state->prevCorr);
  return L;
}

// Searches again around L with a longer window centred on entry 90 of the stored samples. For L =
// 40 it covers lags 36 to 44 with N = 132; for L = 12 only 11 to 13. It has to run before
// pitch_estimate shifts the history.
float refine_lag(const PitchState *state, const float *newDecimated, int L, float *corr) {
  const int d = std::min(4, static_cast<int>(std::floor(0.1f * static_cast<float>(L) + 0.5f)));
  const int lo = std::max(L - d, kMinLag);
  const int hi = std::min(L + d, kMaxLag);
  const int N = std::clamp(3 * hi, 65, kFrameSamples);
  const int c = N / 2;

  std::array<float, kFrameSamples> b{};
  for (int k = 0; k < N; ++k) {
    const int h = 90 - c + k;
    b[k] = h < kDecimatedHistory ? state->decimated[h] : newDecimated[h - kDecimatedHistory];
  }
  raised_cosine_window(b.data(), N, 0.75f, 0.25f);

  std::array<float, 2 * 4 + 1> R{};
  int Lb = lo;
  float bestR = -3.4028235e38f;
  std::array<double, 2 * 4 + 1> sums{};
  lagged_autocorrelation(b.data(), N, lo, hi - lo + 1, sums.data());
  for (int k = lo; k <= hi; ++k) {
    R[k - lo] = static_cast<float>(sums[k - lo]);
    if (R[k - lo] > bestR) {
      bestR = R[k - lo];
      Lb = k;
    }
  }

  float lf = static_cast<float>(Lb);
  float value = R[Lb - lo];
  // A maximum at either end of the range lacks a neighbour to fit through, so it stays an integer
  // lag.
  if (lo < Lb && Lb < hi) {
    float peak = 0.0f;
    const float t = parabolic_peak(R[Lb - 1 - lo], R[Lb - lo], R[Lb + 1 - lo], &peak);
    lf = static_cast<float>(Lb) + t;
    value = peak;
  }
  // The two energies cover exactly the overlapping parts at lag Lb, so the quotient compares like
  // with like. The lag weight stays in the result, and pitch_estimate divides it out again for the
  // detector.
  const float e0 = static_cast<float>(dot_product(b.data(), b.data(), N - Lb));
  const float e1 = static_cast<float>(dot_product(b.data() + Lb, b.data() + Lb, N - Lb));
  *corr = normalized(value * state->lagWeights[Lb - kMinLag], e0 * e1);
  return lf;
}

// Fits b + e*t + d*t^2 through three equally spaced points and returns the vertex offset from the
// middle one. For 0.4, 0.8 and 0.6, t is about 0.167 and the peak about 0.808. Points on a
// straight line have no vertex, so t is 0 and the peak is b.
float parabolic_peak(float a, float b, float c, float *peak) {
  const float d = (a + c) / 2.0f - b;
  const float e = (c - a) / 2.0f;
  const float t = d != 0.0f ? -e / (2.0f * d) : 0.0f;
  *peak = b + t * (e + d * t);
  return t;
}

void raised_cosine_window(float *x, int N, float A, float B) {
  if (N < 2) return;
  const float c1 = static_cast<float>(cr::cos_f(static_cast<double>(6.2831855f / static_cast<float>(N - 1))));
  const float twoC = 2.0f * c1;
  float prev = c1;  // cos(-step), so the recurrence yields cos(step) next
  float cur = 1.0f;
  for (int i = 0; i < N / 2; ++i) {
    const float w = A - B * cur;
    x[i] = x[i] * w;
    x[N - 1 - i] = x[N - 1 - i] * w;
    // Uses cos((i+1)s) = 2 cos(s) cos(is) - cos((i-1)s), so only one cosine is computed.
    const float nxt = twoC * cur - prev;
    prev = cur;
    cur = nxt;
  }
  if (N % 2 == 1) x[N / 2] = x[N / 2] * (A + B);
}

// The strict comparison keeps the first of several equal maxima. An empty range gives index 0 and
// value 0 without reading any element.
void argmax_float(const float *values, int count, int *index, float *value) {
  int best = 0;
  float bestValue = count > 0 ? values[0] : 0.0f;
  for (int i = 1; i < count; ++i) {
    if (values[i] > bestValue) {
      bestValue = values[i];
      best = i;
    }
  }
  *index = best;
  *value = bestValue;
}

// x is both input and scratch: it must hold 180 samples, since n is overwritten, and its contents
// are destroyed. The result is in full-rate samples, twice the refined half-rate lag, so a lag of
// 40.5 returns 81.
float pitch_estimate(float *x, int n, PitchState *state, float *delay, int16_t *speechActive, int16_t *voicingAllowed) {
  n = kFrameSamples;
  for (int i = 0; i < n; ++i) x[i] = x[i] + kInputOffset;
  iir_filter(x, x, n, state->highpass, 4, state->hpState);
  // Measured before whitening, which would change the level; the detector needs the energy of the
  // high-passed signal.
  const float e = static_cast<float>(dot_product(x, x, n) / 180.0);
  whiten_frame(x, x, n, state);
  iir_filter(x, x, n, state->lowpass, 3, state->lpState);
  // Runs downwards because source and target share the buffer: going up, m = 0 would overwrite
  // x[90], which m = 45 still has to read. The low-pass above must come first to limit aliasing.
  for (int m = 89; m >= 0; --m) x[90 + m] = x[2 * m];
  // The past samples go into the front half only now, since the decimation was still reading from
  // it.
  std::copy(state->decimated + 45, state->decimated + kDecimatedHistory, x);

  lag_correlations(x, state);
  const int L = choose_lag(x, state);
  float r = 0.0f;
  float lf = refine_lag(state, x + 90, L, &r);
  if (r > state->lagScore) state->lagScore = r;
  // Almost no correlation at the refined lag means the choice cannot be relied on, so the previous
  // lag is restored and the score of -1 keeps this frame from supporting the next decision.
  if (r <= kFailedRefinement) {
    state->lagScore = -1.0f;
    state->lag = state->prevLag;
    lf = static_cast<float>(state->prevLag);
  }

  // Drops the oldest 90 samples, moves the remainder to the front and appends the new frame from
  // entry 45. Both correlation steps need the unshifted history, so this comes after them.
  std::copy(state->decimated + 90, state->decimated + kDecimatedHistory, state->decimated);
  std::copy(x + 90, x + 180, state->decimated + 45);
  *delay = kPitchAnalysisDelay;

  const int rounded = static_cast<int>(std::floor(lf + 0.5f));
  // Divides out the weight that refine_lag applied, so the detector sees a periodicity measure
  // that does not depend on the lag.
  const float ratio = r / state->lagWeights[std::clamp(rounded, kMinLag, kMaxLag) - kMinLag];
  vad_update(state->vad, e, ratio, speechActive, voicingAllowed);
  return 2.0f * lf;
}

}  // namespace qkd
