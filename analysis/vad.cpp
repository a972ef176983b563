/*
 * Classifies frames as speech or not by placing a threshold between two drifting levels, speech
 * and noise. vad_update first moves the levels, then smooths their distance into a range, derives
 * the threshold from it and finally stretches the raw decision with hangovers. The state carries
 * over between calls, so frames must be passed once each and in order.
 */
#include "analysis/vad.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "dsp/elementary.h"

namespace qkd {

namespace {

constexpr float kSpeechDecay = 0.1125f;    // dB per strongly correlated frame
constexpr float kNoiseRise = 0.99999905f;  // dB per weakly correlated frame
constexpr float kRangeKeep = 0.85f;
constexpr float kRangeNew = 0.14999998f;
constexpr float kThresholdAfterSpeech = 0.2f;
constexpr float kThresholdAfterSilence = 0.3f;
constexpr float kRangeLimit = 15.0f;
constexpr float kNoiseFloorDb = 10.0f;
constexpr float kStrongCorrelation = 0.7f;
constexpr float kWeakCorrelation = 0.5f;
constexpr float kVoicingCorrelation = 0.513f;
constexpr float kVoicingRange = 10.0f;
constexpr int16_t kWarmupFrames = 5;
constexpr int16_t kAllowHangover = 5;

}  // namespace

uint16_t vad_state_create(VadState **out) {
  auto *s = static_cast<VadState *>(engine_alloc(sizeof(VadState)));
  if (s == nullptr) return 1;
  s->prevLevelDb = 50.0f;
  s->frameCount = 0;
  s->speechLevel = 70.0f;
  s->noiseLevel = 50.0f;
  s->hangover = 0;
  s->allowHangover = 0;
  s->prevDecision = 1;
  s->dynamicRange = 20.0f;
  *out = s;
  return 0;
}

uint16_t vad_state_destroy(VadState **p) {
  if (p != nullptr && *p != nullptr) {
    engine_free(*p);
    *p = nullptr;
  }
  return 0;
}

void vad_update(VadState *s, float e, float ratio, int16_t *speechActive, int16_t *voicingAllowed) {
  const float Ep = s->prevLevelDb;
  // Silence gives -inf dB, below every threshold and the noise floor.
  const float L = static_cast<float>(10.0 * cr::log10(static_cast<double>(e)));
  s->prevLevelDb = L;

  // Both level updates pair ratio with the previous frame's level Ep, not with L.
  if (ratio > kStrongCorrelation) {
    s->speechLevel = s->speechLevel - kSpeechDecay;
    if (Ep > s->speechLevel) s->speechLevel = Ep;
  }
  if (s->frameCount > 4 && ratio < kWeakCorrelation) {
    s->noiseLevel = s->noiseLevel + kNoiseRise;
    // The floor keeps the -inf of a silent frame out of noiseLevel, where it would make the range
    // infinite and the threshold NaN.
    if (Ep < s->noiseLevel && Ep > kNoiseFloorDb) s->noiseLevel = Ep;
  }

  const float m = s->dynamicRange * kRangeKeep + (s->speechLevel - s->noiseLevel) * kRangeNew;
  const float thr = s->noiseLevel + m * (s->prevDecision == 1 ? kThresholdAfterSpeech : kThresholdAfterSilence);
  // thr is already computed, so this correction counts only from the next frame on.
  if (s->frameCount > 4 && m < kRangeLimit) s->noiseLevel = s->speechLevel - kRangeLimit;

  const int16_t d = (Ep > thr || L > thr) ? 1 : 0;
  *speechActive = d;
  if (d == 0) {
    if (s->prevDecision == 1) {
      // Speech just stopped: the clearer the speech stood out, the shorter the hangover.
      if (m <= 15.0f)
        s->hangover = 40;
      else if (m >= 35.0f)
        s->hangover = 10;
      else
        s->hangover = static_cast<int16_t>(62.5f - 1.5f * m);
    }
    // The decrement comes before the test, so a hangover of 40 holds speechActive at 1 for 39
    // frames, this one included.
    s->hangover = static_cast<int16_t>(s->hangover - 1);
    if (s->hangover > 0)
      *speechActive = 1;
    else
      s->hangover = 0;
  }

  int16_t allowed = d;
  if (m > kVoicingRange && ratio > kVoicingCorrelation) allowed = 1;
  if (allowed == 1) {
    s->allowHangover = 0;
  } else {
    // Five frames in a row still pass after the last direct permission; the sixth is refused.
    if (s->allowHangover <= 4) allowed = 1;
    s->allowHangover = std::min<int16_t>(static_cast<int16_t>(s->allowHangover + 1), kAllowHangover);
  }
  *voicingAllowed = allowed;

  s->frameCount = std::min<int16_t>(static_cast<int16_t>(s->frameCount + 1), kWarmupFrames);
  // The raw decision is stored, so frames held by the hangover use the higher threshold factor and
  // do not restart the hangover.
  s->prevDecision = d;
  s->dynamicRange = m;
}

}  // namespace qkd
