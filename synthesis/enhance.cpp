#include "synthesis/enhance.h"

namespace qkd {

EnhanceSettings enhance_settings(uint32_t stages) {
  EnhanceSettings s{};
  s.postfilterStrength = (stages & ENHANCE_STAGE_FORMANT) != 0 ? 0.3f : 1.0f;
  s.noiseShareVoiced = (stages & ENHANCE_STAGE_NOISE) != 0 ? 1.2f : 0.5f;
  s.noiseShareUnvoiced = (stages & ENHANCE_STAGE_NOISE) != 0 ? 0.8f : 0.5f;
  s.lsfAsDecoded = (stages & ENHANCE_STAGE_LSF) != 0;
  return s;
}

}  // namespace qkd
