// Small vector helpers shared by analysis, quantization and synthesis.
#pragma once

namespace qkd {

// Sum of a[i] * b[i] for i < n, accumulated in double and returned unrounded;
// n <= 0 gives 0.
double dot_product(const float *a, const float *b, int n);

// r[k] = dot_product(x, x + first + k, n - first - k) for every k < count,
// each sum formed exactly as dot_product forms it.
void lagged_autocorrelation(const float *x, int n, int first, int count, double *r);

}  // namespace qkd
