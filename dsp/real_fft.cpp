#include "dsp/real_fft.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace qkd {

namespace {

// Complex sizes up to 2^10 (real n up to 2048) cover every caller with room
// to spare; their tables live in static storage, so building one never fails
// and nothing is ever freed while a transform might read it.
constexpr int kMaxBits = 10;
constexpr int kMaxComplex = 1 << kMaxBits;

struct Cf {
  float re;
  float im;
};

struct SizeTables {
  // Pair region [0, M/2), forward split weights [M/2, M), inverse split
  // weights [M, 3M/2), then 4 zero entries.
  std::array<Cf, 3 * kMaxComplex / 2 + 4> twiddle;
  std::array<std::uint32_t, kMaxComplex> reversal;
};

std::array<SizeTables, kMaxBits + 1> g_tables;  // zero-initialised
std::array<std::once_flag, kMaxBits + 1> g_built;

constexpr float kSqrtHalf = 0.70710677f;
constexpr double kTwoPi = 6.2831855f;  // the float constant, widened
constexpr double kPi = 3.1415927f;

void build_twiddles(Cf *tw, int M) {
  // Pairs w^k, w^3k, w = e^(-j 2pi/M), by double-precision recurrence.
  const double step = kTwoPi / M;
  const double w1r = std::cos(step), w1i = -std::sin(step);
  const double w3r = std::cos(3.0 * step), w3i = -std::sin(3.0 * step);
  double c1r = w1r, c1i = w1i, c3r = w3r, c3i = w3i;
  for (int k = 1; k <= M / 4; ++k) {
    tw[2 * (k - 1)] = {static_cast<float>(c1r), static_cast<float>(c1i)};
    tw[2 * (k - 1) + 1] = {static_cast<float>(c3r), static_cast<float>(c3i)};
    const double n1r = c1r * w1r - c1i * w1i, n1i = c1r * w1i + c1i * w1r;
    const double n3r = c3r * w3r - c3i * w3i, n3i = c3r * w3i + c3i * w3r;
    c1r = n1r, c1i = n1i, c3r = n3r, c3i = n3i;
  }
  // Forward split weights from e^(+j pi/M), by recurrence.
  const double half = kPi / M;
  const double br = std::cos(half), bi = std::sin(half);
  double cr = br, ci = bi;
  for (int k = 1; k <= M / 2; ++k) {
    tw[M / 2 + k - 1] = {static_cast<float>(0.5 * cr), static_cast<float>(0.5 - 0.5 * ci)};
    const double nr = cr * br - ci * bi, ni = cr * bi + ci * br;
    cr = nr, ci = ni;
  }
  // Inverse split weights, each computed directly.
  for (int l = 0; l < M / 2; ++l) {
    const double a = l * half;
    tw[M + l] = {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a))};
  }
}

void build_reversal(std::uint32_t *rev, int bits) {
  const std::uint32_t size = 1u << bits;
  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint32_t r = 0;
    for (int k = 0; k < bits; ++k) r |= ((i >> k) & 1u) << (bits - 1 - k);
    rev[i] = r;
  }
}

// Tables for complex size 2^b (1 <= b <= kMaxBits), built once per process
// under a once-flag: later readers see the finished, immutable contents.
const SizeTables &tables_for(int b) {
  std::call_once(g_built[b], [b] {
    build_twiddles(g_tables[b].twiddle.data(), 1 << b);
    if (b >= 3) build_reversal(g_tables[b].reversal.data(), b);
  });
  return g_tables[b];
}

inline Cf cmul(Cf x, Cf w) { return {x.re * w.re - x.im * w.im, x.re * w.im + x.im * w.re}; }
// x times the conjugate of w.
inline Cf cmulc(Cf x, Cf w) { return {x.re * w.re + x.im * w.im, x.im * w.re - x.re * w.im}; }

// One L-shaped butterfly on the four quarters of a block of length 4 * q:
// sums to the lower two, (a -+ jc) times the twiddles to the upper two.
// z is the interleaved complex array as floats (complex k at 2k, 2k + 1).
template <bool kForward, int kKind>
inline void butterfly(float *z, int i, int q, Cf w1, Cf w3) {
  float *p0 = z + 2 * i;
  float *p1 = p0 + 2 * q;
  float *p2 = p1 + 2 * q;
  float *p3 = p2 + 2 * q;
  const Cf a{p0[0] - p2[0], p0[1] - p2[1]};
  const Cf c{p1[0] - p3[0], p1[1] - p3[1]};
  p0[0] = p0[0] + p2[0];
  p0[1] = p0[1] + p2[1];
  p1[0] = p1[0] + p3[0];
  p1[1] = p1[1] + p3[1];
  // Forward: a - jc to the first upper quarter, a + jc to the second; the
  // e^(+j) sign swaps them and conjugates the twiddles.
  const Cf minus{a.re + c.im, a.im - c.re};
  const Cf plus{a.re - c.im, a.im + c.re};
  Cf u = kForward ? minus : plus;
  Cf v = kForward ? plus : minus;
  if constexpr (kKind != 0) {
    if constexpr (kForward) {
      u = cmul(u, w1);
      v = cmul(v, w3);
    } else {
      u = cmulc(u, w1);
      v = cmulc(v, w3);
    }
  }
  p2[0] = u.re;
  p2[1] = u.im;
  p3[0] = v.re;
  p3[1] = v.im;
}

inline void butterfly2(float *z) {
  const float r0 = z[0], i0 = z[1], r1 = z[2], i1 = z[3];
  z[0] = r0 + r1;
  z[1] = i0 + i1;
  z[2] = r0 - r1;
  z[3] = i0 - i1;
}

