// The few kernels that run on vector registers, one table per instruction
// set. Every path computes each lane with the same double operations in the
// same order as the plain loops, so all paths give the same bits; only the
// instruction count differs.
#pragma once

#include <cstdint>

namespace qkd {

enum class SimdPath : int { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

struct SimdKernels {
  // Sum of a[i] * b[i] for i < n, added in index order in double.
  double (*dot)(const float *a, const float *b, int n);
  // sums[k] += sum of x[i] * y[i + k] for i < n, added in index order, for
  // every k < count; y must hold n + count - 1 values.
  void (*lagged_dots)(const float *x, const float *y, int n, int count, double *sums);
  // Butterflies 1 .. q-1 of one split-radix block of 4q complex values at z
  // (interleaved re, im): the lower quarters take the sums, the upper ones
  // (a -+ jc) times w^i and w^3i (conjugated unless forward). Butterfly i
  // reads its twiddles as tw[4 (i stride - 1) ..] = w.re, w.im, w3.re, w3.im;
  // butterfly q/2 uses sqrt(1/2) instead.
  void (*split_butterflies)(float *z, int q, int stride, const float *tw, bool forward);
  // The real transform's split of M complex values into the half spectrum
  // (after a forward complex DFT) and back (before an inverse one): pairs
  // k and M - k for 1 <= k < M/2, with weights w[k - 1] (forward split) or
  // w[k] (inverse split), interleaved re, im; `forward` is the exponent sign.
  void (*forward_split)(float *data, int M, const float *w, bool forward);
  void (*inverse_split)(float *data, int M, const float *w, bool forward);
  // The all-pole recursion of order 10 over work[10 + t], start <= t <
  // start + length: work[10 + t] += float(sum of work[t + i] c[i], i < 10),
  // summed in double in index order.
  void (*all_pole10)(float *work, int start, int length, const float *c);
  // A direct-form-II-transposed filter of order 10 (numerator coefs[0..10],
  // denominator coefs[11..20]) over count samples; in may be out.
  void (*iir10)(const float *in, float *out, int count, const float *coefs, float *state);
  // count cubic-spline reads of the wave table w (w[-1] .. w[258] readable)
  // at the 16.16 ring positions p, p + step, ... (each wrapped by mask), with
  // rows[fraction >> 10] as the four weights; returns the position after.
  std::int32_t (*spline_read)(const float *w, const float (*rows)[4], std::int32_t p, std::int32_t step,
                              std::int32_t mask, int count, float *out);
  // 16-bit samples: rounded half to even (or truncated), held to the 16-bit
  // range, and 0 for a value that is not finite.
  void (*to_pcm)(const float *x, int count, bool truncate, std::int16_t *out);
  // d[e] = sum over j < n of (book[e n + j] - target[j])^2 for e < entries,
  // each summed in float in index order.
  void (*codebook_distances)(const float *book, const float *target, int n, int entries, float *d);
  // A direct-form-II-transposed filter of order 1 .. 4 (numerator coefs[0 ..
  // order], denominator coefs[order + 1 .. 2 order]); in may be out.
  void (*iir_low_order)(const float *in, float *out, int count, const float *coefs, int order, float *state);
};

// The kernels of a path, or null when this build or this CPU cannot run it.
const SimdKernels *simd_kernels_for(SimdPath path);

// The kernels in use: the widest path the CPU runs, or the one the
// environment variable QKD_SIMD names ("scalar", "sse2", "avx2") when it can
// run here. Chosen once per process.
const SimdKernels &simd_kernels();
SimdPath simd_active_path();
const char *simd_path_name(SimdPath path);

}  // namespace qkd
