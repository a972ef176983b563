// Scalar LSF quantization: the first LSF coded directly, every further one as
// its step from the previous one as it will be decoded (closed loop).
#pragma once

#include <cstdint>

namespace qkd {

// Writes index[0..9] and replaces lsf by the quantized LSFs (before the top
// limit applied by lsf_dequantize). Each quantized LSF that takes a step
// above the smallest stays below the next unquantized LSF (or below 3999 Hz).
void lsf_quantize(float *lsf, uint16_t *index, const float *const *tables, const int32_t *maxIndex);
// Rebuilds the LSFs from the steps; a top LSF above 3900 Hz is clamped there
// and the ones below pushed down to 40 Hz spacing as needed.
void lsf_dequantize(const uint16_t *index, float *lsf, const float *const *tables);

}  // namespace qkd
