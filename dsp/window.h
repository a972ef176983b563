// Symmetric analysis windows stored as their first half.
#pragma once

namespace qkd {

// Modified Bessel function of the first kind, order 0, from its first 21 series terms in float.
float bessel_i0(float x);
// Fills the first (N + 1) / 2 values of a symmetric Kaiser window.
void kaiser_half_window(float *w, int N, float beta);
// Scales a stored half window so that the squares of all N points sum to N.
void normalize_window_power(float *w, int N);
// in and out may be the same array.
void apply_half_window(const float *in, const float *w, float *out, int N);

}  // namespace qkd
