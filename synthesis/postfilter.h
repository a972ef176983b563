// The enhanced decoder's learned post-filter: spectral gains on the decoded
// speech, chosen by a small causal convolution network from band
// log-energies of that speech and the decoded parameters of its frame
// (weights: synthesis/postfilter_weights.cpp). Sine-windowed 180-sample
// windows every 90 samples, 256-point transforms, overlap-add. The network
// sees no window ahead, so the only delay is the overlap-add's: the output
// lags the input by kPostfilterDelay samples, the first block starting with
// that many samples of (near) silence.
#pragma once

#include <cstdint>

namespace qkd {

struct FrameParams;
struct SimdKernels;
struct PostfilterState;

inline constexpr int kPostfilterDelay = 90;

// 0 on success, 1 when memory runs out (nothing is left allocated).
int postfilter_create(PostfilterState **out);
void postfilter_destroy(PostfilterState **p);
// The vector kernels the network's dot products use (the active ones at create).
void postfilter_set_kernels(PostfilterState *st, const SimdKernels *kernels);

// One decoded block of 180 samples and the decoded parameters of the frame
// it was synthesized from; out (which may be in) gets 180 filtered samples,
// kPostfilterDelay samples late. A fixed amount of work, no allocation.
void postfilter_run(PostfilterState *st, const FrameParams *fp, const int16_t *in, int16_t *out);
// The same before rounding to 16 bits, in 16-bit units.
void postfilter_run_float(PostfilterState *st, const FrameParams *fp, const int16_t *in, float *out);

}  // namespace qkd
