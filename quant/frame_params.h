// One frame's parameters as real numbers (FrameParams: the working record the
// analysis fills and the synthesis reads) and as the sixteen quantization
// indices (FrameIndices).
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

struct Registry;

// Held by value, so that a record copies with one assignment.
struct FrameParams {
  float pv;                      // degree of voicing 0..1; after quantization one of i/15
  float pitch;                   // period in samples at 8000 Hz, 16..125
  float resEnergy;               // linear energy of the residual harmonic spectrum
  float lsf[kLpcOrder];          // line spectral frequencies in Hz, ascending
  float amplitudes[kHarmonics];  // entry k-1 belongs to harmonic k
  float lpcPoly[kLpcOrder + 1];  // A(z), lpcPoly[0] = 1
  float lpc[kLpcOrder];          // predictor coefficients, lpc[k] = -lpcPoly[k+1] (unquantized)
  int16_t speechActive;          // voice-activity decision of the encoder, 1 speech / 0 none
};

// The indices of one frame in frame order. The live indices are fields of
// QuantizerState; this value type carries a copy of them (see
// frame_indices_get / frame_indices_set in quant/quantizer_state.h).
struct FrameIndices {
  uint16_t pvIndex;       // 4 bits
  uint16_t pitchIndex;    // 8 bits
  uint16_t lsfIndex[10];  // 5,5,5,5,4,4,4,3,3,3 bits
  uint16_t ampIndex[3];   // 3 bits each
  uint16_t energyIndex;   // 5 bits
};

// Builds a zero-filled record and, when a registry is given, publishes its
// values (frame_params_publish). Returns 0, or 1 when memory runs out.
uint16_t frame_params_create(FrameParams **out, Registry *registry);
// Publishes "amplitudes", "lpc order", "lpc", "pv", "pitch", "resEnergy" of a
// record that stays where it is for the registry's lifetime.
void frame_params_publish(FrameParams *p, Registry *registry);
// Frees what exists and nulls *p; accepts a missing record. Returns 0.
uint16_t frame_params_destroy(FrameParams **p);

}  // namespace qkd
