/*
 * Decides how voiced a frame is, as a fraction. band_voicing compares each harmonic's match ratio,
 * where smaller is better, with a threshold that depends on loudness, spectral tilt, pitch and the
 * previous frame's decisions, and takes the share of harmonics that pass. combine_voicing keeps no
 * state and reconciles such a value with the pitch correlation. Frames must reach band_voicing in
 * order, because it overwrites the decisions and the level it has just read.
 */
#include "analysis/voicing.h"
#include "core/frame_geometry.h"

#include <cmath>

#include "core/alloc.h"
#include "dsp/harmonic_grid.h"

namespace qkd {

namespace {

constexpr float kLevelStart = 1000000.0f;
constexpr float kLevelLimit = 40000.0f;
constexpr float kPowerFloor = 0.000001f;

// Voiced harmonics get a more lenient threshold, all the more when the
// previous frame was strongly voiced.
float threshold_factor(float prevBandPv, bool voicedLast) {
  // From 0.85 up the factor applies to unvoiced harmonics too. At 0.7, a harmonic voiced last time
  // gets 0.9 and one that was not gets 0.65.
  if (prevBandPv >= 0.85f) return 0.95f;
  if (voicedLast && prevBandPv >= 0.65f) return 0.9f;
  if (voicedLast && prevBandPv >= 0.5f) return 0.85f;
  if (voicedLast) return 0.75f;
  return 0.65f;
}

// A frame is forced unvoiced when every bound of one row holds (strictly).
// A bound of 0 is not checked; prev: 0 none, 1 "previous raw voicing is 0",
// 2 "previous raw voicing below 0.12".
struct UnvoicedRule {
  float rL;
  float tilt;
  float q;
  int prev;
  float pitchAbove;
};

constexpr UnvoicedRule kUnvoicedRules[] = {
    {0.0001f, 0.0f, 0.0f, 0, 0.0f},   {0.0005f, 150.0f, 0.0f, 0, 0.0f}, {0.0012f, 20.0f, 0.0f, 0, 0.0f},
    {0.021f, 1.27f, 0.35f, 1, 0.0f},  {0.02f, 1.13f, 0.22f, 1, 0.0f},   {0.02f, 1.13f, 0.28f, 2, 0.0f},
    {0.023f, 1.0f, 0.19f, 2, 0.0f},   {0.041f, 0.3f, 0.15f, 1, 0.0f},   {0.115f, 0.62f, 0.34f, 1, 100.0f},
    {0.043f, 2.1f, 0.58f, 1, 110.0f},
};

bool rule_holds(const UnvoicedRule &r, float rL, float tilt, float q, float prevPv, float P) {
  if (!(rL < r.rL)) return false;
  if (r.tilt != 0.0f && !(tilt < r.tilt)) return false;
  if (r.q != 0.0f && !(q < r.q)) return false;
  if (r.prev == 1 && !(prevPv == 0.0f)) return false;
  if (r.prev == 2 && !(prevPv < 0.12f)) return false;
  if (r.pitchAbove != 0.0f && !(P > r.pitchAbove)) return false;
  return true;
}

}  // namespace

uint16_t voicing_state_create(VoicingState **out) {
  auto *state = static_cast<VoicingState *>(engine_alloc(sizeof(VoicingState)));
  if (state == nullptr) return 1;
  state->bandVoiced = static_cast<int16_t *>(engine_alloc(kHarmonics * sizeof(int16_t)));
  if (state->bandVoiced == nullptr) {
    engine_free(state);
    *out = nullptr;
    return 1;
  }
  state->level = kLevelStart;
  state->prevBandPv = 0.0f;
  *out = state;
  return 0;
}

uint16_t voicing_state_destroy(VoicingState **p) {
  if (p == nullptr || *p == nullptr) return 0;
  engine_free((*p)->bandVoiced);
  engine_free(*p);
  *p = nullptr;
  return 0;
}

uint16_t band_voicing(float P, VoicingState *state, float *pv, const float *Pw, const float *ratios, int N,
                      int16_t speechActive) {
  int K = harmonic_count(P);
  if (K > kHarmonics) K = kHarmonics;
  int16_t *voiced = state->bandVoiced;

  const float s = 1.0f / static_cast<float>(256 * N);
  // Starting both sums at the floor keeps high above zero for the divisions below.
  float low = kPowerFloor;
  for (int k = 0; k < 128; ++k) low += Pw[k];
  low *= s;
  float high = kPowerFloor;
  for (int k = 128; k < 256; ++k) high += Pw[k];
  high *= s;
  const float tot = low + high;

  float v = 0.0f;
  // A frame of digital silence skips this block: it comes out unvoiced and leaves level untouched.
  if (tot >= kPowerFloor) {
    // Rise halfway to a louder frame at once, fall slowly.
    if (tot > state->level) {
      state->level = (tot + state->level) * 0.5f;
    } else {
      state->level = state->level + (tot - state->level) * 0.01f;
    }
    // The first frame with power already brings the start value of 1000000 down to this limit.
    if (state->level > kLevelLimit) state->level = kLevelLimit;
    const float level = state->level;

    // g runs from about 0.5 for a frame far below the level to nearly 1 for a loud one; tot = 0.01
    // * level gives 0.75.
    const float g = (tot + 0.005f * level) / (tot + 0.01f * level);
    float t = static_cast<float>(std::sqrt(static_cast<double>(low / (5.0f * high))));
    if (t > 1.0f) t = 1.0f;
    float u = 65.0f / P;
    if (u > 1.0f) u = 1.0f;
    const float T0 = u * t * g;
    // The threshold falls linearly with the harmonic index: at j = P / 2 about 0.027 of T0 is
    // left.
    const float slope = T0 * 1.9452741f / P;

    int16_t count = 0;
    for (int j = 0; j < K; ++j) {
      // voiced[j] still holds the previous frame's decision here, so it has to be read before it
      // is overwritten.
      const float thr = (T0 - static_cast<float>(j) * slope) * threshold_factor(state->prevBandPv, voiced[j] != 0);
      if (ratios[j] < thr) {
        voiced[j] = 1;
        ++count;
      } else {
        voiced[j] = 0;
      }
    }
    for (int j = K; j < kHarmonics; ++j) voiced[j] = 0;
    v = clamped_ratio(count, static_cast<int16_t>(K));

    const float rL = tot / level;
    const float tilt = low / high;
    const float q = t * g;
    for (const UnvoicedRule &rule : kUnvoicedRules) {
      if (rule_holds(rule, rL, tilt, q, state->prevBandPv, P)) {
        v = 0.0f;
        break;
      }
    }
    if (speechActive == 0) v = 0.0f;
  }

  if (v == 0.0f) {
    // A frame forced to 0 drops its harmonic decisions too, so the next frame starts from the
    // strictest factor, 0.65.
    for (int j = 0; j < kHarmonics; ++j) voiced[j] = 0;
  }
  state->prevBandPv = v;
  *pv = v;
  return 0;
}

float combine_voicing(float pv, float prevPv, float lag, float lagScore, const float *lagWeights) {
  int index = static_cast<int>(std::floor(static_cast<double>(lag) + 0.5)) - 5;
  if (index < 0) index = 0;
  if (index > 85) index = 85;
  // Dividing by the weight takes the long-lag penalty back out of the score.
  float c = lagScore / lagWeights[index];
  if (c < 0.0f) c = 0.0f;
  if (c > 1.0f) c = 1.0f;
  if (c > 0.6f && pv > 0.1f) return (pv + c) * 0.5f;
  // Both measures are weak: pv = 0.3 and c = 0.5 give 0.15, so the frame becomes unvoiced unless
  // prevPv is at least 0.4.
  if (pv * c < 0.16f && c < 0.6f) return prevPv < 0.4f ? 0.0f : pv;
  // The root raises a moderate pv: 0.5 becomes about 0.71.
  if (pv > 0.4f && c > 0.4f) return static_cast<float>(std::sqrt(static_cast<double>(pv)));
  return pv;
}

}  // namespace qkd
