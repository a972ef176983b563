#include "dsp/vector_ops.h"

namespace qkd {

double dot_product(const float *a, const float *b, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

}  // namespace qkd
