#include "dsp/vector_ops.h"

#include <algorithm>

#include "dsp/simd.h"

namespace qkd {

double dot_product(const float *a, const float *b, int n) { return simd_kernels().dot(a, b, n); }

void lagged_autocorrelation(const float *x, int n, int first, int count, double *r) {
  std::fill(r, r + count, 0.0);
  // Up to m every lag has terms left, so all of them run side by side; the
  // longer sums then take their remaining terms in the same order.
  const int m = std::max(n - (first + count - 1), 0);
  if (m > 0) simd_kernels().lagged_dots(x, x + first, m, count, r);
  for (int k = 0; k < count; ++k) {
    const int lag = first + k;
    double s = r[k];
    for (int i = m; i < n - lag; ++i) s += static_cast<double>(x[i]) * static_cast<double>(x[i + lag]);
    r[k] = s;
  }
}

}  // namespace qkd
