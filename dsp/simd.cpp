// All vector intrinsics of the engine live here. Products of two floats are
// exact in double, so each lane's only rounding is its sequence of additions,
// which every path performs in index order: lanes run across independent
// sums (lags), or, for a single sum, the products are formed side by side
// and added one at a time.
#include "dsp/simd.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
// Follows the compiler's own target setting, so simd_kernels_for can hand out the SSE2 table
// without a run-time check: a build that defines __SSE2__ already requires such a processor.
#define QKD_HAVE_SSE2 1
#endif
// The 32-bit Windows ABI keeps the stack 4-byte aligned, and GCC cannot keep
// 32-byte spills aligned there: that target stays with SSE2.
#if defined(__x86_64__) || (defined(__i386__) && !defined(_WIN32))
#include <immintrin.h>
// Depends on the architecture alone, not on __AVX2__: the functions are compiled into builds for
// older processors too, and cpu_has_avx2 decides at run time whether their table may be used.
#define QKD_HAVE_AVX2 1
// Allows AVX2 instructions in the marked function alone while the rest of the file keeps the
// baseline target. Every function that uses 256-bit intrinsics needs it, the inline helpers and
// templates included.
#define QKD_AVX2 __attribute__((target("avx2")))
#endif

namespace qkd {

namespace {

// The reference for the vector versions: one running sum in index order. Two 24-bit significands
// give a product of at most 48 bits, which fits the 53 of a double, so only the additions round.
// An n of 0 gives 0.
double dot_scalar(const float *a, const float *b, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// Adds to what sums[k] already holds, so the caller sets the starting values. Lag k reads y[k .. k
// + n - 1], hence y needs n + count - 1 values: n = 3 and count = 2 read y[0] to y[3]. Starting at
// first lets a vector version leave its last lags to this loop.
void lagged_dots_scalar_from(const float *x, const float *y, int n, int first, int count, double *sums) {
  for (int k = first; k < count; ++k) {
    double s = sums[k];
    for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * static_cast<double>(y[i + k]);
    sums[k] = s;
  }
}

void lagged_dots_scalar(const float *x, const float *y, int n, int count, double *sums) {
  lagged_dots_scalar_from(x, y, n, 0, count, sums);
}

// Has to stay equal to the constant of the same name in real_fft.cpp, which serves the same middle
// butterfly in the short blocks that never reach these kernels.
constexpr float kSqrtHalf = 0.70710677f;
// The twiddles of the middle butterfly, w^(M/8) and w^(3M/8).
constexpr float kMiddleTwiddles[4] = {kSqrtHalf, -kSqrtHalf, -kSqrtHalf, -kSqrtHalf};

// Butterfly i of a block of 4 * q complex values, in place. w holds four floats, the real and
// imaginary part of the first twiddle and then of the second. It performs the same operations as
// the butterfly in real_fft.cpp, and the vector versions must match it bit for bit.
template <bool kForward>
inline void butterfly_scalar(float *z, int i, int q, const float *w) {
  // Neighbouring quarters lie q complex values, or 2 * q floats, apart: for q = 4 and i = 1 the
  // four pointers are z + 2, z + 10, z + 18 and z + 26.
  float *p0 = z + 2 * i;
  float *p1 = p0 + 2 * q;
  float *p2 = p1 + 2 * q;
  float *p3 = p2 + 2 * q;
  // Both differences are taken before the sums overwrite the lower two quarters, which they still
  // need as input.
  const float ar = p0[0] - p2[0], ai = p0[1] - p2[1];
  const float cr = p1[0] - p3[0], ci = p1[1] - p3[1];
  p0[0] = p0[0] + p2[0];
  p0[1] = p0[1] + p2[1];
  p1[0] = p1[0] + p3[0];
  p1[1] = p1[1] + p3[1];
  const float mr = ar + ci, mi = ai - cr;  // a - jc
  const float pr = ar - ci, pi = ai + cr;  // a + jc
  // The direction decides which of the two combinations goes to the third quarter and which to the
  // fourth; the inverse swaps them and, below, multiplies by the conjugate twiddles.
  const float ur = kForward ? mr : pr, ui = kForward ? mi : pi;
  const float vr = kForward ? pr : mr, vi = kForward ? pi : mi;
  if constexpr (kForward) {
    p2[0] = ur * w[0] - ui * w[1];
    p2[1] = ur * w[1] + ui * w[0];
    p3[0] = vr * w[2] - vi * w[3];
    p3[1] = vr * w[3] + vi * w[2];
  } else {
    p2[0] = ur * w[0] + ui * w[1];
    p2[1] = ui * w[0] - ur * w[1];
    p3[0] = vr * w[2] + vi * w[3];
    p3[1] = vi * w[2] - vr * w[3];
  }
}

// Entry i * stride of the pair table, counted from 1, at four floats a pair. With M = 64 and a
// block of 16, q = 4 and stride = 4: i = 1 reads from tw + 12, while i = 2 is the middle and takes
// the constants, whose bits can differ from the recurrence's.
inline const float *twiddles_of(int i, int q, int stride, const float *tw) {
  return i == q / 2 ? kMiddleTwiddles : tw + 4 * (i * stride - 1);
}

// Starts at 1 because split_radix_block has already done butterfly 0, whose twiddles are 1, before
// it calls the kernel.
void split_butterflies_scalar(float *z, int q, int stride, const float *tw, bool forward) {
  for (int i = 1; i < q; ++i) {
    if (forward)
      butterfly_scalar<true>(z, i, q, twiddles_of(i, q, stride, tw));
    else
      butterfly_scalar<false>(z, i, q, twiddles_of(i, q, stride, tw));
  }
}

// Turns bins k and M - k of the half-length complex transform into the same two bins of the real
// spectrum. Each result needs values from both bins, so all four floats are read before the first
// is written.
void forward_split_one(float *data, int M, int k, const float *w, bool forward) {
  const int j = M - k;
  const float Ar = data[2 * k], Ai = data[2 * k + 1];
  const float Br = data[2 * j], Bi = data[2 * j + 1];
  // The forward weights begin with the one for k = 1, hence the k - 1; the inverse table below
  // begins at 0 and is indexed by k itself.
  const float c = w[2 * (k - 1)], s = w[2 * (k - 1) + 1];
  const float p = Ar - Br;
  const float q = Ai + Bi;
  if (forward) {
    const float V = q * c + p * s;
    const float U = q * s - p * c;
    data[2 * k] = Br + V;
    data[2 * k + 1] = U - Bi;
    data[2 * j] = Ar - V;
    data[2 * j + 1] = U - Ai;
  } else {
    const float V = q * c - p * s;
    const float W = q * s + p * c;
    data[2 * k] = Ar + V;
    data[2 * k + 1] = Ai - W;
    data[2 * j] = Br - V;
    data[2 * j + 1] = Bi - W;
  }
}

// Undoes the forward split for bins k and M - k, again reading both before writing. It works with
// plain sums, not halves, so its output has twice the scale; real_fft_inverse doubles the middle
// bin to match.
void inverse_split_one(float *data, int M, int k, const float *w, bool forward) {
  const int j = M - k;
  const float Ar = data[2 * k], Ai = data[2 * k + 1];
  const float Br = data[2 * j], Bi = data[2 * j + 1];
  const float wr = w[2 * k], wi = w[2 * k + 1];
  const float a = Ar - Br;
  const float e = Ai + Bi;
  const float S = Ar + Br;
  const float D = Ai - Bi;
  float tt, u;
  if (forward) {
    tt = a * wr - e * wi;
    u = -a * wi - e * wr;
  } else {
    tt = a * wr + e * wi;
    u = a * wi - e * wr;
  }
  data[2 * k] = S + u;
  data[2 * k + 1] = D + tt;
  data[2 * j] = S - u;
  data[2 * j + 1] = tt - D;
}

// Bins pair up from the outside in and the loop stops short of the middle, which would pair with
// itself. For M = 8 the pairs are 1 and 7, 2 and 6, 3 and 5; bins 0 and 4 are left to
// real_fft_forward. An M of 1 or 2 has no pairs.
void forward_split_scalar(float *data, int M, const float *w, bool forward) {
  for (int k = 1; k < M / 2; ++k) forward_split_one(data, M, k, w, forward);
}

void inverse_split_scalar(float *data, int M, const float *w, bool forward) {
  for (int k = 1; k < M / 2; ++k) inverse_split_one(data, M, k, w, forward);
}

// A double at or beyond this magnitude rounds to an infinite float; spelled
// out so the conversion never leaves the float range.
constexpr double kFloatOverflow = static_cast<double>(FLT_MAX) + 0x1p103;

// The limit lies half a float step above FLT_MAX, where the tie already rounds to infinity, hence
// >= and not >. A NaN fails the comparison and passes through the cast as NaN.
float to_float(double y) {
  if (std::fabs(y) >= kFloatOverflow) return y > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(y);
}

// Adds to each work[10 + t] the weighted sum of the ten values before it, oldest first, so c[9]
// weighs the immediate predecessor. Each result is an input of the next ten, so samples must run
// in order, and the ten values before work[10 + start] must be in place.
void all_pole10_scalar(float *work, int start, int length, const float *c) {
  for (int t = start; t < start + length; ++t) {
    // Two roundings per sample, the double sum to float and then the float addition. Adding in
    // double and rounding once would give other bits than the vector version.
    const float y = to_float(dot_scalar(work + t, c, 10));
    work[10 + t] = work[10 + t] + y;
  }
}

// Tenth-order recursive filter with ten state values that carry over from call to call. coefs
// holds 21 floats, b[0..10] and then a[1..10]; a is offset by 10 so that its index equals the
// delay, and a[0], which is really b[10], is not read. in and out may be the same array, as in[n]
// is read first.
void iir10_scalar(const float *in, float *out, int count, const float *coefs, float *state) {
  const float *b = coefs;
  const float *a = coefs + 10;  // a[1..10]
  for (int n = 0; n < count; ++n) {
    const float x = in[n];
    const float y = b[0] * x + state[0];
    // Ascending order matters: state[i - 1] takes the old state[i] before the next pass replaces
    // it. The difference of the products is formed first and the state added last, the order the
    // vector versions keep.
    for (int i = 1; i < 10; ++i) state[i - 1] = b[i] * x - a[i] * y + state[i];
    state[9] = b[10] * x - a[10] * y;
    out[n] = y;
  }
}

// The position has 16 fraction bits, and its whole part i selects w[i - 1] to w[i + 2]. The table
// therefore needs one readable value before the lowest position and two after the highest.
inline float spline_one(const float *w, const float *c, std::int32_t p) {
  const int i = p >> 16;
  return c[0] * w[i - 1] + c[1] * w[i] + c[2] * w[i + 1] + c[3] * w[i + 2];
}

// The top 6 of the 16 fraction bits choose one of 64 weight rows: p = 164864 is 2 * 65536 + 33792,
// so i = 2 and the row is 33792 >> 10 = 33. The position is masked after every step and returned,
// so a later call can go on from there.
std::int32_t spline_read_scalar(const float *w, const float (*rows)[4], std::int32_t p, std::int32_t step,
                                std::int32_t mask, int count, float *out) {
  for (int k = 0; k < count; ++k) {
    out[k] = spline_one(w, rows[(p & 65535) >> 10], p);
    p = (p + step) & mask;
  }
  return p;
}

// Round half to even without depending on the floating-point environment.
std::int16_t round_even(float x) {
  // Infinities and NaN become silence, not a limit value. The two range checks that follow keep
  // the final cast within 16 bits.
  if (!std::isfinite(x)) return 0;
  if (x > 32767.0f) return 32767;
  if (x < -32768.0f) return -32768;
  const float f = std::floor(x);
  const float diff = x - f;  // exact for values of this range
  // Starts from the floor and moves up when the rest is above one half, or equal to it with an odd
  // floor: 2.5 stays 2, 3.5 becomes 4, and -2.5 has floor -3 and becomes -2.
  float r = f;
  if (diff > 0.5f || (diff == 0.5f && (static_cast<int>(f) & 1) != 0)) r = f + 1.0f;
  return static_cast<std::int16_t>(r);
}

std::int16_t truncate_pcm(float x) {
  if (!std::isfinite(x)) return 0;
  if (x > 32767.0f) return 32767;
  if (x < -32768.0f) return -32768;
  return static_cast<std::int16_t>(x);
}

void to_pcm_scalar(const float *x, int count, bool truncate, std::int16_t *out) {
  for (int i = 0; i < count; ++i) out[i] = truncate ? truncate_pcm(x[i]) : round_even(x[i]);
}

// Squared distance from target to each of the entries, stored one after another with n floats
// each. The sum is kept in single precision and rounds at every step, so a vector version must add
// the terms in the same order of j.
void codebook_distances_scalar(const float *book, const float *target, int n, int entries, float *d) {
  for (int e = 0; e < entries; ++e) {
    const float *vec = book + e * n;
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) {
      const float diff = vec[j] - target[j];
      sum = sum + diff * diff;
    }
    d[e] = sum;
  }
}

// iir10_scalar for a variable order: coefs holds b[0..order] and then a[1..order], 2 * order + 1
// floats in all. order must be at least 1, since state[order - 1] is written for every sample.
void iir_low_order_scalar(const float *in, float *out, int count, const float *coefs, int order, float *state) {
  const float *b = coefs;
  const float *a = coefs + order;  // a[1..order]
  for (int n = 0; n < count; ++n) {
    const float x = in[n];
    const float y = b[0] * x + state[0];
    for (int i = 1; i < order; ++i) state[i - 1] = b[i] * x - a[i] * y + state[i];
    state[order - 1] = b[order] * x - a[order] * y;
    out[n] = y;
  }
}

// The entries are matched to the members of SimdKernels by position. forward_split and
// inverse_split have the same signature, so swapping two such entries would still compile.
constexpr SimdKernels kScalarKernels{
    dot_scalar,          lagged_dots_scalar, split_butterflies_scalar, forward_split_scalar, inverse_split_scalar,
    all_pole10_scalar,   iir10_scalar,       spline_read_scalar,       to_pcm_scalar,        codebook_distances_scalar,
    iir_low_order_scalar};

#ifdef QKD_HAVE_SSE2

// Adds both lanes of p to the low lane of s, low lane first.
inline __m128d add_both(__m128d s, __m128d p) {
  // Each addition touches the low lane alone, giving (s + p0) + p1. Adding p0 and p1 to each other
  // first would save a step but round differently from dot_scalar.
  s = _mm_add_sd(s, p);
  return _mm_add_sd(s, _mm_unpackhi_pd(p, p));
}

// Forms four products at a time but adds them one by one, so the result has the same bits as
// dot_scalar. For n = 10 two blocks cover indices 0 to 7 and the scalar loop carries the same sum
// on through 8 and 9.
double dot_sse2(const float *a, const float *b, int n) {
  __m128d s = _mm_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 va = _mm_loadu_ps(a + i);
    const __m128 vb = _mm_loadu_ps(b + i);
    const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(va), _mm_cvtps_pd(vb));
    // The conversion to double takes the low two floats of a register, so movehl first brings the
    // upper two down.
    const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(va, va)), _mm_cvtps_pd(_mm_movehl_ps(vb, vb)));
    s = add_both(s, lo);
    s = add_both(s, hi);
  }
  double sum = _mm_cvtsd_f64(s);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// Lags k and k + 1, the first starting from first.
