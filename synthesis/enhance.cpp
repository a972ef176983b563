/*
 * Picks the noise band's energy shares; without ENHANCE_STAGE_NOISE both are 0.5, as
 * excitation_synthesize uses without settings.
 */
#include "synthesis/enhance.h"

namespace qkd {

EnhanceSettings enhance_settings(uint32_t stages) {
  EnhanceSettings s{};
  s.noiseShareVoiced = (stages & ENHANCE_STAGE_NOISE) != 0 ? 1.2f : 0.5f;
  s.noiseShareUnvoiced = (stages & ENHANCE_STAGE_NOISE) != 0 ? 0.8f : 0.5f;
  return s;
}

}  // namespace qkd
