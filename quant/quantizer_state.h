// Per-instance quantizer state: the current frame's indices, references to
// the constant tables, the class frequency grids and the two pass hooks.
#pragma once

#include <cstdint>

#include "quant/frame_params.h"

namespace qkd {

struct Registry;
struct Node;

// One frequency grid per amplitude class: a zero-filled 16 x 15 matrix, row c
// holding the AmpClassTable[c].dim grid frequencies of class c in Hz, ascending.
// Built once and shared by every instance.
struct AmpGrids {
  const float *grid;
};

constexpr int kAmpGridStride = 15;

struct QuantizerState {
  const float *pvTable;  // PvLevels
  int16_t pvLevelCount;  // 16
  uint16_t pvIndex;
  float quantizedPitch;  // pitch level of pitchIndex, written by the encoder pass
  uint16_t pitchIndex;
  const float *energyTable;  // EnergyLevels
  int16_t energyLevelCount;  // 32
  uint16_t energyIndex;
  const float **lsfTables;      // 10 pointers to LsfStepTables
  uint16_t *lsfIndex;           // 10 entries
  const float ***ampCodebooks;  // 16 rows of 3 pointers to AmpShapeCodebooks
  uint16_t *ampIndex;           // room for 4, 3 used
  AmpGrids *ampGrids;
  const int32_t *lsfMaxIndex;  // LsfMaxIndex
  Registry *registry;
  Node *postQuanHook;    // "post quan"
  Node *postUnquanHook;  // "post unquan"
};

// Builds the state, creates the hooks "post quan" and "post unquan" and
// publishes "max pitch" = 125 and "min pitch" = 16. Returns 0, or 1 on any
// failure (the partial state stays attached to *out for quantizer_destroy).
uint16_t quantizer_create(QuantizerState **out, Registry *registry);
// Frees what exists and nulls *p; accepts a missing or partial state. The
// hooks stay: they belong to the registry. Returns 0.
uint16_t quantizer_destroy(QuantizerState **p);

// Grid row of a class (AmpClassTable[cls].dim entries).
inline const float *amp_grid_row(const QuantizerState *state, int cls) {
  return state->ampGrids->grid + cls * kAmpGridStride;
}

// Copy the live indices out of / into the state.
FrameIndices frame_indices_get(const QuantizerState *state);
void frame_indices_set(QuantizerState *state, const FrameIndices &indices);

}  // namespace qkd