inline void lagged_pair_sse2(const float *x, const float *y, int n, int k, double first, double *sums) {
  // The first lane's start is a parameter because sums[k] may already hold a finished result when
  // the pair serves a leftover lag.
  __m128d s = _mm_setr_pd(first, sums[k + 1]);
  const float *yk = y + k;
  for (int i = 0; i < n; ++i) {
    const __m128d xi = _mm_set1_pd(static_cast<double>(x[i]));
    // Loads exactly two floats. At i = n - 1 that ends at y[k + n], the last value lag k + 1
    // needs; a four-float load could run past the end of y.
    const __m128 v = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(yk + i)));
    s = _mm_add_pd(s, _mm_mul_pd(xi, _mm_cvtps_pd(v)));
  }
  _mm_storeu_pd(sums + k, s);
}

void lagged_dots_sse2(const float *x, const float *y, int n, int count, double *sums) {
  // An odd lag left over runs as the second lane of a pair whose first lane
  // repeats the lag before it from that lag's starting value: the same
  // operations, so the same sum again.
  const bool odd = count % 2 == 1 && count >= 2;
  // Saved before the loops below replace sums[count - 2] with its result. For count = 11, lags 0
  // to 7 run as a block and 8 and 9 as a pair; lag 10 then runs beside a repeat of lag 9, which
  // must start from its original value or it would be summed twice.
  const double before = odd ? sums[count - 2] : 0.0;
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    __m128d s0 = _mm_loadu_pd(sums + k), s1 = _mm_loadu_pd(sums + k + 2);
    __m128d s2 = _mm_loadu_pd(sums + k + 4), s3 = _mm_loadu_pd(sums + k + 6);
    const float *yk = y + k;
    for (int i = 0; i < n; ++i) {
      const __m128d xi = _mm_set1_pd(static_cast<double>(x[i]));
      const __m128 v0 = _mm_loadu_ps(yk + i);
      const __m128 v1 = _mm_loadu_ps(yk + i + 4);
      s0 = _mm_add_pd(s0, _mm_mul_pd(xi, _mm_cvtps_pd(v0)));
      s1 = _mm_add_pd(s1, _mm_mul_pd(xi, _mm_cvtps_pd(_mm_movehl_ps(v0, v0))));
      s2 = _mm_add_pd(s2, _mm_mul_pd(xi, _mm_cvtps_pd(v1)));
      s3 = _mm_add_pd(s3, _mm_mul_pd(xi, _mm_cvtps_pd(_mm_movehl_ps(v1, v1))));
    }
    _mm_storeu_pd(sums + k, s0);
    _mm_storeu_pd(sums + k + 2, s1);
    _mm_storeu_pd(sums + k + 4, s2);
    _mm_storeu_pd(sums + k + 6, s3);
  }
  for (; k + 2 <= count; k += 2) lagged_pair_sse2(x, y, n, k, sums[k], sums);
  if (odd)
    lagged_pair_sse2(x, y, n, count - 2, before, sums);
  else
    lagged_dots_scalar_from(x, y, n, k, count, sums);
}