// Split-radix decimation in frequency, in place, natural-order input,
// bit-reversed output: a block of length L becomes a block of L/2 and two of
// L/4. Each butterfly's arithmetic does not depend on the visiting order.
template <bool kForward>
void split_radix_block(float *z, int L, int M, const Cf *tw) {
  if (L == 2) {
    butterfly2(z);
    return;
  }
  if (L == 4) {
    butterfly<kForward, 0>(z, 0, 1, {}, {});
    butterfly2(z);
    return;
  }
  const int q = L / 4;
  const int eighth = L / 8;
  const int stride = M / L;  // pair number i * M / L holds w_L^i, w_L^3i
  butterfly<kForward, 0>(z, 0, q, {}, {});
  for (int i = 1; i < eighth; ++i) {
    const Cf *pair = tw + 2 * (i * stride - 1);
    butterfly<kForward, 2>(z, i, q, pair[0], pair[1]);
  }
  // sqrt(1/2) as constants rather than the recurrence's rounding.
  butterfly<kForward, 1>(z, eighth, q, {kSqrtHalf, -kSqrtHalf}, {-kSqrtHalf, -kSqrtHalf});
  for (int i = eighth + 1; i < q; ++i) {
    const Cf *pair = tw + 2 * (i * stride - 1);
    butterfly<kForward, 2>(z, i, q, pair[0], pair[1]);
  }
  split_radix_block<kForward>(z, L / 2, M, tw);
  split_radix_block<kForward>(z + L, q, M, tw);          // complex L/2 onwards
  split_radix_block<kForward>(z + 2 * 3 * q, q, M, tw);  // complex 3L/4 onwards
}

void swap_complex(float *z, std::uint32_t i, std::uint32_t j) {
  const float r = z[2 * i], m = z[2 * i + 1];
  z[2 * i] = z[2 * j];
  z[2 * i + 1] = z[2 * j + 1];
  z[2 * j] = r;
  z[2 * j + 1] = m;
}

void bit_reverse(float *z, int bits, const std::uint32_t *rev) {
  if (bits <= 1) return;
  if (bits == 2) {
    swap_complex(z, 1, 2);
    return;
  }
  const std::uint32_t size = 1u << bits;
  for (std::uint32_t i = 0; i < size; ++i)
    if (rev[i] > i) swap_complex(z, i, rev[i]);
}

// Complex DFT of the 2^b values in data, natural order in and out.
void complex_dft(float *data, int b, bool forward, const SizeTables &t) {
  const int M = 1 << b;
  if (forward)
    split_radix_block<true>(data, M, M, t.twiddle.data());
  else
    split_radix_block<false>(data, M, M, t.twiddle.data());
  bit_reverse(data, b, t.reversal.data());
}

void scale(float *data, int count, float factor) {
  for (int i = 0; i < count; ++i) data[i] *= factor;
}

bool wants_scale(unsigned flags) { return (flags & FFT_SCALE) != 0 && (flags & FFT_NO_SCALE) == 0; }

}  // namespace

void real_fft_forward(float *data, int m, unsigned flags) {
  const int b = m - 1;
  // Sizes beyond the tables are left untouched, like a table that cannot be had.
  if (m < 0 || b > kMaxBits) return;
  const SizeTables *t = b >= 1 ? &tables_for(b) : nullptr;
  if (m == 0) return;
  const bool forward = (flags & FFT_FORWARD) != 0;
  const int n = 1 << m;
  const int M = n / 2;
  if (b >= 1) complex_dft(data, b, forward, *t);

  const float r = data[0] - data[1];
  data[0] = data[0] + data[1];
  data[1] = 0.0f;
  if (b >= 1) {
    const Cf *tw = t->twiddle.data();
    for (int k = 1; k < M / 2; ++k) {
      const int j = M - k;
      const float Ar = data[2 * k], Ai = data[2 * k + 1];
      const float Br = data[2 * j], Bi = data[2 * j + 1];
      const float c = tw[M / 2 + k - 1].re, s = tw[M / 2 + k - 1].im;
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
    if (forward) data[2 * (M / 2) + 1] = -data[2 * (M / 2) + 1];
  }
  data[n] = r;
  data[n + 1] = 0.0f;
  if (wants_scale(flags)) scale(data, n + 2, 1.0f / static_cast<float>(n));
}

void real_fft_inverse(float *data, int m, unsigned flags) {
  const int b = m - 1;
  if (m < 0 || b > kMaxBits) return;
  const SizeTables *t = b >= 1 ? &tables_for(b) : nullptr;
  if (m == 0) return;
  const bool forward = (flags & FFT_FORWARD) != 0;
  const int n = 1 << m;
  const int M = n / 2;

  const float s = data[0] + data[n];
  const float d = data[0] - data[n];
  if (b >= 1) {
    const Cf *tw = t->twiddle.data();
    for (int k = 1; k < M / 2; ++k) {
      const int j = M - k;
      const float Ar = data[2 * k], Ai = data[2 * k + 1];
      const float Br = data[2 * j], Bi = data[2 * j + 1];
      const float wr = tw[M + k].re, wi = tw[M + k].im;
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
    data[2 * (M / 2)] *= 2.0f;
    data[2 * (M / 2) + 1] *= forward ? 2.0f : -2.0f;
  }
  data[0] = s;
  data[1] = d;
  if (b >= 1) complex_dft(data, b, forward, *t);
  if (wants_scale(flags)) scale(data, n, 1.0f / static_cast<float>(n));
}

}  // namespace qkd
