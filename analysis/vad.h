// Voice-activity detection: tracks speech and noise levels in dB and decides
// whether a frame is speech (with hangover) and whether it may be voiced.
#pragma once

#include <cstdint>

namespace qkd {

struct VadState {
  float prevLevelDb;   // level of the previous frame
  int16_t frameCount;  // frames seen, saturating at 5
  float speechLevel;
  float noiseLevel;
  int16_t hangover;       // remaining frames of the speech hangover
  int16_t allowHangover;  // frames since voicing was last allowed directly, saturating at 5
  int16_t prevDecision;   // raw decision of the previous frame
  float dynamicRange;     // smoothed speech-to-noise distance in dB
};

// 0 on success, 1 when memory runs out (then *out stays null).
uint16_t vad_state_create(VadState **out);
// Frees the state if present and nulls *p. Returns 0.
uint16_t vad_state_destroy(VadState **p);

// e: mean square of the frame; ratio: normalized pitch correlation.
void vad_update(VadState *state, float e, float ratio, int16_t *speechActive, int16_t *voicingAllowed);

}  // namespace qkd