// Sign bits of the real (even) or the imaginary (odd) lanes: x + (y ^ sign)
// is x - y in those lanes, exactly as IEEE defines subtraction.
inline __m128 sign_even() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }
// _mm_set_epi32 lists the highest lane first, so the sign bits land in lanes 1 and 3, the
// imaginary parts.
inline __m128 sign_odd() { return _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)); }

// Two complex products u w side by side, or u conj(w): the four real
// products of each, then one addition or subtraction per part.
template <bool kForward>
inline __m128 complex_mul2(__m128 u, __m128 w) {
  const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
  const __m128 us = _mm_shuffle_ps(u, u, _MM_SHUFFLE(2, 3, 0, 1));
  const __m128 t1 = _mm_mul_ps(u, wr);   // ur wr, ui wr
  const __m128 t2 = _mm_mul_ps(us, wi);  // ui wi, ur wi
  // Flipping the sign in the real lanes gives ur wr - ui wi and ui wr + ur wi, the plain product;
  // flipping it in the imaginary lanes gives the product with conj(w). Each part rounds as in
  // butterfly_scalar, since swapping the terms of a sum does not change it.
  return _mm_add_ps(t1, _mm_xor_ps(t2, kForward ? sign_even() : sign_odd()));
}

// Butterflies i and i + 1 together.
template <bool kForward>
inline void butterfly_pair_sse2(float *z, int i, int q, const float *wa, const float *wb) {
  // Needs i + 1 < q, so that the two complex values loaded from each quarter stay inside it and
  // the four stores cannot overlap.
  float *p0 = z + 2 * i;
  float *p1 = p0 + 2 * q;
  float *p2 = p1 + 2 * q;
  float *p3 = p2 + 2 * q;
  const __m128 x0 = _mm_loadu_ps(p0), x1 = _mm_loadu_ps(p1);
  const __m128 x2 = _mm_loadu_ps(p2), x3 = _mm_loadu_ps(p3);
  const __m128 a = _mm_sub_ps(x0, x2);
  const __m128 c = _mm_sub_ps(x1, x3);
  _mm_storeu_ps(p0, _mm_add_ps(x0, x2));
  _mm_storeu_ps(p1, _mm_add_ps(x1, x3));
  const __m128 cs = _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 3, 0, 1));  // ci, cr
  const __m128 minus = _mm_add_ps(a, _mm_xor_ps(cs, sign_odd()));   // ar + ci, ai - cr
  const __m128 plus = _mm_add_ps(a, _mm_xor_ps(cs, sign_even()));   // ar - ci, ai + cr
  const __m128 ta = _mm_loadu_ps(wa), tb = _mm_loadu_ps(wb);
  // ta and tb each hold one butterfly's two twiddles. movelh joins the low halves into the first
  // twiddles of i and i + 1; movehl takes its low half from the second argument, hence the
  // reversed order for the other two.
  const __m128 w1 = _mm_movelh_ps(ta, tb);
  const __m128 w3 = _mm_movehl_ps(tb, ta);
  _mm_storeu_ps(p2, complex_mul2<kForward>(kForward ? minus : plus, w1));
  _mm_storeu_ps(p3, complex_mul2<kForward>(kForward ? plus : minus, w3));
}

