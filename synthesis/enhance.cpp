#include "synthesis/enhance.h"

namespace qkd {

EnhanceSettings enhance_default_settings() {
  EnhanceSettings s{};
  s.postfilterStrength = 0.3f;
  s.noiseShareVoiced = 1.2f;
  s.noiseShareUnvoiced = 0.8f;
  return s;
}

}  // namespace qkd
