// The enhanced decoding's settings and per-instance state. A decoder state
// without one (the reference mode, the perceptual search's copy) synthesizes
// exactly the reference samples; with one, the changes below apply, chosen on
// held-out speech for frames of either encoder mode.
#pragma once

#include <cstdint>

namespace qkd {

struct FrameParams;
struct SubframeState;

struct EnhanceSettings {
  // The reference replaces the LSFs by a running average after ten unvoiced
  // sub-frames, which blurs long fricatives and pauses; false leaves them as decoded.
  bool smoothUnvoicedLsf;
  // LSFs averaged over sub-frames with weight voicingSmoothing x (1 - voicing)
  // on the past: steadier envelopes in noise-like stretches, none in vowels.
  float voicingSmoothing;
  // Harmonic amplitudes glide across an onset or offset instead of switching
  // at mid sub-frame (the voicing and the pitch still switch).
  bool glideAcrossVoicing;
  // Quadratic phase dispersion of the voiced harmonics: cycles at 4 kHz.
  float dispersionCycles;
  // Output tilt y[n] = x[n] + c x[n-1], c = tiltUnvoiced + (tiltVoiced - tiltUnvoiced) pv.
  float tiltVoiced;
  float tiltUnvoiced;
  // The formant post-filter's exponent, times this (1: the reference's).
  float postfilterStrength;
  float postfilterUnvoiced;  // the same for sub-frames of voicing up to 0.25
  // The noise band's energy against what the harmonics would have had there (reference 0.5).
  float noiseShare;
  float noiseShareUnvoiced;  // the same for segments with no voiced harmonic
};

struct DecoderEnhancement {
  EnhanceSettings settings;
  float tiltLast;  // the last sample before the tilt, carried over sub-frames
  float lsf[10];   // the voicing-tied average of the LSFs
  bool lsfStarted;
};

// The settings the enhanced mode uses.
EnhanceSettings enhance_default_settings();

// 0 on success, 1 when memory runs out (*out null).
int decoder_enhancement_create(DecoderEnhancement **out, const EnhanceSettings &settings);
void decoder_enhancement_destroy(DecoderEnhancement **p);

// The last stage of a sub-frame: its n synthesized samples (within +-32000,
// left so), with the frame's decoded parameters and the sub-frame's own at
// hand. Later stages on the decoded speech belong here too.
void enhance_postprocess(DecoderEnhancement *e, const FrameParams *fp, const SubframeState *s, float *samples, int n);

// The voicing-tied LSF average, applied to lsf in place.
void enhance_smooth_lsf(DecoderEnhancement *e, float lsf[10], float pv);

// Phase index (256 per cycle) that the dispersion adds to bin `bin` (1-based)
// of a table period of T samples.
std::uint8_t dispersion_phase(float cycles, int bin, float T);

}  // namespace qkd