template <bool kForward>
void split_butterflies_sse2_dir(float *z, int q, int stride, const float *tw) {
  // The indices 1 to q - 1 are odd in number when q is a power of two, so one butterfly is left
  // for the scalar code: q = 8 runs 1 and 2, 3 and 4, 5 and 6, then 7 alone.
  int i = 1;
  for (; i + 1 < q; i += 2)
    butterfly_pair_sse2<kForward>(z, i, q, twiddles_of(i, q, stride, tw), twiddles_of(i + 1, q, stride, tw));
  if (i < q) butterfly_scalar<kForward>(z, i, q, twiddles_of(i, q, stride, tw));
}

void split_butterflies_sse2(float *z, int q, int stride, const float *tw, bool forward) {
  if (forward)
    split_butterflies_sse2_dir<true>(z, q, stride, tw);
  else
    split_butterflies_sse2_dir<false>(z, q, stride, tw);
}

// Four values of the lower and four of the mirrored upper half: re and im
// of k0 .. k0 + 3, and of M - k0 .. M - k0 - 3 in that order.
struct Quad {
  __m128 re, im;
};

inline Quad load_lower(const float *p) {
  const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4);
  // Separates the interleaved values: positions 0 and 2 of each register are real parts, 1 and 3
  // imaginary parts.
  return {_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1))};
}

inline void store_lower(float *p, Quad q) {
  _mm_storeu_ps(p, _mm_unpacklo_ps(q.re, q.im));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(q.re, q.im));
}

// p points at complex M - k0 - 3.
inline Quad load_upper(const float *p) {
  const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4);
  // Taking v1 before v0, and the later complex of each first, reverses the memory order. Lane 0
  // then holds bin M - k0, the partner of bin k0 in lane 0 of load_lower.
  return {_mm_shuffle_ps(v1, v0, _MM_SHUFFLE(0, 2, 0, 2)), _mm_shuffle_ps(v1, v0, _MM_SHUFFLE(1, 3, 1, 3))};
}

