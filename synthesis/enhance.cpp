#include "synthesis/enhance.h"

#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "synthesis/decoder_state.h"

namespace qkd {

namespace {

constexpr float kClip = 32000.0f;

}  // namespace

EnhanceSettings enhance_default_settings() {
  EnhanceSettings s{};
  s.smoothUnvoicedLsf = false;
  s.voicingSmoothing = 0.0f;
  s.glideAcrossVoicing = false;
  s.dispersionCycles = 0.0f;
  s.tiltVoiced = 0.0f;
  s.tiltUnvoiced = 0.0f;
  s.postfilterStrength = 0.5f;
  s.postfilterUnvoiced = 0.5f;
  s.noiseShare = 1.5f;
  s.noiseShareUnvoiced = 1.5f;
  return s;
}

int decoder_enhancement_create(DecoderEnhancement **out, const EnhanceSettings &settings) {
  auto *e = static_cast<DecoderEnhancement *>(engine_alloc(sizeof(DecoderEnhancement)));
  *out = e;
  if (e == nullptr) return 1;
  e->settings = settings;
  return 0;
}

void decoder_enhancement_destroy(DecoderEnhancement **p) {
  if (p == nullptr || *p == nullptr) return;
  engine_free(*p);
  *p = nullptr;
}

void enhance_smooth_lsf(DecoderEnhancement *e, float lsf[10], float pv) {
  const float a = e->settings.voicingSmoothing * (1.0f - pv);
  if (!e->lsfStarted) {
    std::memcpy(e->lsf, lsf, sizeof e->lsf);
    e->lsfStarted = true;
  }
  // A mix of two ascending sets stays ascending.
  for (int i = 0; i < 10; ++i) {
    e->lsf[i] = a * e->lsf[i] + (1.0f - a) * lsf[i];
    lsf[i] = e->lsf[i];
  }
}

std::uint8_t dispersion_phase(float cycles, int bin, float T) {
  // Bin b of period T lies at b / T cycles per sample; 4 kHz is 0.5.
  const double x = 2.0 * bin / static_cast<double>(T);
  const double turns = static_cast<double>(cycles) * x * x;
  return static_cast<std::uint8_t>(static_cast<std::int64_t>(std::lround(256.0 * turns)) & 255);
}

void enhance_postprocess(DecoderEnhancement *e, const FrameParams * /*fp*/, const SubframeState *s, float *samples,
                         int n) {
  const EnhanceSettings &k = e->settings;
  const float c = k.tiltUnvoiced + (k.tiltVoiced - k.tiltUnvoiced) * s->pv;
  float last = e->tiltLast;
  for (int t = 0; t < n; ++t) {
    const float x = samples[t];
    float y = x + c * last;
    y = y > kClip ? kClip : (y < -kClip ? -kClip : y);
    samples[t] = y;
    last = x;
  }
  e->tiltLast = last;
}

}  // namespace qkd
