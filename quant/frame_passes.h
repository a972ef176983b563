// The three per-frame passes between FrameParams and the indices held in
// QuantizerState. Each returns 0.
#pragma once

#include <cstdint>

struct FrameParams;
struct QuantizerState;

// Encoder, first pass: pitch, LSF and voicing indices; pitch, pv, lsf and
// lpcPoly replaced by what the decoder will rebuild; fires "post quan".
uint16_t quantize_frame_params(QuantizerState *state, FrameParams *params);
// Encoder, second pass: amplitude and energy indices; fires nothing.
uint16_t quantize_amplitudes(QuantizerState *state, FrameParams *params);
// Decoder: every parameter from the held indices; fires "post unquan".
uint16_t dequantize_frame_params(QuantizerState *state, FrameParams *params);