inline void store_upper(float *p, Quad q) {
  const __m128 lo = _mm_unpacklo_ps(q.re, q.im);  // M - k0, M - k0 - 1
  const __m128 hi = _mm_unpackhi_ps(q.re, q.im);  // M - k0 - 2, M - k0 - 3
  // Memory runs upwards while the lanes run downwards from M - k0, so the two complex values in
  // each register trade places before they are stored.
  _mm_storeu_ps(p + 4, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
  _mm_storeu_ps(p, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
}

template <bool kForward>
void forward_split_sse2_dir(float *data, int M, const float *w) {
  int k = 1;
  // The bound keeps the four lower bins below the middle and so clear of the four upper ones. For
  // M = 16 one pass handles bins 1 to 4 with 15 to 12, and the scalar loop finishes 5, 6 and 7;
  // bin 8 is not touched.
  for (; k + 3 < M / 2; k += 4) {
    const Quad A = load_lower(data + 2 * k);
    const Quad B = load_upper(data + 2 * (M - k - 3));
    const Quad W = load_lower(w + 2 * (k - 1));
    const __m128 p = _mm_sub_ps(A.re, B.re);
    const __m128 q = _mm_add_ps(A.im, B.im);
    Quad lower, upper;
    if constexpr (kForward) {
      // The same products and the same order of additions as in forward_split_one; a regrouped
      // formula would be equal on paper but not in its rounding.
      const __m128 V = _mm_add_ps(_mm_mul_ps(q, W.re), _mm_mul_ps(p, W.im));
      const __m128 U = _mm_sub_ps(_mm_mul_ps(q, W.im), _mm_mul_ps(p, W.re));
      lower = {_mm_add_ps(B.re, V), _mm_sub_ps(U, B.im)};
      upper = {_mm_sub_ps(A.re, V), _mm_sub_ps(U, A.im)};
    } else {
      const __m128 V = _mm_sub_ps(_mm_mul_ps(q, W.re), _mm_mul_ps(p, W.im));
      const __m128 Wv = _mm_add_ps(_mm_mul_ps(q, W.im), _mm_mul_ps(p, W.re));
      lower = {_mm_add_ps(A.re, V), _mm_sub_ps(A.im, Wv)};
      upper = {_mm_sub_ps(B.re, V), _mm_sub_ps(B.im, Wv)};
    }
    store_lower(data + 2 * k, lower);
    store_upper(data + 2 * (M - k - 3), upper);
  }
  for (; k < M / 2; ++k) forward_split_one(data, M, k, w, kForward);
}

template <bool kForward>
void inverse_split_sse2_dir(float *data, int M, const float *w) {
  int k = 1;
  for (; k + 3 < M / 2; k += 4) {
    const Quad A = load_lower(data + 2 * k);
    const Quad B = load_upper(data + 2 * (M - k - 3));
    // Starts at weight k, not k - 1, because the inverse table has an entry for bin 0.
    const Quad W = load_lower(w + 2 * k);
    const __m128 a = _mm_sub_ps(A.re, B.re);
    const __m128 e = _mm_add_ps(A.im, B.im);
    const __m128 S = _mm_add_ps(A.re, B.re);
    const __m128 D = _mm_sub_ps(A.im, B.im);
    __m128 tt, u;
    if constexpr (kForward) {
      tt = _mm_sub_ps(_mm_mul_ps(a, W.re), _mm_mul_ps(e, W.im));
      // Flips the sign bit as the scalar -a does. Subtracting from zero would turn +0 into +0
      // instead of -0.
      const __m128 minusA = _mm_xor_ps(a, _mm_set1_ps(-0.0f));
      u = _mm_sub_ps(_mm_mul_ps(minusA, W.im), _mm_mul_ps(e, W.re));
    } else {
      tt = _mm_add_ps(_mm_mul_ps(a, W.re), _mm_mul_ps(e, W.im));
      u = _mm_sub_ps(_mm_mul_ps(a, W.im), _mm_mul_ps(e, W.re));
    }
    store_lower(data + 2 * k, {_mm_add_ps(S, u), _mm_add_ps(D, tt)});
    store_upper(data + 2 * (M - k - 3), {_mm_sub_ps(S, u), _mm_sub_ps(tt, D)});
  }
  for (; k < M / 2; ++k) inverse_split_one(data, M, k, w, kForward);
}

void forward_split_sse2(float *data, int M, const float *w, bool forward) {
  if (forward)
    forward_split_sse2_dir<true>(data, M, w);
  else
    forward_split_sse2_dir<false>(data, M, w);
}

void inverse_split_sse2(float *data, int M, const float *w, bool forward) {
  if (forward)
    inverse_split_sse2_dir<true>(data, M, w);
  else
    inverse_split_sse2_dir<false>(data, M, w);
}

// Reads two floats and no more. In all_pole10_sse2 the last load ends at work[t + 9], just before
// the value being updated.
inline __m128d load_two_as_double(const float *p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// Only the ten products of one sample are formed side by side. The samples still run one after
// another, because each output is read back as input for the next.
void all_pole10_sse2(float *work, int start, int length, const float *c) {
  const __m128d c0 = load_two_as_double(c), c1 = load_two_as_double(c + 2), c2 = load_two_as_double(c + 4);
  const __m128d c3 = load_two_as_double(c + 6), c4 = load_two_as_double(c + 8);
  for (int t = start; t < start + length; ++t) {
    const float *x = work + t;
    const __m128 v0 = _mm_loadu_ps(x), v1 = _mm_loadu_ps(x + 4);
    __m128d s = _mm_setzero_pd();
    // The pairs are added from c[0] up to c[9], the order of dot_scalar, so the double sum has the
    // same bits before it is rounded to float.
    s = add_both(s, _mm_mul_pd(_mm_cvtps_pd(v0), c0));
    s = add_both(s, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v0, v0)), c1));
    s = add_both(s, _mm_mul_pd(_mm_cvtps_pd(v1), c2));
    s = add_both(s, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v1, v1)), c3));
    s = add_both(s, _mm_mul_pd(load_two_as_double(x + 8), c4));
    // Rounds exactly as to_float does: beyond the float range to infinity.
    const __m128 y = _mm_cvtsd_ss(_mm_setzero_ps(), s);
    _mm_store_ss(work + 10 + t, _mm_add_ss(_mm_load_ss(work + 10 + t), y));
  }
}

// The state shifted down one lane: lanes past the end hold -0, which adds
// nothing to any value (x + (-0) is x, also for x = -0), so the last
// coefficients share the vector code with the others.
inline __m128 shift_in(__m128 lo, __m128 hi) {
  const __m128 t = _mm_move_ss(lo, hi);  // hi0, lo1, lo2, lo3
  // The rotation yields lo1, lo2, lo3, hi0: every value moves down one index, as state[i - 1]
  // takes state[i] in the scalar filter.
  return _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 3, 2, 1));
}

void iir10_sse2(const float *in, float *out, int count, const float *coefs, float *state) {
  const __m128 pad = _mm_set1_ps(-0.0f);
  __m128 s0 = _mm_loadu_ps(state), s1 = _mm_loadu_ps(state + 4);
  // Ten state values fill two and a half registers. Lanes 2 and 3 here are padding; their contents
  // never move into a real lane, because t2 takes lane 1 alone from s2 and fills the rest from
  // pad.
  __m128 s2 = _mm_setr_ps(state[8], state[9], -0.0f, -0.0f);
  const float b0 = coefs[0];
  const __m128 B0 = _mm_loadu_ps(coefs + 1), B1 = _mm_loadu_ps(coefs + 5);
  const __m128 B2 = _mm_setr_ps(coefs[9], coefs[10], 0.0f, 0.0f);
  // a[1] sits at coefs[11], right after b[10], so the three A registers hold a[1..4], a[5..8] and
  // a[9..10].
  const __m128 A0 = _mm_loadu_ps(coefs + 11), A1 = _mm_loadu_ps(coefs + 15);
  const __m128 A2 = _mm_setr_ps(coefs[19], coefs[20], 0.0f, 0.0f);
  for (int n = 0; n < count; ++n) {
    const float x = in[n];
    // The output uses state[0] from before this sample's update, so it has to be computed before
    // s0 is replaced.
    const float y = b0 * x + _mm_cvtss_f32(s0);
    const __m128 X = _mm_set1_ps(x), Y = _mm_set1_ps(y);
    const __m128 t0 = shift_in(s0, s1);                                                   // s1 .. s4
    const __m128 t1 = shift_in(s1, s2);                                                   // s5 .. s8
    const __m128 t2 = _mm_move_ss(pad, _mm_shuffle_ps(s2, s2, _MM_SHUFFLE(1, 1, 1, 1)));  // s9, -0, -0, -0
    s0 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(B0, X), _mm_mul_ps(A0, Y)), t0);
    s1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(B1, X), _mm_mul_ps(A1, Y)), t1);
    s2 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(B2, X), _mm_mul_ps(A2, Y)), t2);
    out[n] = y;
  }
  _mm_storeu_ps(state, s0);
  _mm_storeu_ps(state + 4, s1);
  // Writes the low two lanes only, state[8] and state[9]; a full store would run two floats past
  // the ten state values.
  _mm_storel_pi(reinterpret_cast<__m64 *>(state + 8), s2);
}

