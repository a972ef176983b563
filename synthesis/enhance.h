// The enhanced decoding's settings and per-instance state. A decoder state
// without one (the reference mode, the perceptual search's copy) synthesizes
// exactly the reference samples; with one it plays the same frames with the
// changes below, chosen on the corpus's training split for frames of either
// encoder mode. The reference also replaces the LSFs of a long unvoiced
// stretch by their running average; the enhanced mode leaves them as decoded.
#pragma once

namespace qkd {

struct PostfilterState;

struct EnhanceSettings {
  // The formant post-filter's exponent, times this (the reference: 1): at full
  // strength it deepens the envelope's valleys further than the input has them.
  float postfilterStrength;
  // The noise band's energy against what the harmonics would have had there
  // (the reference: 0.5; some 4 dB more is nearer the input on training speech).
  float noiseShare;
};

struct DecoderEnhancement {
  EnhanceSettings settings;
  // The learned post-filter on the decoded blocks (synthesis/postfilter.h):
  // the enhanced output lags the reference by kPostfilterDelay samples. Null
  // in a build made for its training input (QKD_ENHANCED_POSTFILTER off).
  PostfilterState *postfilter;
};

// The settings the enhanced mode uses.
EnhanceSettings enhance_default_settings();

// 0 on success, 1 when memory runs out (*out null).
int decoder_enhancement_create(DecoderEnhancement **out, const EnhanceSettings &settings);
void decoder_enhancement_destroy(DecoderEnhancement **p);

}  // namespace qkd
