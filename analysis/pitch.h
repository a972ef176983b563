// Pitch tracker: coarse lag from normalized correlations of a whitened,
// low-passed signal decimated to 4000 Hz, tracked across frames, then refined
// to a fractional lag. It decides the lag of the previous frame, using the
// newest frame as look-ahead.
//
// Lags are in samples at 4000 Hz, 5..90; arrays over lags have 86 entries,
// entry i for lag i + 5.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

struct VadState;

constexpr int kMinLag = 5;
constexpr int kMaxLag = 90;
constexpr int kLagCount = 86;
constexpr int kDecimatedHistory = 135;
constexpr float kPitchAnalysisDelay = 270.0f;

// Fourth-order high-pass: b0..b4, a1..a4.
extern const float HighpassCoefs[9];
// Third-order low-pass ahead of the decimation: b0..b3, a1..a3.
extern const float LowpassCoefs[7];

struct PitchState {
  float *hpState;      // 4
  float *lpState;      // 3
  float *decimated;    // 135: 45 samples of frame n-2, then the 90 of frame n-1
  float *prevCorr;     // 86: weighted normalized correlation of the previous frame
  float *prevLsf;      // 10: LSFs (Hz) of the previous whitening filter
  float *whitenState;  // 10
  int32_t lag;         // lag decided for the frame just analysed
  int32_t prevLag;     // lag decided one frame earlier
  float lagScore;
  float prevLagScore;
  const float *lowpass;   // LowpassCoefs
  const float *highpass;  // HighpassCoefs
  // Shared by every instance (built once, never freed):
  const float *lpcWindow;      // 180: window of the whitening analysis
  const float *lagWeights;     // 86: penalty on long lags
  const int32_t *near25Start;  // 86 each: neighbourhoods of +-25 % around each lag
  const int32_t *near25Count;
  const int32_t *near155Start;  // 86 each: neighbourhoods of +-15.5 %
  const int32_t *near155Count;
  VadState *vad;
};

// 0 on success, 1 when memory runs out; what was built stays attached to
// *out for pitch_state_destroy.
uint16_t pitch_state_create(PitchState **out);
// Frees what exists (the detector included) and nulls *p. Returns 0.
uint16_t pitch_state_destroy(PitchState **p);

// One frame (n = 180 DC-filtered samples, overwritten). Returns the coarse
// pitch period in samples at 8000 Hz (10..180); stores 270 in *delay and the
// detector's flags in *speechActive and *voicingAllowed.
float pitch_estimate(float *frame, int n, PitchState *state, float *delay, int16_t *speechActive,
                     int16_t *voicingAllowed);

// Transposed direct form II of order p: coefs = b0..bp, a1..ap; state of p
// floats; in may equal out.
void iir_filter(const float *in, float *out, int count, const float *coefs, int order, float *state);

// LPC weighting filter A(z/g)/A(z/0.8) from the frame's own analysis, with
// LSFs interpolated over three 60-sample subframes. n must be 180.
void whiten_frame(const float *in, float *out, int n, PitchState *state);

// x: 90 older then 90 new decimated samples. Leaves the weighted normalized
// correlation of each lag in x[0..85]; x[90..179] is unchanged.
void lag_correlations(float *x, PitchState *state);

// Tracks the lag across frames from the new correlations corr[0..85];
// updates lag, prevLag, the scores and prevCorr. Returns the chosen lag.
int choose_lag(const float *corr, PitchState *state);

// Fractional lag around L from a raised-cosine windowed correlation centred
// on the middle of frame n-1; *corr gets the weighted normalized correlation.
float refine_lag(const PitchState *state, const float *newDecimated, int L, float *corr);

// Vertex of the parabola through (-1, a), (0, b), (1, c): returns its offset
// and stores its height in *peak.
float parabolic_peak(float a, float b, float c, float *peak);

// Multiplies x[0..N-1] by A - B cos(2 pi i / (N - 1)).
void raised_cosine_window(float *x, int N, float A, float B);

// First index of the largest value and that value.
void argmax_float(const float *values, int count, int *index, float *value);

// The neighbourhood tables: start/count of +-fraction around each lag.
void lag_neighbourhoods(float fraction, int32_t *start, int32_t *count);

}  // namespace qkd
