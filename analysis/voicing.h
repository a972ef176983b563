// Voicing of one frame: which pitch harmonics are voiced, merged with the
// pitch tracker's time-domain correlation.
#pragma once

#include <cstdint>

namespace qkd {

// Harmonic decisions and the signal level carried from frame to frame.
struct VoicingState {
  int16_t *bandVoiced;  // 90 entries, entry k - 1 for harmonic k: 1 if voiced last frame
  float level;          // tracked power per sample of the analysis segment, at most 40000
  float prevBandPv;     // what band_voicing returned for the previous frame
};

// 0 on success, 1 when memory runs out (then *out is left null).
uint16_t voicing_state_create(VoicingState **out);
// Frees what exists and nulls *p; accepts a missing state. Returns 0.
uint16_t voicing_state_destroy(VoicingState **p);

// The raw voicing of a frame from its harmonic match ratios, with the rules
// that force silent, dull or noise-like frames to 0. P is the refined pitch,
// Pw the 256-bin power spectrum, N the analysis window length. Returns 0.
uint16_t band_voicing(float P, VoicingState *state, float *pv, const float *Pw, const float *ratios, int N,
                      int16_t speechActive);

// Merges the raw voicing with the tracker's correlation at its chosen lag
// (lagWeights: the tracker's 86 lag weights, entry i for lag i + 5).
float combine_voicing(float pv, float prevPv, float lag, float lagScore, const float *lagWeights);

}  // namespace qkd
