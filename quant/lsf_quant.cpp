#include "quant/lsf_quant.h"

#include "quant/quant_tables.h"

namespace qkd {

namespace {
constexpr float kSearchGuard = 3999.0f;  // the tenth LSF must stay below this
constexpr float kTopLimit = 3900.0f;
constexpr float kTopSpacing = 40.0f;
}  // namespace

void lsf_quantize(float *lsf, uint16_t *index, const float *const *tables, const int32_t *maxIndex) {
  // L[i] holds the quantized LSF i-1 (0 for i = 0); L[i+1], L[i+2] are still unquantized.
  float L[kLpcOrder + 2];
  L[0] = 0.0f;
  for (int i = 0; i < kLpcOrder; ++i) L[i + 1] = lsf[i];
  L[kLpcOrder + 1] = kSearchGuard;

  for (int i = 0; i < kLpcOrder; ++i) {
    const float *T = tables[i];
    const float t = L[i + 1] - L[i];
    float d = t - T[0];
    float best = d * d;
    int bestIndex = 0;  // always admissible, even when it reaches the successor
    for (int j = 1; j <= maxIndex[i]; ++j) {
      d = t - T[j];
      const float e = d * d;
      if (e > best) break;  // the table ascends: the error only grows from here
      const float candidate = L[i] + T[j];
      if (candidate < L[i + 2]) {
        best = e;
        bestIndex = j;
      }
    }
    index[i] = static_cast<uint16_t>(bestIndex);
    L[i + 1] = L[i] + T[bestIndex];
  }
  for (int i = 0; i < kLpcOrder; ++i) lsf[i] = L[i + 1];
}

void lsf_dequantize(const uint16_t *index, float *lsf, const float *const *tables) {
  lsf[0] = tables[0][index[0]];
  for (int i = 1; i < kLpcOrder; ++i) lsf[i] = lsf[i - 1] + tables[i][index[i]];
  if (lsf[kLpcOrder - 1] > kTopLimit) {
    lsf[kLpcOrder - 1] = kTopLimit;
    for (int i = kLpcOrder - 2; i >= 0; --i) {
      const float limit = lsf[i + 1] - kTopSpacing;
      if (!(limit < lsf[i])) break;
      lsf[i] = limit;
    }
  }
}

}  // namespace qkd
