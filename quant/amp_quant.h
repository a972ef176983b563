// Harmonic amplitude quantization: the shape resampled onto the class grid,
// normalized to unit energy and coded by a three-stage vector quantizer
// searched with survivors; the level travels as resEnergy.
#pragma once

#include <cstdint>

namespace qkd {

struct FrameParams;
struct QuantizerState;

constexpr int kMsvqMaxStages = 4;
constexpr int kMsvqMaxSurvivors = 16;
constexpr int kMsvqMaxDim = 16;

// Encoder: reads the quantized pitch, pvIndex and amplitudes (lifting each of
// the first K by 1e-16), writes ampIndex[0..2].
void amp_quantize(FrameParams *params, QuantizerState *state);
// Decoder: from pitch, resEnergy, pvIndex and ampIndex writes all 90
// amplitudes; the first K carry 2 * resEnergy, the rest are 0.
void amp_dequantize(FrameParams *params, const QuantizerState *state);

// Piecewise-linear resampling of the envelope (xs[i], ys[i]), count >= 2, at
// m ascending query frequencies. Below xs[0] a line through 0, above the last
// point a line down to 0 at 4000 Hz.
void interp_envelope(const float *xs, const float *ys, int count, const float *query, float *out, int m);
// Multi-stage search keeping the best `survivors` partial paths. The target is
// replaced by the chosen reconstruction and index[0..stages-1] receives the
// entries. Limits: stages <= 4, survivors <= 16, n <= 16.
void msvq_search(float *target, uint16_t *index, int stages, int survivors, int n, int entries,
                 const float *const *codebooks);
// out = sum over stages of codebooks[s] vector index[s].
void msvq_sum(const uint16_t *index, float *out, const float *const *codebooks, int n, int stages);

}  // namespace qkd