std::int32_t spline_read_sse2(const float *w, const float (*rows)[4], std::int32_t p, std::int32_t step,
                              std::int32_t mask, int count, float *out) {
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    // Four reads side by side: each sample's four table values and four
    // weights, turned so that one register holds one term of all four.
    __m128 w0 = _mm_loadu_ps(w + (p >> 16) - 1), c0 = _mm_loadu_ps(rows[(p & 65535) >> 10]);
    // The position is stepped and masked once per sample, not computed as p + 2 * step and so on,
    // so that it follows the scalar loop exactly.
    p = (p + step) & mask;
    __m128 w1 = _mm_loadu_ps(w + (p >> 16) - 1), c1 = _mm_loadu_ps(rows[(p & 65535) >> 10]);
    p = (p + step) & mask;
    __m128 w2 = _mm_loadu_ps(w + (p >> 16) - 1), c2 = _mm_loadu_ps(rows[(p & 65535) >> 10]);
    p = (p + step) & mask;
    __m128 w3 = _mm_loadu_ps(w + (p >> 16) - 1), c3 = _mm_loadu_ps(rows[(p & 65535) >> 10]);
    p = (p + step) & mask;
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    // The four terms are added from the first to the last, as in spline_one.
    __m128 v = _mm_add_ps(_mm_mul_ps(c0, w0), _mm_mul_ps(c1, w1));
    v = _mm_add_ps(v, _mm_mul_ps(c2, w2));
    v = _mm_add_ps(v, _mm_mul_ps(c3, w3));
    _mm_storeu_ps(out + k, v);
  }
  // The last zero to three samples go on from the current position, and the position returned
  // there covers the whole call.
  return spline_read_scalar(w, rows, p, step, mask, count - k, out + k);
}

void to_pcm_sse2(const float *x, int count, bool truncate, std::int16_t *out) {
  // The clamp must come before the conversion to integer: a float beyond the 32-bit range converts
  // to the most negative integer, so a loud positive sample would end up at -32768.
  const __m128 lo = _mm_set1_ps(-32769.0f), hi = _mm_set1_ps(32768.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i one = _mm_set1_epi32(1);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    // v - v is 0 for a finite value and NaN for an infinity or NaN, so the comparison gives a mask
    // of the finite lanes. It is applied at the end to set the other lanes to 0, as the scalar
    // code does.
    const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps());
    // Held a little beyond the 16-bit range, which the saturating pack then
    // brings to the limits as the plain code does.
    const __m128 c = _mm_min_ps(_mm_max_ps(v, lo), hi);
    __m128i r = _mm_cvttps_epi32(c);
    if (!truncate) {
      // floor, then up when the rest is above one half, or one half and the floor odd.
      const __m128i f = _mm_add_epi32(r, _mm_castps_si128(_mm_cmplt_ps(c, _mm_cvtepi32_ps(r))));
      // A comparison mask read as an integer is -1, so adding it above lowered the truncated value
      // to the floor and subtracting it below rounds up. For -2.5: truncated -2, floor -3, rest
      // 0.5 with an odd floor, result -2.
      const __m128 diff = _mm_sub_ps(c, _mm_cvtepi32_ps(f));
      const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(f, one), one);
      const __m128 up =
          _mm_or_ps(_mm_cmpgt_ps(diff, half), _mm_and_ps(_mm_cmpeq_ps(diff, half), _mm_castsi128_ps(odd)));
      r = _mm_sub_epi32(f, _mm_castps_si128(up));
    }
    r = _mm_and_si128(r, _mm_castps_si128(finite));
    // The pack saturates to 16 bits, which turns the clamp values 32768 and -32769 into 32767 and
    // -32768. Only the low four results are stored.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(r, r));
  }
  to_pcm_scalar(x + i, count - i, truncate, out + i);
}

void codebook_distances_sse2(const float *book, const float *target, int n, int entries, float *d) {
  int e = 0;
  for (; e + 4 <= entries; e += 4) {
    // Four entries side by side, one lane each.
    const float *v0 = book + e * n, *v1 = v0 + n, *v2 = v1 + n, *v3 = v2 + n;
    // One lane per entry, so every entry keeps its own running sum and adds its terms in the order
    // of j, as the scalar code does. Summing one entry across lanes would change the rounding.
    __m128 sum = _mm_setzero_ps();
    int j = 0;
    for (; j + 4 <= n; j += 4) {
      // Four values of each entry, turned so that each register holds one j.
      __m128 r0 = _mm_loadu_ps(v0 + j), r1 = _mm_loadu_ps(v1 + j);
      __m128 r2 = _mm_loadu_ps(v2 + j), r3 = _mm_loadu_ps(v3 + j);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 t = _mm_loadu_ps(target + j);
      const __m128 d0 = _mm_sub_ps(r0, _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 0, 0, 0)));
      sum = _mm_add_ps(sum, _mm_mul_ps(d0, d0));
      const __m128 d1 = _mm_sub_ps(r1, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1)));
      sum = _mm_add_ps(sum, _mm_mul_ps(d1, d1));
      const __m128 d2 = _mm_sub_ps(r2, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 2, 2)));
      sum = _mm_add_ps(sum, _mm_mul_ps(d2, d2));
      const __m128 d3 = _mm_sub_ps(r3, _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 3)));
      sum = _mm_add_ps(sum, _mm_mul_ps(d3, d3));
    }
    for (; j < n; ++j) {
      // Values past the last full block of four are gathered one j at a time, which avoids reading
      // beyond the end of the fourth entry.
      const __m128 diff = _mm_sub_ps(_mm_setr_ps(v0[j], v1[j], v2[j], v3[j]), _mm_set1_ps(target[j]));
      sum = _mm_add_ps(sum, _mm_mul_ps(diff, diff));
    }
    _mm_storeu_ps(d + e, sum);
  }
  // The last zero to three entries, with book and d moved on to entry e.
  codebook_distances_scalar(book + e * n, target, n, entries - e, d + e);
}

