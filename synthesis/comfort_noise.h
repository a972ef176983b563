// Comfort noise: a missing frame is replaced by a slowly adapted background
// estimate, fully unvoiced real frames adapt that estimate, and the first real
// frames after comfort noise fade in over three calls.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

struct FrameParams;

struct ComfortNoiseState {
  int16_t framePresent;      // 0: the current call has no frame and produces comfort noise
  int16_t prevFramePresent;  // framePresent of the previous synthesized call
  float level;               // background energy, in the unit of FrameParams::resEnergy
  float lsf[kLpcOrder];      // background LSFs in Hz
  int16_t fadeCount;         // fade-in calls still to apply
};

// The state a new decoder starts from: frames present, level 500, LSFs 300 + 400 i.
void comfort_noise_init(ComfortNoiseState *cn);

// Once per synthesized decode call, after dequantization.
void comfort_noise_apply(ComfortNoiseState *cn, FrameParams *fp);

}  // namespace qkd
