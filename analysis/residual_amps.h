// Residual harmonic amplitudes: the frame's spectrum divided by the quantized
// LPC envelope, at the voiced harmonics and in fixed 64 Hz noise bands.
#pragma once

#include <cstdint>

namespace qkd {

struct EncoderState;

// Envelope gain values: bins 0..128 of the 256-point transform. The top bin is
// kept because a harmonic exactly at 127.5 bins rounds up to 128.
constexpr int kEnvelopeGainCount = 129;

// Writes amplitudes and resEnergy of the state's params, may double
// prevPitch, turns specRe into the power spectrum and fires
// "post calc res amps kd". Always returns 0.
uint16_t compute_residual_amplitudes(EncoderState *state);

// out[k], for k = start .. end - 1: the power summed around harmonic k + 1 of
// a grid with spacing f bins. L is the transform length, N the window length.
void band_powers(const float *Pw, int start, int end, float f, float *out, int L, int N);

// out[k] = sqrt(out[k] * gain at harmonic k + 1), spacing f bins of the gain
// array (kEnvelopeGainCount entries); *sum gets the total of the products.
void apply_envelope(const float *gain, int start, int end, float f, float *out, float *sum);

}  // namespace qkd
