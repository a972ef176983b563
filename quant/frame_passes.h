// The three per-frame passes between FrameParams and the indices held in
// QuantizerState. Each returns 0.
#pragma once

#include <cstdint>

namespace qkd {

struct FrameParams;
struct QuantizerState;

// Encoder, first pass: pitch, LSF and voicing indices; pitch, pv, lsf and
// lpcPoly replaced by what the decoder will rebuild; fires "post quan".
void quantize_frame_params(QuantizerState *state, FrameParams *params);
// Encoder, second pass: amplitude and energy indices; fires nothing.
void quantize_amplitudes(QuantizerState *state, FrameParams *params);
// Decoder: every parameter from the held indices; fires "post unquan".
void dequantize_frame_params(QuantizerState *state, FrameParams *params);
// The same without the hook, for readers of single frames.
void dequantize_values(const QuantizerState *state, FrameParams *params);

}  // namespace qkd
