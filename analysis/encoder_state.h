// The encoder's per-instance analysis state and the per-frame analysis that
// turns 180 PCM samples into unquantized frame parameters.
//
// The analysis runs one frame behind its input: the window is centred 270
// samples before the newest sample, on the middle of the previous frame.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

struct FrameParams;
struct PitchState;
struct Registry;
struct Node;
struct VoicingState;

constexpr int kHistoryLength = 401;
constexpr int kAnalysisDelay = 270;
constexpr float kKaiserBeta = 6.0f;
constexpr float kUnvoicedPitch = 125.0f;

// Ring of the most recent DC-filtered input samples.
struct SampleHistory {
  int32_t size;  // always 401
  int32_t pos;   // where the next sample goes; the newest is at pos - 1
  float *data;
};

struct DcFilter {
  float prevIn;
  float prevOut;
  float coef;  // 0.99
};

struct EncoderState {
  SampleHistory *history;
  DcFilter *dcFilter;
  VoicingState *voicing;
  PitchState *pitchState;
  FrameParams *params;
  float *specRe;  // bins 0..255 of the 512-point spectrum of the current segment
  float *specIm;
  const float *window221;  // first halves of the analysis windows, centre value last (shared)
  const float *window241;
  const float *window261;
  int16_t windowLength;  // 221, 241 or 261
  float *autocorr;       // 11 lags divided by N; entry 0 is published as "energy"
  float prevPitch;       // pitch stored by the last analysis; the residual analysis may double it
  float prevPv;          // final voicing of the last analysis
  Registry *registry;
  Node *postEncodeHook;
  Node *postCalcResAmpsHook;
};

// 0 on success, 1 when memory runs out; what was built stays attached to
// *out for encoder_state_destroy.
uint16_t encoder_state_create(EncoderState **out, Registry *registry);
// Frees what exists, releases the shared transform tables and nulls *p. Returns 0.
uint16_t encoder_state_destroy(EncoderState **p);

// One frame of analysis; always returns 0.
uint16_t analyze_frame(const int16_t *pcm, EncoderState *state);

// Helpers, exposed for tests.
void dc_filter_run(const int16_t *in, float *out, int n, DcFilter *filter);
void history_push(SampleHistory *history, int offset, int n, const float *samples);
void history_read_centred(const SampleHistory *history, int delay, int n, float *out);
int16_t choose_window_length(float pitch);

}  // namespace qkd
