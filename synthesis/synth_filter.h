// The decoder's LPC synthesis filter 1/A(z), whose coefficients glide from the
// previous sub-frame's LSFs to the current ones in five blocks, and the pair of
// output blocks that re-cut variable-length sub-frames into 180-sample frames.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

// The five blocks' coefficients for one pair of previous and current LSFs.
struct CoefficientSets {
  float prev[10];
  float cur[10];
  float c[5][10];
  bool kept;
};

struct SynthFilterState {
  float prevLsf[kLpcOrder];  // LSFs (Hz) of the previous sub-frame; 300 + 400 i at the start
  float memory[kLpcOrder];   // last filtered samples of the previous sub-frame, oldest first, unclipped
  // The recursion coefficients of the last sub-frame's LSFs, which the next
  // sub-frame starts from: kept rather than converted a second time.
  float coefLsf[kLpcOrder];
  float coefs[kLpcOrder];
  bool coefsKept;
  // The last two pairs met (a trial frame and the call after it, which holds
  // the frame: two pairs that come back with every candidate), and which to replace next.
  CoefficientSets sets[2];
  int nextSet;
};

// Coefficient sets kept by a caller that decodes many trial frames from
// copies of one state, beyond the two each copy brings, and which to replace next.
struct CoefficientCache {
  static constexpr int kSlots = 16;
  CoefficientSets sets[kSlots];
  int next;
};

// The state a new decoder starts from.
void synth_filter_init(SynthFilterState *st);

// work: 10 + n floats; work[10 ..] holds the excitation on entry and the
// filtered speech, clipped to +-32000, on return (work[0 .. 9] receive the history).
// A sample that is not a finite number is written as 0 and the filter memory
// is cleared, so an unstable stretch cannot poison the rest of the stream.
// shared (optional) is searched when st has no set for the pair, and gets every set computed.
void synth_filter_run(const float lsf[10], float *work, SynthFilterState *st, std::int16_t n,
                      CoefficientCache *shared = nullptr);

// All zero is the starting state.
struct OutputBuffer {
  std::int16_t slot[2][kFrameSamples];  // the two output blocks
  std::int16_t fill;                    // samples already in the current block
  std::int16_t current;                 // index of the slot being filled
  std::int16_t ready;                   // by the last put: 0 none completed, 1 slot 0, 2 slot 1
};

// Appends n samples (1 <= n <= 180, values within +-32000). Samples stored into
// the block being completed or an unfinished block are rounded to nearest (ties
// to even); those carried into the next block are truncated toward zero.
void output_buffer_put(OutputBuffer *ob, std::int16_t n, const float *samples);

}  // namespace qkd
