/*
 * Runs the encoder's per-frame analysis and owns the state it needs. analyze_frame sends the new
 * samples through the DC filter into the ring, estimates a coarse pitch from them, and lets that
 * pitch pick the window for an older segment read back from the ring. LPC, spectrum, pitch
 * refinement and voicing all work on that segment, and their results are in params before the hook
 * fires. Filter memory, ring position and previous voicing carry over between calls, so each frame
 * must be passed once and in order.
 */
#include "analysis/encoder_state.h"

#include <array>
#include <cmath>

#include "analysis/lpc_analysis.h"
#include "analysis/pitch.h"
#include "analysis/voicing.h"
#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/real_fft.h"
#include "dsp/window.h"
#include "quant/frame_params.h"

namespace qkd {

namespace {

constexpr float kDcPole = 0.99f;
constexpr float kDcFlush = 0.00001f;
constexpr float kBandwidthFactor = 0.994f;
constexpr int kMaxWindow = 261;

// In C++ the result of % takes the sign of the dividend, so a negative position needs one more
// turn: -10 becomes 391.
int ring_index(int i) {
  int r = i % kHistoryLength;
  return r < 0 ? r + kHistoryLength : r;
}

// First halves of the three analysis windows, the same for every instance:
// built once, shared, never freed.
struct AnalysisWindows {
  std::array<float, (221 + 1) / 2> w221;
  std::array<float, (241 + 1) / 2> w241;
  std::array<float, (261 + 1) / 2> w261;
};

void make_window(float *w, int N) {
  kaiser_half_window(w, N, kKaiserBeta);
  normalize_window_power(w, N);
}

const AnalysisWindows &analysis_windows() {
  static const AnalysisWindows windows = [] {
    AnalysisWindows w{};
    make_window(w.w221.data(), 221);
    make_window(w.w241.data(), 241);
    make_window(w.w261.data(), 261);
    return w;
  }();
  return windows;
}

// Any N other than 221 or 241 gets the 261-point window, so N has to come from
// choose_window_length for table and length to agree.
const float *window_for(const EncoderState *state, int N) {
  if (N == 221) return state->window221;
  if (N == 241) return state->window241;
  return state->window261;
}

}  // namespace

// *out is set before the first check so that a caller can hand a half-built state to
// encoder_state_destroy. That function reads every owned pointer, which relies on engine_alloc
// returning zeroed memory; the ring position and filter memory start from those zeros too.
uint16_t encoder_state_create(EncoderState **out, Registry *registry) {
  auto *state = static_cast<EncoderState *>(engine_alloc(sizeof(EncoderState)));
  *out = state;
  if (state == nullptr) return 1;

  state->history = static_cast<SampleHistory *>(engine_alloc(sizeof(SampleHistory)));
  if (state->history == nullptr) return 1;
  state->history->size = kHistoryLength;
  state->history->data = engine_alloc_array<float>(kHistoryLength);
  if (state->history->data == nullptr) return 1;

  state->dcFilter = static_cast<DcFilter *>(engine_alloc(sizeof(DcFilter)));
  if (state->dcFilter == nullptr) return 1;
  state->dcFilter->coef = kDcPole;

  if (voicing_state_create(&state->voicing) != 0) return 1;
  if (pitch_state_create(&state->pitchState) != 0) return 1;

  state->specRe = engine_alloc_array<float>(kSpectrumBins);
  if (state->specRe == nullptr) return 1;
  state->specIm = engine_alloc_array<float>(kSpectrumBins);
  if (state->specIm == nullptr) return 1;

  const AnalysisWindows &windows = analysis_windows();
  state->window221 = windows.w221.data();
  state->window241 = windows.w241.data();
  state->window261 = windows.w261.data();

  if (frame_params_create(&state->params, registry) != 0) return 1;

  state->autocorr = engine_alloc_array<float>(kLpcOrder + 1);
  if (state->autocorr == nullptr) return 1;

  state->registry = registry;
  state->postEncodeHook = hook_create(registry, kHookPostEncode);
  if (state->postEncodeHook == nullptr) return 1;
  state->postCalcResAmpsHook = hook_create(registry, kHookPostCalcResAmps);
  if (state->postCalcResAmpsHook == nullptr) return 1;

  value_publish_constant(registry, kSampleRate, kValueRate);
  value_publish_constant(registry, kHarmonics, kValueMaxHarmonics);
  value_publish_constant(registry, kFrameSamples, kValueFrameLength);
  // The registry receives the address of entry 0, so autocorr must already be allocated here and
  // must not move later; frame_lpc rewrites it in place.
  value_publish_single(registry, &state->autocorr[0], REG_ELEM_FLOAT32, kValueEnergy);
  return 0;
}

// The window pointers are left alone because they point into the static tables shared by all
// instances.
uint16_t encoder_state_destroy(EncoderState **p) {
  if (p == nullptr || *p == nullptr) return 0;
  EncoderState *state = *p;
  if (state->history != nullptr) {
    engine_free(state->history->data);
    engine_free(state->history);
    state->history = nullptr;
  }
  engine_free(state->dcFilter);
  state->dcFilter = nullptr;
  voicing_state_destroy(&state->voicing);
  pitch_state_destroy(&state->pitchState);
  frame_params_destroy(&state->params);
  for (float **block : {&state->specRe, &state->specIm, &state->autocorr}) {
    engine_free(*block);
    *block = nullptr;
  }
  engine_free(state);
  *p = nullptr;
  return 0;
}

// Computes y[n] = x[n] - x[n-1] + coef * y[n-1], which removes a constant offset: from a zero
// state, a steady input of 100 gives 100, 99, 98.01 and so on towards 0.
void dc_filter_run(const int16_t *in, float *out, int n, DcFilter *filter) {
  // Flush a decayed state so it never drifts into denormals.
  if (std::fabs(filter->prevOut) < kDcFlush) filter->prevOut = 0.0f;
  float prevIn = filter->prevIn;
  float prevOut = filter->prevOut;
  for (int i = 0; i < n; ++i) {
    const float x = static_cast<float>(in[i]);
    const float y = (x - prevIn) + filter->coef * prevOut;
    out[i] = y;
    prevIn = x;
    prevOut = y;
  }
  filter->prevIn = prevIn;
  filter->prevOut = prevOut;
}

// Writes n samples from pos + offset, wrapping at the end, and then advances pos by n whatever the
// offset. With pos 360 and 180 samples, slots 360..400 and 0..138 are filled and pos becomes 139.
void history_push(SampleHistory *history, int offset, int n, const float *samples) {
  int at = ring_index(history->pos + offset);
  for (int i = 0; i < n; ++i) {
    history->data[at] = samples[i];
    if (++at == kHistoryLength) at = 0;
  }
  history->pos = ring_index(history->pos + n);
}

// For odd n the middle output is the sample delay places before the newest. With n = 261 and delay
// 270 the read starts at pos - 401, the oldest sample held, so neither value can grow without a
// longer ring.
void history_read_centred(const SampleHistory *history, int delay, int n, float *out) {
  int at = ring_index(history->pos - delay - (n + 1) / 2);
  for (int i = 0; i < n; ++i) {
    out[i] = history->data[at];
    if (++at == kHistoryLength) at = 0;
  }
}

// Longer periods get longer windows. The comparisons are strict, so exactly 60 selects 241 and
// exactly 43 selects 221.
int16_t choose_window_length(float pitch) {
  if (pitch > 60.0f) return 261;
  if (pitch > 43.0f) return 241;
  return 221;
}

uint16_t analyze_frame(const int16_t *pcm, EncoderState *state) {
  // Holds the filtered frame first and the windowed segment later, so it must fit the larger of
  // the two.
  std::array<float, kMaxWindow> s{};
  std::array<float, 514> transform{};
  std::array<float, kSpectrumBins> Pw{};
  std::array<float, kHarmonics> ratios{};
  FrameParams *params = state->params;
  PitchState *pitch = state->pitchState;

  dc_filter_run(pcm, s.data(), kFrameSamples, state->dcFilter);
  // The push has to precede pitch_estimate, which overwrites s with its own filtered and decimated
  // data.
  history_push(state->history, 0, kFrameSamples, s.data());

  float delay = 0.0f;
  int16_t voicingAllowed = 0;
  const float P0 = pitch_estimate(s.data(), kFrameSamples, pitch, &delay, &params->speechActive, &voicingAllowed);

  const int N = choose_window_length(P0);
  state->windowLength = static_cast<int16_t>(N);
  history_read_centred(state->history, kAnalysisDelay, N, s.data());
  apply_half_window(s.data(), window_for(state, N), s.data(), N);

  frame_lpc(s.data(), N, params->lpcPoly, &params->resEnergy, kBandwidthFactor, state->autocorr);
  analysis_spectrum(s.data(), N, transform.data(), state->specRe, state->specIm, Pw.data());

  float P = P0;
  refine_pitch_spectral(&P, state->specRe, state->specIm, Pw.data(), N, ratios.data());

  float pv = 0.0f;
  band_voicing(P, state->voicing, &pv, Pw.data(), ratios.data(), N, params->speechActive);
  // Uses the voicing stored by the previous frame, so prevPv may only be replaced after this call.
  pv = combine_voicing(pv, state->prevPv, static_cast<float>(pitch->lag), pitch->lagScore, pitch->lagWeights);
  if (voicingAllowed != 1) pv = 0.0f;
  state->prevPv = pv;
  // The comparison is exact because the gate above stores a literal zero; a frame without voicing
  // gets the fixed pitch instead of the refined one.
  if (pv == 0.0f) P = kUnvoicedPitch;

  params->pitch = P;
  params->pv = pv;
  state->prevPitch = P;
  // lpcPoly starts with 1 and holds the prediction-error filter, so negating entries 1 to 10 gives
  // the predictor's own coefficients.
  for (int k = 0; k < kLpcOrder; ++k) params->lpc[k] = -params->lpcPoly[k + 1];

  hook_fire(state->postEncodeHook);
  return 0;
}

}  // namespace qkd
