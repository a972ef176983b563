/*
 * Builds, frees and copies the per-instance quantizer state. Creation gives the instance its own
 * index arrays and pointer rows, while the numbers they lead to stay in constant tables and in one
 * grid array shared by all instances. The two frame_indices functions then move a whole frame's
 * indices out of or into that state, so they need a fully created one.
 */
#include "quant/quantizer_state.h"

#include <array>
#include <cmath>

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/elementary.h"
#include "quant/quant_tables.h"

namespace qkd {

namespace {

constexpr int kAmpIndexRoom = 4;

// Point k (1..n) of class row (n, c, F) at F * sinh(k/c) / sinh(n/c) Hz.
void fill_class_grid(const AmpClass &cls, float *row) {
  const int n = static_cast<int>(cls.dim);
  const double c = cls.warp;
  // Rounded to float before the multiplication, so the points, including the last one at k = n,
  // carry that rounding; keeping it in double could change their low bits.
  const float ratio = static_cast<float>(static_cast<double>(cls.top) / cr::sinh(n / c));
  for (int k = 1; k <= n; ++k) row[k - 1] = static_cast<float>(cr::sinh(k / c) * static_cast<double>(ratio));
}

const float *shared_class_grids() {
  // Runs once, on the first call. Class c starts at c * 15, so class 2 at 30, and the entries past
  // a class's dimension stay zero.
  static const std::array<float, kAmpClassCount *kAmpGridStride> grids = [] {
    std::array<float, kAmpClassCount * kAmpGridStride> g{};
    for (int c = 0; c < kAmpClassCount; ++c) fill_class_grid(AmpClassTable[c], g.data() + c * kAmpGridStride);
    return g;
  }();
  return grids.data();
}

}  // namespace

uint16_t quantizer_create(QuantizerState **out, Registry *registry) {
  auto *q = static_cast<QuantizerState *>(engine_alloc(sizeof(QuantizerState)));
  *out = q;
  if (q == nullptr) return 1;

  q->pvTable = PvLevels;
  q->pvLevelCount = kPvLevelCount;
  q->pvIndex = 0;
  q->pitchIndex = 0;
  q->energyTable = EnergyLevels;
  q->energyLevelCount = kEnergyLevelCount;
  q->energyIndex = 0;

  if ((q->lsfIndex = engine_alloc_array<uint16_t>(kLpcOrder)) == nullptr) return 1;
  if ((q->ampIndex = engine_alloc_array<uint16_t>(kAmpIndexRoom)) == nullptr) return 1;

  if ((q->ampCodebooks = engine_alloc_array<const float **>(kAmpClassCount)) == nullptr) return 1;
  for (int c = 0; c < kAmpClassCount; ++c) {
    const float **row = engine_alloc_array<const float *>(kAmpStages);
    if (row == nullptr) return 1;
    for (int s = 0; s < kAmpStages; ++s) row[s] = AmpShapeCodebooks[c][s];
    // Attached as soon as it is filled, so if a later class fails, quantizer_destroy still finds
    // this row.
    q->ampCodebooks[c] = row;
  }

  if ((q->lsfTables = engine_alloc_array<const float *>(kLpcOrder)) == nullptr) return 1;
  for (int i = 0; i < kLpcOrder; ++i) q->lsfTables[i] = LsfStepTables[i];

  if ((q->ampGrids = engine_alloc_array<AmpGrids>(1)) == nullptr) return 1;
  q->ampGrids->grid = shared_class_grids();

  q->lsfMaxIndex = LsfMaxIndex;
  q->registry = registry;

  if ((q->postQuanHook = hook_create(registry, kHookPostQuan)) == nullptr) return 1;
  if ((q->postUnquanHook = hook_create(registry, kHookPostUnquan)) == nullptr) return 1;

  // The same limits pitch_dequantize clamps to: index 0 gives 125 and index 255 gives 16.
  value_publish_constant(registry, 125, kValueMaxPitch);
  value_publish_constant(registry, 16, kValueMinPitch);
  return 0;
}

uint16_t quantizer_destroy(QuantizerState **p) {
  if (p == nullptr || *p == nullptr) return 0;
  QuantizerState *q = *p;
  // The rows go before the array that holds their pointers.
  if (q->ampCodebooks != nullptr) {
    for (int c = 0; c < kAmpClassCount; ++c)
      if (q->ampCodebooks[c] != nullptr) engine_free(q->ampCodebooks[c]);
    engine_free(q->ampCodebooks);
  }
  if (q->lsfTables != nullptr) engine_free(q->lsfTables);
  if (q->ampGrids != nullptr) {
    // Frees only the holder; the grid it points to is static and still used by other instances.
    engine_free(q->ampGrids);
  }
  if (q->lsfIndex != nullptr) engine_free(q->lsfIndex);
  if (q->ampIndex != nullptr) engine_free(q->ampIndex);
  engine_free(q);
  *p = nullptr;
  return 0;
}

FrameIndices frame_indices_get(const QuantizerState *state) {
  FrameIndices f{};
  f.pvIndex = state->pvIndex;
  f.pitchIndex = state->pitchIndex;
  for (int i = 0; i < kLpcOrder; ++i) f.lsfIndex[i] = state->lsfIndex[i];
  for (int s = 0; s < kAmpStages; ++s) f.ampIndex[s] = state->ampIndex[s];
  f.energyIndex = state->energyIndex;
  return f;
}

// Stores the indices without a range check and leaves quantizedPitch as it was, so that field may
// not match the new pitchIndex.
void frame_indices_set(QuantizerState *state, const FrameIndices &indices) {
  state->pvIndex = indices.pvIndex;
  state->pitchIndex = indices.pitchIndex;
  for (int i = 0; i < kLpcOrder; ++i) state->lsfIndex[i] = indices.lsfIndex[i];
  for (int s = 0; s < kAmpStages; ++s) state->ampIndex[s] = indices.ampIndex[s];
  state->energyIndex = indices.energyIndex;
}

}  // namespace qkd
