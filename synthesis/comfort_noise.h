// Comfort noise: a missing frame is replaced by a slowly adapted background
// estimate, fully unvoiced real frames adapt that estimate, and the first real
// frames after comfort noise fade in over three calls.
#pragma once

#include <cstdint>

namespace qkd {

struct DecoderState;
struct FrameParams;

struct ComfortNoiseState {
  int16_t framePresent;      // 0: the current call has no frame and produces comfort noise
  int16_t prevFramePresent;  // framePresent of the previous synthesized call
  float level;               // background energy, in the unit of FrameParams::resEnergy
  float *lsf;                // 10: background LSFs in Hz
  int16_t fadeCount;         // fade-in calls still to apply
};

// Builds d->comfortNoise; 0 on success, 1 when memory runs out (what was built stays attached).
int comfort_noise_create(DecoderState *d);
void comfort_noise_destroy(DecoderState *d);

// Once per synthesized decode call, after dequantization.
void comfort_noise_apply(ComfortNoiseState *cn, FrameParams *fp);

}  // namespace qkd
