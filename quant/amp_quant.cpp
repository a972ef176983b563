/*
 * Codes the shape of a frame's harmonic amplitudes as codebook indices and rebuilds the amplitudes
 * from them. The encoder resamples the harmonics onto the grid of the frame's class, strips the
 * level and leaves the indices in QuantizerState; the decoder sums the chosen vectors, resamples
 * back onto the harmonics and sets the level from resEnergy. Both directions derive the class from
 * pvIndex and the harmonic frequencies from pitch, so these must hold the quantized values before
 * either runs, and decoding needs resEnergy as well.
 */
#include "quant/amp_quant.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/harmonic_grid.h"
#include "dsp/simd.h"
#include "dsp/vector_ops.h"
#include "quant/frame_params.h"
#include "quant/quant_tables.h"
#include "quant/quantizer_state.h"

namespace qkd {

namespace {

constexpr float kTopFrequency = 4000.0f;
// Slightly below the largest finite float, as the search has always used.
constexpr float kNoCandidate = 3.40282e38f;
constexpr int kDistanceChunk = 16;

// The cap keeps a pvIndex of 16 or more from selecting a class past the end of the tables.
int amp_class(const QuantizerState *state) { return std::min<int>(state->pvIndex, kAmpClassCount - 1); }

}  // namespace

void interp_envelope(const float *xs, const float *ys, int count, const float *query, float *out, int m) {
  if (count < 2) {
    for (int q = 0; q < m; ++q) out[q] = count == 1 ? ys[0] : 0.0f;
    return;
  }
  const float d0 = xs[1] - xs[0];
  const float inv = 1.0f / d0;
  const int last = count - 1;
  // j is never reset between queries, which makes one pass enough but requires the queries to
  // ascend.
  int j = 1;
  for (int q = 0; q < m; ++q) {
    const float v = query[q];
    if (v == xs[0]) {
      out[q] = ys[0];
    } else if (v < xs[0]) {
      // Line through 0; the slope divides by the first spacing (equal to xs[0] on harmonic grids).
      const float slope = inv * ys[0];
      out[q] = v * slope;
    } else if (v == xs[last]) {
      out[q] = ys[last];
    } else if (v > xs[last]) {
      // With a last point of 2.0 at 3500 Hz the slope is -0.004 and the intercept 16, so a query
      // at 3750 Hz gives 1.0.
      const float span = kTopFrequency - xs[last];
      const float slope = span == 0.0f ? -ys[last] * inv : -ys[last] / span;
      const float intercept = ys[last] - slope * xs[last];
      out[q] = slope * v + intercept;
    } else {
      while (j < last && v > xs[j]) ++j;
      const float x0 = xs[j - 1], y0 = ys[j - 1];
      const float x1 = xs[j], y1 = ys[j];
      const float dx = x1 - x0;
      // A spacing equal to the first reuses inv; a division can round differently, so merging the
      // two branches may change results.
      const float slope = (dx == d0 || dx == 0.0f) ? (y1 - y0) * inv : (y1 - y0) / dx;
      const float intercept = y0 - slope * x0;
      out[q] = slope * v + intercept;
    }
  }
}

void msvq_sum(const uint16_t *index, float *out, const float *const *codebooks, int n, int stages) {
  for (int j = 0; j < n; ++j) out[j] = 0.0f;
  for (int s = 0; s < stages; ++s) {
    const float *vec = codebooks[s] + index[s] * n;
    for (int j = 0; j < n; ++j) out[j] = out[j] + vec[j];
  }
}

void msvq_search(float *target, uint16_t *index, int stages, int survivors, int n, int entries,
                 const float *const *codebooks) {
  // Out-of-range arguments give index 0 for up to four stages and leave target as it was.
  if (stages < 1 || stages > kMsvqMaxStages || survivors < 1 || survivors > kMsvqMaxSurvivors || n < 1 ||
      n > kMsvqMaxDim || entries < 1) {
    for (int s = 0; s < stages && s < kMsvqMaxStages; ++s) index[s] = 0;
    return;
  }
  struct Candidate {
    float dist;
    int parent;
    int entry;
  };
  using Residuals = std::array<std::array<float, kMsvqMaxDim>, kMsvqMaxSurvivors>;
  using Paths = std::array<std::array<uint16_t, kMsvqMaxStages>, kMsvqMaxSurvivors>;
  // Two copies, read and written in turn: several survivors may extend the same parent, which must
  // not be overwritten before the last of them has read it.
  Residuals residual[2] = {};
  Paths path[2] = {};
  std::array<Candidate, kMsvqMaxSurvivors> list{};

  int cur = 0;
  for (int j = 0; j < n; ++j) residual[cur][0][j] = target[j];
  int paths = 1;

  for (int s = 0; s < stages; ++s) {
    // Unfilled slots name path 0 and entry 0, so they remain valid to follow if no distance beats
    // the placeholder.
    for (int k = 0; k < survivors; ++k) list[k] = {kNoCandidate, 0, 0};
    const float *book = codebooks[s];
    for (int r = 0; r < paths; ++r) {
      const float *res = residual[cur][r].data();
      // The distances first, side by side; then the candidates in entry order as before.
      std::array<float, kDistanceChunk> dist{};
      for (int e = 0; e < entries; ++e) {
        if (e % kDistanceChunk == 0)
          simd_kernels().codebook_distances(book + e * n, res, n, std::min(kDistanceChunk, entries - e), dist.data());
        const float d = dist[e % kDistanceChunk];
        // The list is kept ascending, and a tie with its worst member is refused. With three
        // survivors at 1, 2 and 4, a new 2 passes, moves the old 2 to the last slot, drops the 4
        // and takes the middle.
        if (!(d < list[survivors - 1].dist)) continue;
        // Ahead of every kept candidate with the same distortion.
        int k = survivors - 1;
        while (k > 0 && d <= list[k - 1].dist) {
          list[k] = list[k - 1];
          --k;
        }
        list[k] = {d, r, e};
      }
    }
    // With 8 entries and 16 survivors the path count runs 8, 16, 16.
    paths = std::min(paths * entries, survivors);
    const int next = 1 - cur;
    for (int k = 0; k < paths; ++k) {
      const Candidate &c = list[k];
      path[next][k] = path[cur][c.parent];
      path[next][k][s] = static_cast<uint16_t>(c.entry);
      const float *vec = book + c.entry * n;
      for (int j = 0; j < n; ++j) residual[next][k][j] = residual[cur][c.parent][j] - vec[j];
    }
    cur = next;
  }
  // Slot 0 holds the smallest total error after the last stage.
  for (int s = 0; s < stages; ++s) index[s] = path[cur][0][s];
  msvq_sum(index, target, codebooks, n, stages);
}

void amp_quantize(FrameParams *params, QuantizerState *state) {
  std::array<float, kHarmonics> h{};
  const int k = harmonic_frequencies(params->pitch, h.data());
  float *amps = params->amplitudes;
  // Lifts exact zeros only, so a silent frame still has a shape to normalize.
  for (int i = 0; i < k; ++i) amps[i] = static_cast<float>(static_cast<double>(amps[i]) + 1e-16);

  const int cls = amp_class(state);
  const int n = amp_class_dim(cls);
  std::array<float, kMsvqMaxDim> target{};
  interp_envelope(h.data(), amps, k, amp_grid_row(state, cls), target.data(), n);
  normalize_energy(target.data(), n, 1.0f);
  msvq_search(target.data(), state->ampIndex, kAmpStages, kMsvqMaxSurvivors, n, kAmpEntries, state->ampCodebooks[cls]);
}

void amp_dequantize(FrameParams *params, const QuantizerState *state) {
  std::array<float, kHarmonics> h{};
  const int k = harmonic_frequencies(params->pitch, h.data());
  const int cls = amp_class(state);
  const int n = amp_class_dim(cls);
  uint16_t index[kAmpStages];
  // The state is const, so the indices are limited in a copy to stay inside the codebooks.
  for (int s = 0; s < kAmpStages; ++s) index[s] = std::min<uint16_t>(state->ampIndex[s], kAmpEntries - 1);

  std::array<float, kMsvqMaxDim> shape{};
  msvq_sum(index, shape.data(), state->ampCodebooks[cls], n, kAmpStages);
  float *amps = params->amplitudes;
  interp_envelope(amp_grid_row(state, cls), shape.data(), n, h.data(), amps, k);

  // The gain brings the sum of squares to 2 * resEnergy: for e = 4 and resEnergy = 50 it is
  // sqrt(100 / 4) = 5, and 4 * 25 = 100. An all-zero shape skips this and stays zero.
  const float e = static_cast<float>(dot_product(amps, amps, k));
  if (e > 0.0f) {
    // A single-precision quotient, as in normalize_energy; only the square root runs in double.
    const float quotient = 2.0f * params->resEnergy / e;
    const float g = static_cast<float>(std::sqrt(static_cast<double>(quotient)));
    for (int i = 0; i < k; ++i) amps[i] = amps[i] * g;
  }
  for (int i = k; i < kHarmonics; ++i) amps[i] = 0.0f;
}

}  // namespace qkd
