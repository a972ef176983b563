#include "dsp/real_fft.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "dsp/elementary.h"
#include "dsp/simd.h"

namespace qkd {

namespace {

// Complex sizes up to 2^10 (real n up to 2048) cover every caller with room
// to spare; their tables live in static storage, so building one never fails
// and nothing is ever freed while a transform might read it.
constexpr int kMaxBits = 10;

struct Cf {
  float re;
  float im;
};

// Each size gets exactly its own room in two shared arrays: pair region
// [0, M/2), forward split weights [M/2, M), inverse split weights [M, 3M/2),
// then 4 zero entries; and room for the M/2 swaps of the bit reversal.
constexpr int twiddle_room(int b) { return 3 * (1 << b) / 2 + 4; }
constexpr int twiddle_start(int b) { return b == 0 ? 0 : twiddle_start(b - 1) + twiddle_room(b - 1); }
constexpr int reversal_start(int b) { return (1 << b) - 1; }

std::array<Cf, twiddle_start(kMaxBits + 1)> g_twiddles;  // zero-initialised
std::array<std::uint32_t, reversal_start(kMaxBits + 1)> g_reversals;

std::array<int, kMaxBits + 1> g_swap_counts;

struct SizeTables {
  const Cf *twiddle;
  const std::uint32_t *swaps;  // bit-reversal swaps, (i, r) pairs
  int swapCount;
};

std::array<std::once_flag, kMaxBits + 1> g_built;

constexpr float kSqrtHalf = 0.70710677f;
constexpr double kTwoPi = 6.2831855f;  // the float constant, widened
constexpr double kPi = 3.1415927f;

void build_twiddles(Cf *tw, int M) {
  // Pairs w^k, w^3k, w = e^(-j 2pi/M), by double-precision recurrence.
  const double step = kTwoPi / M;
  const double w1r = cr::cos(step), w1i = -cr::sin(step);
  const double w3r = cr::cos(3.0 * step), w3i = -cr::sin(3.0 * step);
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
  const double br = cr::cos(half), bi = cr::sin(half);
  double wr = br, wi = bi;
  for (int k = 1; k <= M / 2; ++k) {
    tw[M / 2 + k - 1] = {static_cast<float>(0.5 * wr), static_cast<float>(0.5 - 0.5 * wi)};
    const double nr = wr * br - wi * bi, ni = wr * bi + wi * br;
    wr = nr, wi = ni;
  }
  // Inverse split weights, each computed directly.
  for (int l = 0; l < M / 2; ++l) {
    const double a = l * half;
    tw[M + l] = {static_cast<float>(cr::cos(a)), static_cast<float>(-cr::sin(a))};
  }
}

// The swaps of the bit-reversal permutation, as (i, r) pairs with i < r;
// returns how many.
int build_reversal(std::uint32_t *pairs, int bits) {
  const std::uint32_t size = 1u << bits;
  int count = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint32_t r = 0;
    for (int k = 0; k < bits; ++k) r |= ((i >> k) & 1u) << (bits - 1 - k);
    if (r > i) {
      pairs[2 * count] = i;
      pairs[2 * count + 1] = r;
      ++count;
    }
  }
  return count;
}

// Tables for complex size 2^b (1 <= b <= kMaxBits), built once per process
// under a once-flag: later readers see the finished, immutable contents.
SizeTables tables_for(int b) {
  Cf *tw = g_twiddles.data() + twiddle_start(b);
  std::uint32_t *rev = g_reversals.data() + reversal_start(b);
  std::call_once(g_built[b], [b, tw, rev] {
    build_twiddles(tw, 1 << b);
    if (b >= 3) g_swap_counts[b] = build_reversal(rev, b);
  });
  return {tw, rev, g_swap_counts[b]};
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
  if (L == 8) {
    // The block and its three sub-blocks (4 at 0, 2 at 4, 2 at 6) without the calls.
    butterfly<kForward, 0>(z, 0, 2, {}, {});
    butterfly<kForward, 1>(z, 1, 2, {kSqrtHalf, -kSqrtHalf}, {-kSqrtHalf, -kSqrtHalf});
    butterfly<kForward, 0>(z, 0, 1, {}, {});
    butterfly2(z);
    butterfly2(z + 8);
    butterfly2(z + 12);
    return;
  }
  const int q = L / 4;
  const int eighth = L / 8;
  const int stride = M / L;  // pair number i * M / L holds w_L^i, w_L^3i
  butterfly<kForward, 0>(z, 0, q, {}, {});
  if (q >= 4) {
    simd_kernels().split_butterflies(z, q, stride, &tw[0].re, kForward);
    split_radix_block<kForward>(z, L / 2, M, tw);
    split_radix_block<kForward>(z + L, q, M, tw);
    split_radix_block<kForward>(z + 2 * 3 * q, q, M, tw);
    return;
  }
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
  // Both values move as 8-byte words: the bits go unchanged, whatever they hold.
  std::uint64_t a, b;
  std::memcpy(&a, z + 2 * i, sizeof a);
  std::memcpy(&b, z + 2 * j, sizeof b);
  std::memcpy(z + 2 * i, &b, sizeof b);
  std::memcpy(z + 2 * j, &a, sizeof a);
}

void bit_reverse(float *z, int bits, const std::uint32_t *swaps, int count) {
  if (bits <= 1) return;
  if (bits == 2) {
    swap_complex(z, 1, 2);
    return;
  }
  for (int k = 0; k < count; ++k) swap_complex(z, swaps[2 * k], swaps[2 * k + 1]);
}

// Complex DFT of the 2^b values in data, natural order in and out.
void complex_dft(float *data, int b, bool forward, const SizeTables &t) {
  const int M = 1 << b;
  if (forward)
    split_radix_block<true>(data, M, M, t.twiddle);
  else
    split_radix_block<false>(data, M, M, t.twiddle);
  bit_reverse(data, b, t.swaps, t.swapCount);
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
  const SizeTables t = b >= 1 ? tables_for(b) : SizeTables{};
  if (m == 0) return;
  const bool forward = (flags & FFT_FORWARD) != 0;
  const int n = 1 << m;
  const int M = n / 2;
  if (b >= 1) complex_dft(data, b, forward, t);

  const float r = data[0] - data[1];
  data[0] = data[0] + data[1];
  data[1] = 0.0f;
  if (b >= 1) {
    const Cf *tw = t.twiddle;
    simd_kernels().forward_split(data, M, &tw[M / 2].re, forward);
    if (forward) data[2 * (M / 2) + 1] = -data[2 * (M / 2) + 1];
  }
  data[n] = r;
  data[n + 1] = 0.0f;
  if (wants_scale(flags)) scale(data, n + 2, 1.0f / static_cast<float>(n));
}

void real_fft_inverse(float *data, int m, unsigned flags) {
  const int b = m - 1;
  if (m < 0 || b > kMaxBits) return;
  const SizeTables t = b >= 1 ? tables_for(b) : SizeTables{};
  if (m == 0) return;
  const bool forward = (flags & FFT_FORWARD) != 0;
  const int n = 1 << m;
  const int M = n / 2;

  const float s = data[0] + data[n];
  const float d = data[0] - data[n];
  if (b >= 1) {
    const Cf *tw = t.twiddle;
    simd_kernels().inverse_split(data, M, &tw[M].re, forward);
    data[2 * (M / 2)] *= 2.0f;
    data[2 * (M / 2) + 1] *= forward ? 2.0f : -2.0f;
  }
  data[0] = s;
  data[1] = d;
  if (b >= 1) complex_dft(data, b, forward, t);
  if (wants_scale(flags)) scale(data, n, 1.0f / static_cast<float>(n));
}

}  // namespace qkd
