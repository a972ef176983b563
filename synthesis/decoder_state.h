// The decoder instance's state and its per-call synthesis driver: sub-frame
// interpolation under time warp, LSF smoothing over long unvoiced stretches,
// the formant post-filter, excitation, LPC filter and re-blocking to 180 samples.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"
#include "core/plain_record.h"
#include "quant/frame_params.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/enhance.h"
#include "synthesis/excitation.h"
#include "synthesis/synth_filter.h"

namespace qkd {

struct Registry;
struct Node;

// The formant post-filter's gains for the last LSFs, voicing, pitch and count.
struct PostfilterGains {
  float lsf[10];
  float pv;
  float pitch;
  int count;
  float gains[90];
  bool kept;
};

// Post-filter gains and filter coefficients kept by a caller that decodes many
// trial frames from copies of one state (each copy brings only its own last
// few): bit-for-bit equal inputs give the same results, so a hit saves time
// and changes nothing else. Empty after synthesis_cache_clear.
struct SynthesisCache {
  static constexpr int kGainSlots = 16;
  PostfilterGains gains[kGainSlots];
  int nextGains;
  CoefficientCache filter;
};
inline void synthesis_cache_clear(SynthesisCache *c) { *c = SynthesisCache{}; }

// Parameters of the sub-frame being synthesized, and of the one before it.
struct SubframeState {
  float pitch;
  float pv;
  float amplitudes[kHarmonics];  // entry j belongs to harmonic j + 1 of pitch
  float lsf[kLpcOrder];          // Hz
  float prevPitch;               // 50.0 at the start
  float prevPv;
  float prevAmplitudes[kHarmonics];
  int16_t subframesLeft;         // sub-frames of the current input frame not yet synthesized
  int16_t subframeCount;         // sub-frames per input frame, fixed when the input frame starts
  int16_t length;                // samples per sub-frame, 90 .. 180
  int16_t segments;              // synthesis segments per sub-frame
  float lsfSmoothed[kLpcOrder];  // running average of the LSF smoothing
  int32_t smoothCount;           // 10 while voiced; counts down over an unvoiced stretch
  PostfilterGains postfilter;
};

// The previous input frame: where the interpolation starts from.
struct LastFrameParams {
  float pitch;  // 100.0 at the start
  float pv;
  float amplitudes[kHarmonics];
  float lsf[kLpcOrder];  // 300 + 400 i at the start
};

// Everything a decoder carries from one call to the next, held by value in one
// block: copying a decoder is one assignment. A field added here is copied
// with the rest; one that pointed elsewhere would be shared with the source
// (or, into the record, left pointing at it), so the record holds no pointer.
struct DecoderState {
  ComfortNoiseState comfortNoise;
  SynthFilterState synthFilter;
  OutputBuffer outputBuffer;
  SubframeState subframe;
  LastFrameParams lastFrame;
  FrameParams params;
  WaveformState waveform;
  float warp;            // requested time warp, 0.2 .. 5.0
  int16_t skipCount;     // input frames still to be dropped
  float effectiveWarp;   // stretch factor of the frame being synthesized
  uint8_t outputFlag;    // 1 when the last decode call delivered 180 samples ("write flag")
  uint8_t newFrameFlag;  // 1 when the next decode call must consume a new frame's bits
  // The enhanced mode's settings; used only when enhanced is 1.
  DecoderEnhancement enhance;
  uint8_t enhanced;
};

static_assert(PlainRecord<DecoderState>, "a decoder must copy with one assignment");

// Where observers attach to the decode call ("pre decode", "post decode").
struct DecoderHooks {
  Node *preDecode;
  Node *postDecode;
};

// The state a new decoder starts from.
void decoder_state_init(DecoderState *d);
// Allocates and initializes the state, creates the hooks (when hooks is given)
// and publishes the decoder's values in the registry (when given). 0 on
// success, 1 when memory runs out (what was built stays attached to *out).
int decoder_state_create(DecoderState **out, Registry *registry, DecoderHooks *hooks);
// Frees the state (a missing one too), nulls *p; returns 0. The hooks belong to the registry.
int decoder_state_destroy(DecoderState **p);
// The controls a new decoder starts with: warp 1, nothing to skip, a new frame wanted.
void decoder_state_start(DecoderState *d);

// One sub-frame (the caller fires the hooks around it); writes 180 samples to
// pcm and sets outputFlag = 1 when an output block completes, else
// outputFlag = 0 and pcm is untouched. Returns 0. cache (optional) is
// searched and filled where the state's own results do not match.
int decoder_synthesize(int16_t *pcm, DecoderState *d, SynthesisCache *cache = nullptr);

void subframe_interpolate(const FrameParams *fp, SubframeState *s, LastFrameParams *last, float effectiveWarp,
                          uint8_t *newFrameFlag);
void lsf_interpolate(const float cur[10], const float prev[10], float w, float out[10]);
void lsf_smooth_unvoiced(float lsf[10], float smoothed[10], int32_t *count, float pv);
// a: A(z), a[0] = 1. Attenuates the harmonics that fall into envelope valleys.
void formant_postfilter(const float a[11], float pv, float pitch, int count, float amplitudes[90]);
// The same as gains: amplitude j is multiplied by gains[j] (1 where it is left alone).
void formant_gains(const float a[11], float pv, float pitch, int count, float gains[90]);
void subframe_finish(SubframeState *s);

}  // namespace qkd
