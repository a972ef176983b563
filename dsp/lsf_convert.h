// Conversions between the inverse filter A(z) = a[0] + a[1] z^-1 + ... + a[p] z^-p
// (a[0] = 1) and its line spectral frequencies in Hz, ascending.
#pragma once

#include <cstdint>

namespace qkd {

// Highest even order the conversions accept; the engine uses 10.
inline constexpr int kLsfMaxOrder = 20;

// LSFs of a (p + 1 coefficients, p even, 2 <= p <= kLsfMaxOrder) at sampling
// rate fs. Returns 0 when every root was found and 1 when the evenly spaced
// fallback grid was written instead; lsf is usable either way. An order out of
// range writes nothing and returns 1.
uint16_t lpc_to_lsf(const float *a, int p, float fs, float *lsf);

// A(z) from p LSFs (p even, 2 <= p <= kLsfMaxOrder); scale is 1 / fs.
void lsf_to_lpc(const float *lsf, int p, float scale, float *a);

// Roots of c[4] x^4 + c[3] x^3 + c[2] x^2 + c[1] x + c[0] in closed form,
// descending when all four are real and well separated; otherwise some come
// out out of order or not a number.
void solve_quartic(const float *c, float *roots);

}  // namespace qkd
