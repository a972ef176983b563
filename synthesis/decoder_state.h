// The decoder instance's state and its per-call synthesis driver: sub-frame
// interpolation under time warp, LSF smoothing over long unvoiced stretches,
// the formant post-filter, excitation, LPC filter and re-blocking to 180 samples.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

struct ComfortNoiseState;
struct DecoderEnhancement;
struct SynthFilterState;
struct OutputBuffer;
struct WaveformState;
struct FrameParams;
struct Registry;
struct Node;

// Parameters of the sub-frame being synthesized, and of the one before it.
struct SubframeState {
  float pitch;
  float pv;
  float *amplitudes;  // 90; entry j belongs to harmonic j + 1 of pitch
  float *lsf;         // 10, Hz
  float prevPitch;    // 50.0 at creation
  float prevPv;
  float *prevAmplitudes;  // 90
  int16_t subframesLeft;  // sub-frames of the current input frame not yet synthesized
  int16_t subframeCount;  // sub-frames per input frame, fixed when the input frame starts
  int16_t length;         // samples per sub-frame, 90 .. 180
  int16_t segments;       // synthesis segments per sub-frame
  float *lsfSmoothed;     // 10: running average of the LSF smoothing
  int32_t smoothCount;    // 10 while voiced; counts down over an unvoiced stretch
};

// The previous input frame: where the interpolation starts from.
struct LastFrameParams {
  float pitch;  // 100.0 at creation
  float pv;
  float *amplitudes;  // 90
  float *lsf;         // 10; 300 + 400 i at creation
};

struct DecoderState {
  ComfortNoiseState *comfortNoise;
  SynthFilterState *synthFilter;
  OutputBuffer *outputBuffer;
  SubframeState *subframe;
  LastFrameParams *lastFrame;
  FrameParams *params;
  WaveformState *waveform;
  float warp;            // requested time warp, 0.2 .. 5.0
  int16_t skipCount;     // input frames still to be dropped
  int16_t reserved;      // set to 1 at creation, never read
  float effectiveWarp;   // stretch factor of the frame being synthesized
  uint8_t outputFlag;    // 1 when the last decode call delivered 180 samples ("write flag")
  uint8_t newFrameFlag;  // 1 when the next decode call must consume a new frame's bits
  Registry *registry;
  Node *preDecodeHook;
  Node *postDecodeHook;
  DecoderEnhancement *enhance;  // the enhanced mode's; null in the reference mode
};

// 0 on success, 1 when memory runs out; what was built stays attached to *out.
int subframe_state_create(SubframeState **out);
void subframe_state_destroy(SubframeState **p);
int last_frame_create(LastFrameParams **out);
void last_frame_destroy(LastFrameParams **p);

// Builds every sub-object but the comfort-noise state, which the engine adds.
int decoder_state_create(DecoderState **out, Registry *registry);
// Frees what exists (the comfort-noise state excepted, the enhancement
// included), nulls *p; returns 0.
int decoder_state_destroy(DecoderState **p);
// The controls a new decoder starts with: warp 1, nothing to skip, a new frame wanted.
void decoder_state_start(DecoderState *d);

// One sub-frame; writes 180 samples to pcm and sets outputFlag = 1 when an
// output block completes, else outputFlag = 0 and pcm is untouched. Returns 0.
int decoder_synthesize(int16_t *pcm, DecoderState *d);

void subframe_interpolate(const FrameParams *fp, SubframeState *s, LastFrameParams *last, float effectiveWarp,
                          uint8_t *newFrameFlag);
void lsf_interpolate(const float cur[10], const float prev[10], float w, float out[10]);
void lsf_smooth_unvoiced(float lsf[10], float smoothed[10], int32_t *count, float pv);
// a: A(z), a[0] = 1. Attenuates the harmonics that fall into envelope valleys.
// strength scales the attenuation's exponent (1: the reference).
void formant_postfilter(const float a[11], float pv, float pitch, int count, float amplitudes[90],
                        double strength = 1.0);
void subframe_finish(SubframeState *s);

}  // namespace qkd