void iir_low_order_sse2(const float *in, float *out, int count, const float *coefs, int order, float *state) {
  // Orders 3 and 4 fit the state into one register and gain from it; other orders take the scalar
  // loop.
  if (order != 3 && order != 4) {
    iir_low_order_scalar(in, out, count, coefs, order, state);
    return;
  }
  const __m128 pad = _mm_set1_ps(-0.0f);
  // For order 3 the fourth lane is padding: its coefficients are 0 and its state starts at -0. The
  // copies also keep the loads from reading past the three real values.
  float sv[4] = {-0.0f, -0.0f, -0.0f, -0.0f}, bv[4] = {}, av[4] = {};
  for (int i = 0; i < order; ++i) {
    sv[i] = state[i];
    bv[i] = coefs[1 + i];
    av[i] = coefs[order + 1 + i];
  }
  __m128 s = _mm_loadu_ps(sv);
  const float b0 = coefs[0];
  const __m128 B = _mm_loadu_ps(bv), A = _mm_loadu_ps(av);
  for (int n = 0; n < count; ++n) {
    const float x = in[n];
    const float y = b0 * x + _mm_cvtss_f32(s);
    // s1 .. s(order-1), then -0 (see shift_in).
    const __m128 t = order == 4 ? shift_in(s, pad) : _mm_shuffle_ps(s, pad, _MM_SHUFFLE(0, 0, 2, 1));
    s = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(B, _mm_set1_ps(x)), _mm_mul_ps(A, _mm_set1_ps(y))), t);
    out[n] = y;
  }
  _mm_storeu_ps(sv, s);
  // Copies back just the order real values, leaving whatever follows them in the caller's memory
  // alone.
  for (int i = 0; i < order; ++i) state[i] = sv[i];
}

constexpr SimdKernels kSse2Kernels{
    dot_sse2,          lagged_dots_sse2, split_butterflies_sse2, forward_split_sse2, inverse_split_sse2,
    all_pole10_sse2,   iir10_sse2,       spline_read_sse2,       to_pcm_sse2,        codebook_distances_sse2,
    iir_low_order_sse2};

#endif  // QKD_HAVE_SSE2

#ifdef QKD_HAVE_AVX2

// add_both for four products: the lanes are added one at a time from lowest to highest, since a
// horizontal add would group them differently and change the bits.
QKD_AVX2 inline __m128d add_four(__m128d s, __m256d p) {
  const __m128d lo = _mm256_castpd256_pd128(p);
  const __m128d hi = _mm256_extractf128_pd(p, 1);
  s = _mm_add_sd(s, lo);
  s = _mm_add_sd(s, _mm_unpackhi_pd(lo, lo));
  s = _mm_add_sd(s, hi);
  return _mm_add_sd(s, _mm_unpackhi_pd(hi, hi));
}

QKD_AVX2 double dot_avx2(const float *a, const float *b, int n) {
  __m128d s = _mm_setzero_pd();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d p0 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)));
    const __m256d p1 =
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)));
    s = add_four(s, p0);
    s = add_four(s, p1);
  }
  // At most one block of four can remain here. For n = 15 the loop covers 0 to 7, this step 8 to
  // 11 and the scalar loop 12 to 14.
  if (i + 4 <= n) {
    s = add_four(s, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i))));
    i += 4;
  }
  double sum = _mm_cvtsd_f64(s);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// Lags k .. k + 3 from the starting values in start.
QKD_AVX2 inline void lagged_quad_avx2(const float *x, const float *y, int n, int k, const double *start, double *sums) {
  // start is separate from sums because the closing block repeats lags whose entries in sums are
  // already final.
  __m256d s = _mm256_loadu_pd(start);
  const float *yk = y + k;
  for (int i = 0; i < n; ++i) {
    const __m256d xi = _mm256_set1_pd(static_cast<double>(x[i]));
    s = _mm256_add_pd(s, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i))));
  }
  _mm256_storeu_pd(sums + k, s);
}

QKD_AVX2 void lagged_dots_avx2(const float *x, const float *y, int n, int count, double *sums) {
  // Lags left over after the blocks of four run as the end of a block that
  // repeats the lags before them from their starting values (see the SSE2 pair).
  double last[4] = {};
  // The starting values of the last four lags, copied before any loop overwrites them. They are
  // used only when count is not a multiple of 4.
  if (count >= 4) std::memcpy(last, sums + count - 4, sizeof last);
  int k = 0;
  for (; k + 16 <= count; k += 16) {
    __m256d s0 = _mm256_loadu_pd(sums + k), s1 = _mm256_loadu_pd(sums + k + 4);
    __m256d s2 = _mm256_loadu_pd(sums + k + 8), s3 = _mm256_loadu_pd(sums + k + 12);
    const float *yk = y + k;
    for (int i = 0; i < n; ++i) {
      const __m256d xi = _mm256_set1_pd(static_cast<double>(x[i]));
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i))));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i + 4))));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i + 8))));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i + 12))));
    }
    _mm256_storeu_pd(sums + k, s0);
    _mm256_storeu_pd(sums + k + 4, s1);
    _mm256_storeu_pd(sums + k + 8, s2);
    _mm256_storeu_pd(sums + k + 12, s3);
  }
  for (; k + 8 <= count; k += 8) {
    __m256d s0 = _mm256_loadu_pd(sums + k), s1 = _mm256_loadu_pd(sums + k + 4);
    const float *yk = y + k;
    for (int i = 0; i < n; ++i) {
      const __m256d xi = _mm256_set1_pd(static_cast<double>(x[i]));
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i))));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i + 4))));
    }
    _mm256_storeu_pd(sums + k, s0);
    _mm256_storeu_pd(sums + k + 4, s1);
  }
  for (; k + 4 <= count; k += 4) lagged_quad_avx2(x, y, n, k, sums + k, sums);
  // For count = 22 the loops cover lags 0 to 15 and 16 to 19; this block then runs 18 to 21 from
  // the saved values, computing 18 and 19 a second time with the same result. Fewer than four lags
  // in total go to the SSE2 version instead.
  if (k < count && count >= 4)
    lagged_quad_avx2(x, y, n, count - 4, last, sums);
  else if (k < count)
    lagged_dots_sse2(x, y + k, n, count - k, sums + k);
}

QKD_AVX2 inline __m256 sign_even256() {
  return _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
}
QKD_AVX2 inline __m256 sign_odd256() {
  return _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
}

// Four complex products at once, as complex_mul2.
template <bool kForward>
QKD_AVX2 inline __m256 complex_mul4(__m256 u, __m256 w) {
  const __m256 wr = _mm256_moveldup_ps(w);
  const __m256 wi = _mm256_movehdup_ps(w);
  // Swaps the real and imaginary part within each complex value. The instruction works inside each
  // 128-bit half, which is enough as no complex value crosses the halves.
  const __m256 us = _mm256_permute_ps(u, _MM_SHUFFLE(2, 3, 0, 1));
  const __m256 t1 = _mm256_mul_ps(u, wr);
  const __m256 t2 = _mm256_mul_ps(us, wi);
  return _mm256_add_ps(t1, _mm256_xor_ps(t2, kForward ? sign_even256() : sign_odd256()));
}

