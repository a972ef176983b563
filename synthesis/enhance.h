// The enhanced decoding's settings and per-instance state. A decoder state
// not marked enhanced (the reference mode, the perceptual search's copy) synthesizes
// exactly the reference samples; marked enhanced it plays the same frames with the
// changes below, chosen on the corpus's training split for frames of either
// encoder mode.
#pragma once

#include <cstdint>

namespace qkd {

struct EnhanceSettings {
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

// The enhanced decoding's stages, each of which can be left out (to measure
// what it does); a stage left out acts as in the reference decoding.
enum EnhanceStage : uint32_t {
  ENHANCE_STAGE_NOISE = 1,    // the noise band's shares
  ENHANCE_STAGE_LEARNED = 2,  // the learned post-filter
  ENHANCE_STAGES_ALL = 3
};

// The settings of the enhanced mode with the given stages (the learned one is
// the engine's to run or not).
EnhanceSettings enhance_settings(uint32_t stages);

}  // namespace qkd
