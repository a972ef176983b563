#include "synthesis/enhance.h"

#include "core/alloc.h"
#include "synthesis/postfilter.h"

namespace qkd {

EnhanceSettings enhance_default_settings() {
  EnhanceSettings s{};
  s.postfilterStrength = 0.3f;
  s.noiseShare = 1.2f;
  return s;
}

int decoder_enhancement_create(DecoderEnhancement **out, const EnhanceSettings &settings) {
  auto *e = static_cast<DecoderEnhancement *>(engine_alloc(sizeof(DecoderEnhancement)));
  *out = e;
  if (e == nullptr) return 1;
  e->settings = settings;
#ifndef QKD_NO_ENHANCED_POSTFILTER
  if (postfilter_create(&e->postfilter) != 0) {
    decoder_enhancement_destroy(out);
    return 1;
  }
#endif
  return 0;
}

void decoder_enhancement_destroy(DecoderEnhancement **p) {
  if (p == nullptr || *p == nullptr) return;
  postfilter_destroy(&(*p)->postfilter);
  engine_free(*p);
  *p = nullptr;
}

}  // namespace qkd