// Butterflies i .. i + 3 together, as butterfly_pair_sse2.
template <bool kForward>
QKD_AVX2 inline void butterfly_quad_avx2(float *z, int i, int q, int stride, const float *tw) {
  float *p0 = z + 2 * i;
  float *p1 = p0 + 2 * q;
  float *p2 = p1 + 2 * q;
  float *p3 = p2 + 2 * q;
  const __m256 x0 = _mm256_loadu_ps(p0), x1 = _mm256_loadu_ps(p1);
  const __m256 x2 = _mm256_loadu_ps(p2), x3 = _mm256_loadu_ps(p3);
  const __m256 a = _mm256_sub_ps(x0, x2);
  const __m256 c = _mm256_sub_ps(x1, x3);
  _mm256_storeu_ps(p0, _mm256_add_ps(x0, x2));
  _mm256_storeu_ps(p1, _mm256_add_ps(x1, x3));
  const __m256 cs = _mm256_permute_ps(c, _MM_SHUFFLE(2, 3, 0, 1));
  const __m256 minus = _mm256_add_ps(a, _mm256_xor_ps(cs, sign_odd256()));
  const __m256 plus = _mm256_add_ps(a, _mm256_xor_ps(cs, sign_even256()));
  // Twiddle pairs (w, w3) of the four butterflies, regrouped into all four
  // w and all four w3 in butterfly order.
  const __m256d lo = _mm256_castps_pd(
      _mm256_set_m128(_mm_loadu_ps(twiddles_of(i + 1, q, stride, tw)), _mm_loadu_ps(twiddles_of(i, q, stride, tw))));
  const __m256d hi = _mm256_castps_pd(_mm256_set_m128(_mm_loadu_ps(twiddles_of(i + 3, q, stride, tw)),
                                                      _mm_loadu_ps(twiddles_of(i + 2, q, stride, tw))));
  // unpacklo gives w_i, w_i+2, w_i+1, w_i+3; the permute puts them in order.
  const __m256 w1 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)));
  // Seen as doubles, each complex twiddle moves as one unit. unpackhi picks the second twiddle of
  // each pair in the same crossed order, so the same permute sorts it.
  const __m256 w3 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)));
  _mm256_storeu_ps(p2, complex_mul4<kForward>(kForward ? minus : plus, w1));
  _mm256_storeu_ps(p3, complex_mul4<kForward>(kForward ? plus : minus, w3));
}

template <bool kForward>
QKD_AVX2 void split_butterflies_avx2_dir(float *z, int q, int stride, const float *tw) {
  // Goes from fours to twos to a single one: q = 8 runs 1 to 4, then 5 and 6, then 7. The middle
  // index may fall inside a block, which is fine because twiddles_of is asked for each index
  // separately.
  int i = 1;
  for (; i + 3 < q; i += 4) butterfly_quad_avx2<kForward>(z, i, q, stride, tw);
  for (; i + 1 < q; i += 2)
    butterfly_pair_sse2<kForward>(z, i, q, twiddles_of(i, q, stride, tw), twiddles_of(i + 1, q, stride, tw));
  if (i < q) butterfly_scalar<kForward>(z, i, q, twiddles_of(i, q, stride, tw));
}

QKD_AVX2 void split_butterflies_avx2(float *z, int q, int stride, const float *tw, bool forward) {
  if (forward)
    split_butterflies_avx2_dir<true>(z, q, stride, tw);
  else
    split_butterflies_avx2_dir<false>(z, q, stride, tw);
}

// Only the dot product, the lagged sums and the butterflies have 256-bit versions; the other
// entries reuse the SSE2 functions, so a change there affects both paths.
constexpr SimdKernels kAvx2Kernels{
    dot_avx2,          lagged_dots_avx2, split_butterflies_avx2, forward_split_sse2, inverse_split_sse2,
    all_pole10_sse2,   iir10_sse2,       spline_read_sse2,       to_pcm_sse2,        codebook_distances_sse2,
    iir_low_order_sse2};

bool cpu_has_avx2() {
  // Fills in the processor data that __builtin_cpu_supports reads; needed when the check runs
  // during static initialisation, before that has happened by itself.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#endif  // QKD_HAVE_AVX2

SimdPath choose_path() {
  SimdPath widest = SimdPath::kScalar;
  // The paths are tried from narrow to wide, so the last one available wins; scalar is the
  // starting value and needs no check.
  for (SimdPath p : {SimdPath::kSse2, SimdPath::kAvx2})
    if (simd_kernels_for(p) != nullptr) widest = p;
  // The environment variable can force a narrower path, for example to compare results. The name
  // must match exactly, in lower case; an unknown name, or a path that this build or processor
  // lacks, falls through to the widest.
  const char *wanted = std::getenv("QKD_SIMD");
  if (wanted != nullptr) {
    for (SimdPath p : {SimdPath::kScalar, SimdPath::kSse2, SimdPath::kAvx2})
      if (std::strcmp(wanted, simd_path_name(p)) == 0 && simd_kernels_for(p) != nullptr) return p;
  }
  return widest;
}

}  // namespace

// Null means that the build or the processor lacks the path, so callers must test the result for
// any path but kScalar.
const SimdKernels *simd_kernels_for(SimdPath path) {
  switch (path) {
    case SimdPath::kScalar: return &kScalarKernels;
#ifdef QKD_HAVE_SSE2
    case SimdPath::kSse2: return &kSse2Kernels;
#endif
#ifdef QKD_HAVE_AVX2
    case SimdPath::kAvx2: return cpu_has_avx2() ? &kAvx2Kernels : nullptr;
#endif
    // Also catches the paths whose cases were compiled out above.
    default: return nullptr;
  }
}

SimdPath simd_active_path() {
  // Chosen on the first call and kept for the life of the process, so later changes to the
  // environment variable have no effect. The language makes this initialisation run once even with
  // several threads.
  static const SimdPath path = choose_path();
  return path;
}

const SimdKernels &simd_kernels() {
  // The pointer cannot be null here: choose_path returns either scalar or a path for which
  // simd_kernels_for has just given a table.
  static const SimdKernels &kernels = *simd_kernels_for(simd_active_path());
  return kernels;
}

// These names are also the values choose_path accepts from QKD_SIMD, so renaming one changes what
// users have to set.
const char *simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::kScalar: return "scalar";
    case SimdPath::kSse2: return "sse2";
    case SimdPath::kAvx2: return "avx2";
  }
  return "unknown";
}

}  // namespace qkd
