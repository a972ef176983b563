// Small vector helpers shared by analysis, quantization and synthesis.
#pragma once

namespace qkd {

// Sum of a[i] * b[i] for i < n, accumulated in double and returned unrounded;
// n <= 0 gives 0.
double dot_product(const float *a, const float *b, int n);

}  // namespace qkd
