#include "synthesis/synth_filter.h"

#include <cmath>
#include <cstring>

#include "dsp/lsf_convert.h"
#include "dsp/simd.h"

namespace qkd {

namespace {

constexpr float kLsfScale = 0.000125f;  // 1 / 8000 Hz
constexpr float kClip = 32000.0f;
constexpr float kMinInversion = 45.0f;

// Coefficients of 1/A(z) laid out for a dot product with the 10 preceding
// samples, oldest first: c[i] = -a[10 - i].
void recursion_coefficients(const float *lsf, float c[kLpcOrder]) {
  float a[kLpcOrder + 1];
  lsf_to_lpc(lsf, kLpcOrder, kLsfScale, a);
  for (int i = 0; i < kLpcOrder; ++i) c[i] = -a[kLpcOrder - i];
}

void filter_block(float *work, int start, int length, const float c[kLpcOrder]) {
  static_assert(kLpcOrder == 10, "the recursion kernel has order 10");
  simd_kernels().all_pole10(work, start, length, c);
}

// The five blocks' coefficients from st's previous LSFs to lsf.
void coefficient_sets(const SynthFilterState &st, const float *lsf, CoefficientSets &k) {
  // Equal values need not be bit-for-bit equal (-0 and 0).
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  if (st.coefsKept && std::memcmp(st.coefLsf, st.prevLsf, sizeof st.coefLsf) == 0)
    std::memcpy(k.c[0], st.coefs, sizeof k.c[0]);
  else
    recursion_coefficients(st.prevLsf, k.c[0]);
  for (int r = 1; r < 4; ++r) {
    const float w = 0.25f * static_cast<float>(r);
    float x[kLpcOrder];
    for (int i = 0; i < kLpcOrder; ++i) x[i] = st.prevLsf[i] + (lsf[i] - st.prevLsf[i]) * w;
    // Only undoes an inversion of more than 45 Hz; closer pairs stay as they are.
    for (int i = 1; i < kLpcOrder; ++i)
      if (x[i] + kMinInversion < x[i - 1]) x[i] = x[i - 1] + kMinInversion;
    recursion_coefficients(x, k.c[r]);
  }
  recursion_coefficients(lsf, k.c[4]);
  std::memcpy(k.prev, st.prevLsf, sizeof k.prev);
  std::memcpy(k.cur, lsf, sizeof k.cur);
  k.kept = true;
}

}  // namespace

void synth_filter_init(SynthFilterState *st) {
  *st = SynthFilterState{};
  for (int i = 0; i < kLpcOrder; ++i) st->prevLsf[i] = 300.0f + 400.0f * static_cast<float>(i);
}

void synth_filter_run(const float lsf[10], float *work, SynthFilterState *st, std::int16_t n,
                      CoefficientCache *shared) {
  const int q = static_cast<int>(n * 0.25);
  const int lengths[5] = {q / 2, q, q, q, n - q / 2 - 3 * q};

  for (int i = 0; i < kLpcOrder; ++i) work[i] = st->memory[i];

  // A decoder copied for trial frames meets the same pairs of LSF sets again
  // and again; bit-for-bit equal sets give bit-for-bit equal coefficients.
  // NOLINTBEGIN(bugprone-suspicious-memory-comparison)
  const auto same = [&](const CoefficientSets &k) {
    return k.kept && std::memcmp(k.prev, st->prevLsf, sizeof k.prev) == 0 && std::memcmp(k.cur, lsf, sizeof k.cur) == 0;
  };
  const CoefficientSets *found = nullptr;
  for (const CoefficientSets &k : st->sets)
    if (same(k)) found = &k;
  if (found == nullptr) {
    CoefficientSets &k = st->sets[st->nextSet];
    st->nextSet = 1 - st->nextSet;
    // The state ends as it would without the shared sets.
    const CoefficientSets *kept = nullptr;
    if (shared != nullptr)
      for (const CoefficientSets &h : shared->sets)
        if (same(h)) kept = &h;
    if (kept != nullptr) {
      k = *kept;
    } else {
      coefficient_sets(*st, lsf, k);
      if (shared != nullptr) {
        shared->sets[shared->next] = k;
        shared->next = (shared->next + 1) % CoefficientCache::kSlots;
      }
    }
    found = &k;
  }
  // NOLINTEND(bugprone-suspicious-memory-comparison)
  int start = 0;
  for (int r = 0; r < 5; ++r) {
    filter_block(work, start, lengths[r], found->c[r]);
    start += lengths[r];
  }
  std::memcpy(st->coefLsf, lsf, sizeof st->coefLsf);
  std::memcpy(st->coefs, found->c[4], sizeof st->coefs);
  st->coefsKept = true;

  // A filter that is stable in exact arithmetic can still blow up in single
  // precision (all-zero LSF indices do). Once a sample is no longer a number
  // the memory would never recover, so such samples become silence and the
  // next sub-frame starts from a clean history. Finite streams are unaffected.
  bool lost = false;
  for (int t = 0; t < n; ++t) {
    if (!std::isfinite(work[kLpcOrder + t])) {
      work[kLpcOrder + t] = 0.0f;
      lost = true;
    }
  }

  for (int i = 0; i < kLpcOrder; ++i) {
    st->prevLsf[i] = lsf[i];
    st->memory[i] = lost ? 0.0f : work[n + i];
  }

  for (int t = 0; t < n; ++t) {
    float &v = work[kLpcOrder + t];
    if (v > kClip) v = kClip;
    if (v < -kClip) v = -kClip;
  }
}

void output_buffer_put(OutputBuffer *ob, std::int16_t n, const float *samples) {
  const int fill = ob->fill;
  if (fill + n < kFrameSamples) {
    simd_kernels().to_pcm(samples, n, false, ob->slot[ob->current] + fill);
    ob->fill = static_cast<std::int16_t>(fill + n);
    ob->ready = 0;
    return;
  }
  const int k = kFrameSamples - fill;
  simd_kernels().to_pcm(samples, k, false, ob->slot[ob->current] + fill);
  ob->ready = static_cast<std::int16_t>(ob->current + 1);
  ob->current = static_cast<std::int16_t>(1 - ob->current);
  // Samples carried into the next block are truncated, not rounded.
  if (n > k) simd_kernels().to_pcm(samples + k, n - k, true, ob->slot[ob->current]);
  ob->fill = static_cast<std::int16_t>(n - k);
}

}  // namespace qkd
