// The perceptual encoder's analysis by synthesis. For each frame the reference
// encoder's indices are the starting point; candidate index sets around them
// are decoded by a copy of the decoder from the state the real decoder will be
// in, and the one whose output is closest to the input in loudness is kept.
//
// The search adds no delay: a candidate is judged on the call that consumes it
// and on the call after, decoded with the candidate held (its successor is not
// known yet), against the input those calls reproduce.
#pragma once

#include <cstdint>

#include "quant/frame_params.h"

namespace qkd {

struct EncoderState;
struct PerceptualSearch;

// Groups of candidates, tried in this order, each around the best so far.
enum SearchField : uint32_t {
  SEARCH_AMPLITUDES = 1u << 0,  // the 7 other entries of each amplitude stage
  SEARCH_LSF = 1u << 1,         // each LSF index +-1 (moves that LSF and all above it)
  SEARCH_LSF_PAIRS = 1u << 2,   // index i +-1 with i + 1 -+1: moves LSF i alone
  SEARCH_ENERGY = 1u << 3,      // energy index +-1, +-2
  SEARCH_PITCH = 1u << 4,       // pitch index +-1, +-2, the doubled and the halved period
  SEARCH_VOICING = 1u << 5,     // voicing index +-1, +-2
};

struct SearchSettings {
  uint32_t fields;  // SearchField bits
  int passes;       // rounds over the enabled groups, >= 1
  // 0: every candidate decoded over both calls. Else a prescreen decodes
  // each over its own call only and this many of a group's best go on.
  int finalists;
  // The same for the amplitude group, whose first calls rank it least well.
  int amplitudeFinalists;
  // 0: every LSF move is decoded. Else the LSF moves are ranked first by the
  // LSF error the decoder's interpolation and smoothing will leave, and only
  // this many go on to the prescreen.
  int lsfMoves;
  // Guarded: energy, pitch and voicing first, pitch and voicing moves only
  // where the input supports them and only for a clear gain, and the frame
  // keeps the reference unless the whole gain passes a margin.
  bool guarded;
};

// Search sizes from 1 (fastest) to kSearchEfforts; the perceptual mode runs
// kDefaultSearchEffort. An effort outside the range is clamped to it.
inline constexpr int kSearchEfforts = 4;
inline constexpr int kDefaultSearchEffort = 4;
SearchSettings search_effort_settings(int effort);

// 0 on success, 1 when memory runs out (the partial search stays attached to
// *out for perceptual_search_destroy). Everything is allocated here.
uint16_t perceptual_search_create(PerceptualSearch **out, const SearchSettings &settings);
// Frees what exists and nulls *p; accepts a missing or partial search.
void perceptual_search_destroy(PerceptualSearch **p);

// Each call, in this order: the 180 newest input samples; then, between the
// analysis and the quantization, the check of its voicing (which also keeps
// what the guards and the LSF ranking compare with); then,
// with the reference encoder's frame for this call, the search, which returns
// the frame to write (valid indices in every field).
void perceptual_search_input(PerceptualSearch *s, const int16_t *pcm);
void perceptual_check_voicing(PerceptualSearch *s, EncoderState *analysis);
FrameIndices perceptual_search_frame(PerceptualSearch *s, const FrameIndices &reference);

}  // namespace qkd
