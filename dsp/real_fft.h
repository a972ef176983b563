// In-place real FFT on n + 2 floats (n = 2^m): forward gives the half spectrum
// X[0] .. X[n/2] as interleaved complex values, inverse takes it back.
// Coefficient tables are built once per size, shared by every instance and
// every thread, and live until the library is unloaded. Sizes up to n = 2048
// (m <= 11) are supported; larger ones leave the data untouched.
#pragma once

namespace qkd {

// Flag word.
inline constexpr unsigned FFT_FORWARD = 1;   // exponent sign e^(-j...); clear: e^(+j...)
inline constexpr unsigned FFT_SCALE = 2;     // multiply the result by 1/n
inline constexpr unsigned FFT_NO_SCALE = 8;  // cancels FFT_SCALE

// data: n + 2 floats. Signal in data[0 .. n-1] before, spectrum after; the
// imaginary parts of bins 0 and n/2 come out as exactly 0.
void real_fft_forward(float *data, int m, unsigned flags);

// data: spectrum X[0] .. X[n/2] (imaginary parts of bins 0 and n/2 ignored);
// afterwards data[0 .. n-1] holds the signal, data[n], data[n+1] untouched.
// Without scaling, inverse(forward(x)) = n * x.
void real_fft_inverse(float *data, int m, unsigned flags);

}  // namespace qkd
