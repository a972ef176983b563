// All vector intrinsics of the engine live here. Products of two floats are
// exact in double, so each lane's only rounding is its sequence of additions,
// which every path performs in index order: lanes run across independent
// sums (lags), or, for a single sum, the products are formed side by side
// and added one at a time.
#include "dsp/simd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QKD_HAVE_SSE2 1
#endif
// The 32-bit Windows ABI keeps the stack 4-byte aligned, and GCC cannot keep
// 32-byte spills aligned there: that target stays with SSE2.
#if defined(__x86_64__) || (defined(__i386__) && !defined(_WIN32))
#include <immintrin.h>
#define QKD_HAVE_AVX2 1
#define QKD_AVX2 __attribute__((target("avx2")))
#endif

namespace qkd {

namespace {

double dot_scalar(const float *a, const float *b, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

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

constexpr float kSqrtHalf = 0.70710677f;
// The twiddles of the middle butterfly, w^(M/8) and w^(3M/8).
constexpr float kMiddleTwiddles[4] = {kSqrtHalf, -kSqrtHalf, -kSqrtHalf, -kSqrtHalf};

template <bool kForward>
inline void butterfly_scalar(float *z, int i, int q, const float *w) {
  float *p0 = z + 2 * i;
  float *p1 = p0 + 2 * q;
  float *p2 = p1 + 2 * q;
  float *p3 = p2 + 2 * q;
  const float ar = p0[0] - p2[0], ai = p0[1] - p2[1];
  const float cr = p1[0] - p3[0], ci = p1[1] - p3[1];
  p0[0] = p0[0] + p2[0];
  p0[1] = p0[1] + p2[1];
  p1[0] = p1[0] + p3[0];
  p1[1] = p1[1] + p3[1];
  const float mr = ar + ci, mi = ai - cr;  // a - jc
  const float pr = ar - ci, pi = ai + cr;  // a + jc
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

inline const float *twiddles_of(int i, int q, int stride, const float *tw) {
  return i == q / 2 ? kMiddleTwiddles : tw + 4 * (i * stride - 1);
}

void split_butterflies_scalar(float *z, int q, int stride, const float *tw, bool forward) {
  for (int i = 1; i < q; ++i) {
    if (forward)
      butterfly_scalar<true>(z, i, q, twiddles_of(i, q, stride, tw));
    else
      butterfly_scalar<false>(z, i, q, twiddles_of(i, q, stride, tw));
  }
}

constexpr SimdKernels kScalarKernels{dot_scalar, lagged_dots_scalar, split_butterflies_scalar};

#ifdef QKD_HAVE_SSE2

// Adds both lanes of p to the low lane of s, low lane first.
inline __m128d add_both(__m128d s, __m128d p) {
  s = _mm_add_sd(s, p);
  return _mm_add_sd(s, _mm_unpackhi_pd(p, p));
}

double dot_sse2(const float *a, const float *b, int n) {
  __m128d s = _mm_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 va = _mm_loadu_ps(a + i);
    const __m128 vb = _mm_loadu_ps(b + i);
    const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(va), _mm_cvtps_pd(vb));
    const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(va, va)), _mm_cvtps_pd(_mm_movehl_ps(vb, vb)));
    s = add_both(s, lo);
    s = add_both(s, hi);
  }
  double sum = _mm_cvtsd_f64(s);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

void lagged_dots_sse2(const float *x, const float *y, int n, int count, double *sums) {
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
  for (; k + 2 <= count; k += 2) {
    __m128d s = _mm_loadu_pd(sums + k);
    const float *yk = y + k;
    for (int i = 0; i < n; ++i) {
      const __m128d xi = _mm_set1_pd(static_cast<double>(x[i]));
      const __m128 v = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(yk + i)));
      s = _mm_add_pd(s, _mm_mul_pd(xi, _mm_cvtps_pd(v)));
    }
    _mm_storeu_pd(sums + k, s);
  }
  lagged_dots_scalar_from(x, y, n, k, count, sums);
}

// Sign bits of the real (even) or the imaginary (odd) lanes: x + (y ^ sign)
// is x - y in those lanes, exactly as IEEE defines subtraction.
inline __m128 sign_even() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }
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
  return _mm_add_ps(t1, _mm_xor_ps(t2, kForward ? sign_even() : sign_odd()));
}

// Butterflies i and i + 1 together.
template <bool kForward>
inline void butterfly_pair_sse2(float *z, int i, int q, const float *wa, const float *wb) {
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
  const __m128 w1 = _mm_movelh_ps(ta, tb);
  const __m128 w3 = _mm_movehl_ps(tb, ta);
  _mm_storeu_ps(p2, complex_mul2<kForward>(kForward ? minus : plus, w1));
  _mm_storeu_ps(p3, complex_mul2<kForward>(kForward ? plus : minus, w3));
}

template <bool kForward>
void split_butterflies_sse2_dir(float *z, int q, int stride, const float *tw) {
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

constexpr SimdKernels kSse2Kernels{dot_sse2, lagged_dots_sse2, split_butterflies_sse2};

#endif  // QKD_HAVE_SSE2

#ifdef QKD_HAVE_AVX2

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
  if (i + 4 <= n) {
    s = add_four(s, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i))));
    i += 4;
  }
  double sum = _mm_cvtsd_f64(s);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

QKD_AVX2 void lagged_dots_avx2(const float *x, const float *y, int n, int count, double *sums) {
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
  for (; k + 4 <= count; k += 4) {
    __m256d s = _mm256_loadu_pd(sums + k);
    const float *yk = y + k;
    for (int i = 0; i < n; ++i) {
      const __m256d xi = _mm256_set1_pd(static_cast<double>(x[i]));
      s = _mm256_add_pd(s, _mm256_mul_pd(xi, _mm256_cvtps_pd(_mm_loadu_ps(yk + i))));
    }
    _mm256_storeu_pd(sums + k, s);
  }
  lagged_dots_sse2(x, y + k, n, count - k, sums + k);
}

constexpr SimdKernels kAvx2Kernels{dot_avx2, lagged_dots_avx2, split_butterflies_sse2};

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#endif  // QKD_HAVE_AVX2

SimdPath choose_path() {
  SimdPath widest = SimdPath::kScalar;
  for (SimdPath p : {SimdPath::kSse2, SimdPath::kAvx2})
    if (simd_kernels_for(p) != nullptr) widest = p;
  const char *wanted = std::getenv("QKD_SIMD");
  if (wanted != nullptr) {
    for (SimdPath p : {SimdPath::kScalar, SimdPath::kSse2, SimdPath::kAvx2})
      if (std::strcmp(wanted, simd_path_name(p)) == 0 && simd_kernels_for(p) != nullptr) return p;
  }
  return widest;
}

}  // namespace

const SimdKernels *simd_kernels_for(SimdPath path) {
  switch (path) {
    case SimdPath::kScalar: return &kScalarKernels;
#ifdef QKD_HAVE_SSE2
    case SimdPath::kSse2: return &kSse2Kernels;
#endif
#ifdef QKD_HAVE_AVX2
    case SimdPath::kAvx2: return cpu_has_avx2() ? &kAvx2Kernels : nullptr;
#endif
    default: return nullptr;
  }
}

SimdPath simd_active_path() {
  static const SimdPath path = choose_path();
  return path;
}

const SimdKernels &simd_kernels() {
  static const SimdKernels &kernels = *simd_kernels_for(simd_active_path());
  return kernels;
}

const char *simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::kScalar: return "scalar";
    case SimdPath::kSse2: return "sse2";
    case SimdPath::kAvx2: return "avx2";
  }
  return "unknown";
}

}  // namespace qkd
