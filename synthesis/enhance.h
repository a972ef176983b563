// The enhanced decoding's settings and per-instance state. A decoder state
// not marked enhanced (the reference mode, the perceptual search's copy) synthesizes
// exactly the reference samples; marked enhanced it plays the same frames with the
// changes below, chosen on the corpus's training split for frames of either
// encoder mode. The reference also replaces the LSFs of a long unvoiced
// stretch by their running average; the enhanced mode leaves them as decoded.
#pragma once

namespace qkd {

struct EnhanceSettings {
  // The formant post-filter's exponent, times this (the reference: 1): at full
  // strength it deepens the envelope's valleys further than the input has them.
  float postfilterStrength;
  // The noise band's energy against what the harmonics would have had there
  // (the reference: 0.5 throughout), in segments with voiced harmonics and in
  // wholly unvoiced ones: some 4 and 2 dB more are nearer the input on
  // training speech, and the smaller rise in unvoiced stretches keeps the
  // intelligibility measures where the larger one lowered them.
  float noiseShareVoiced;
  float noiseShareUnvoiced;
};

// The learned post-filter (synthesis/postfilter.h) that ends the enhanced
// decoding keeps its state beside the decoder's record, on the engine's handle.
struct DecoderEnhancement {
  EnhanceSettings settings;
};

// The settings the enhanced mode uses.
EnhanceSettings enhance_default_settings();

}  // namespace qkd
