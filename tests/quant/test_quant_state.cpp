/*
 * Checks how the frame record and the quantizer state are created, published in a registry and
 * destroyed, and that their tables have the expected content. Published values refer to the live
 * fields, so reads and writes by name and through the struct see the same data. Creation is
 * repeated with one allocation failing at a time to show that partial objects can be destroyed
 * without a leak. The constant tables are shared by address between instances, while indices
 * belong to each instance.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "quant/frame_params.h"
#include "quant/quant_tables.h"
#include "quant/quantizer_state.h"
#include "quant_fixture.h"

using namespace qkd;

namespace {

// Starts at -1 so that a failed read cannot pass for a zero. The destination has to match the
// published type, which is why the int16_t constants have a reader of their own.
float read_float(Registry *r, const char *name) {
  float v = -1.0f;
  EXPECT_EQ(value_read(value_find(r, name), &v), 0) << name;
  return v;
}

int16_t read_constant(Registry *r, const char *name) {
  int16_t v = -1;
  EXPECT_EQ(value_read(value_find(r, name), &v), 0) << name;
  return v;
}

}  // namespace

// Goes both ways: fields set through the struct are read by name, then values written by name are
// read through the struct.
TEST(FrameParams, PublishedValuesReferToTheLiveRecord) {
  QuantInstance inst;
  FrameParams *p = inst.params;
  p->pv = 0.4f;
  p->pitch = 77.5f;
  p->resEnergy = 12.25f;
  EXPECT_EQ(read_float(inst.registry, "pv"), 0.4f);
  EXPECT_EQ(read_float(inst.registry, "pitch"), 77.5f);
  EXPECT_EQ(read_float(inst.registry, "resEnergy"), 12.25f);
  EXPECT_EQ(read_constant(inst.registry, "lpc order"), 10);

  // Filled with -1 first, so the zeros found afterwards must have come from the registry.
  std::array<float, 10> lpc{};
  lpc.fill(-1.0f);
  ASSERT_EQ(value_read(value_find(inst.registry, kValueLpc), lpc.data()), 0);
  for (float v : lpc) EXPECT_EQ(v, 0.0f);  // never written in a decoder

  // Distinct values per entry; finding 89 in the last one shows that the write covered the whole
  // array.
  std::array<float, 90> amps{};
  for (int i = 0; i < 90; ++i) amps[i] = static_cast<float>(i);
  ASSERT_EQ(value_write(value_find(inst.registry, kValueAmplitudes), amps.data()), 0);
  EXPECT_EQ(p->amplitudes[89], 89.0f);

  const float pitch = 33.0f;
  ASSERT_EQ(value_write(value_find(inst.registry, kValuePitch), &pitch), 0);
  EXPECT_EQ(p->pitch, 33.0f);
}

// The registry is optional, and record and arrays take a single block. Destroy receives the
// address of the pointer and nulls it, which turns a second call into a no-op that still returns
// 0.
TEST(FrameParams, WithoutRegistryAndDoubleDestroy) {
  const long live = engine_alloc_live();
  FrameParams *p = nullptr;
  ASSERT_EQ(frame_params_create(&p, nullptr), 0);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(p->amplitudes[i], 0.0f);
  EXPECT_EQ(p->lpcPoly[10], 0.0f);
  EXPECT_EQ(engine_alloc_live() - live, 1);
  EXPECT_EQ(frame_params_destroy(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(frame_params_destroy(&p), 0);
  EXPECT_EQ(frame_params_destroy(nullptr), 0);
  EXPECT_EQ(engine_alloc_live(), live);
}

// Makes each allocation of a create function fail in turn: status 1, and the
// matching destroy plus the registry's leave nothing behind.
template <typename Create, typename Destroy>
void fail_each_allocation(Create create, Destroy destroy) {
  // Live blocks are compared with this baseline, not with zero, as other code may hold
  // allocations.
  const long live = engine_alloc_live();
  long needed = 0;
  {
    // A run without failures counts how many allocations create makes. The count starts after
    // registry_create, so the registry's own blocks are not included.
    Registry *r = registry_create();
    const long before = engine_alloc_count();
    ASSERT_EQ(create(r), 0);
    needed = engine_alloc_count() - before;
    destroy();
    registry_destroy(r);
    ASSERT_EQ(engine_alloc_live(), live);
  }
  // Without this the loop below could run zero times and the test would pass having checked
  // nothing.
  ASSERT_GT(needed, 0);
  for (long n = 1; n <= needed; ++n) {
    Registry *r = registry_create();
    ASSERT_NE(r, nullptr);
    // Armed after the registry exists, so n counts from create's first allocation, and disarmed
    // with 0 before the cleanup so that nothing there fails.
    engine_alloc_fail_at(n);
    const uint16_t status = create(r);
    engine_alloc_fail_at(0);
    // Runs after a failed create as well, so destroy has to accept whatever create left behind,
    // and it goes before the registry that may refer to the object.
    destroy();
    registry_destroy(r);
    EXPECT_EQ(engine_alloc_live(), live) << "failing allocation " << n;
    // Publishing failures are ignored; every other failing allocation is reported.
    if (status == 0) continue;
    EXPECT_EQ(status, 1) << n;
  }
}

TEST(FrameParams, AllocationFailureAtEachStep) {
  FrameParams *p = nullptr;
  // Adds up the statuses, 0 or 1, so it ends as the number of allocations whose failure is
  // reported. The counting run adds 0.
  int failures = 0;
  fail_each_allocation(
      [&](Registry *r) {
        const uint16_t s = frame_params_create(&p, r);
        failures += s;
        return s;
      },
      [&] {
        frame_params_destroy(&p);
        EXPECT_EQ(p, nullptr);
      });
  EXPECT_EQ(failures, 1);  // one block holds the record and its arrays
}

TEST(QuantizerState, AllocationFailureAtEachStep) {
  QuantizerState *q = nullptr;
  // The total must reach at least 25. It is a lower bound, so further reported allocations do not
  // break the test.
  int failures = 0;
  fail_each_allocation(
      [&](Registry *r) {
        const uint16_t s = quantizer_create(&q, r);
        failures += s;
        return s;
      },
      [&] {
        quantizer_destroy(&q);
        EXPECT_EQ(q, nullptr);
      });
  // State, two index arrays, 17 codebook blocks, step tables, grids and matrix, and the hooks.
  EXPECT_GE(failures, 1 + 2 + 17 + 1 + 2 + 2);
}

// Compares addresses, not contents: the state points at the constant tables and copies none of
// them. The hooks it stores are the same nodes the registry finds by name.
TEST(QuantizerState, TablesHooksAndPublishedRange) {
  QuantInstance inst;
  QuantizerState *q = inst.state;
  EXPECT_EQ(q->pvTable, PvLevels);
  EXPECT_EQ(q->pvLevelCount, 16);
  EXPECT_EQ(q->energyTable, EnergyLevels);
  EXPECT_EQ(q->energyLevelCount, 32);
  EXPECT_EQ(q->lsfMaxIndex, LsfMaxIndex);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->lsfTables[i], LsfStepTables[i]);
  for (int c = 0; c < 16; ++c)
    for (int s = 0; s < 3; ++s) EXPECT_EQ(q->ampCodebooks[c][s], AmpShapeCodebooks[c][s]);
  // A new state starts with all indices at zero.
  const FrameIndices got = frame_indices_get(q);
  const FrameIndices zero{};
  EXPECT_EQ(std::memcmp(&got, &zero, sizeof zero), 0);

  EXPECT_EQ(read_constant(inst.registry, "max pitch"), 125);
  EXPECT_EQ(read_constant(inst.registry, "min pitch"), 16);
  EXPECT_EQ(hook_find(inst.registry, kHookPostQuan), q->postQuanHook);
  EXPECT_EQ(hook_find(inst.registry, kHookPostUnquan), q->postUnquanHook);
  EXPECT_NE(q->postQuanHook, nullptr);
  EXPECT_NE(q->postUnquanHook, nullptr);
}

// The 16 classes share three grids: class 0 has one of its own, classes 6 to 10 use the 15-point
// one, and the rest use the second 10-point one.
TEST(QuantizerState, ClassGrids) {
  QuantInstance a, b;
  const std::vector<double> class0 = {336.0, 672.8, 1011.3, 1352.3, 1696.7, 2045.3, 2399.1, 2758.9, 3125.5, 3500.0};
  const std::vector<double> class1 = {133.6, 275.6, 434.9, 621.6, 847.3, 1126.2, 1475.9, 1918.3, 2481.2, 3200.0};
  const std::vector<double> class6 = {88.6,   179.6,  275.6,  379.3,  493.6,  621.6,  766.9, 933.5,
                                      1126.2, 1350.2, 1611.8, 1918.3, 2278.2, 2701.5, 3200.0};
  for (int c = 0; c < 16; ++c) {
    const std::vector<double> &want = c == 0 ? class0 : (c >= 6 && c <= 10 ? class6 : class1);
    const float *row = amp_grid_row(a.state, c);
    const int n = amp_class_dim(c);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    for (int k = 0; k < n; ++k) {
      // The expected values are rounded to one decimal, off by up to 0.05, hence this tolerance.
      EXPECT_NEAR(row[k], want[k], 0.051) << "class " << c << " point " << k;
      if (k > 0) {
        EXPECT_GT(row[k], row[k - 1]);
      }
    }
    EXPECT_NEAR(row[n - 1], AmpClassTable[c].top, 0.001);
    // Rows are 15 wide whatever the class; a 10-point class leaves its last five entries zero.
    for (int k = n; k < 15; ++k) EXPECT_EQ(row[k], 0.0f);
  }
  // Two instances: identical grids, independent indices.
  EXPECT_EQ(std::memcmp(a.state->ampGrids->grid, b.state->ampGrids->grid, 16 * 15 * sizeof(float)), 0);
  // Writing to one instance must not show in the other.
  a.state->lsfIndex[3] = 7;
  a.state->pvIndex = 4;
  EXPECT_EQ(b.state->lsfIndex[3], 0);
  EXPECT_EQ(b.state->pvIndex, 0);
}

// Trained codebooks keep the stated character (stage 1 near 0.94-0.98, stages 2
// and 3 near 0.07-0.23) without being clamped to it; the bounds allow for that.
TEST(QuantTables, AmplitudeCodebookStructure) {
  // Collects whole codebooks, so a table entered twice by mistake makes the insert below fail.
  std::set<std::vector<float>> seen;
  for (int c = 0; c < 16; ++c) {
    const int n = amp_class_dim(c);
    for (int s = 0; s < 3; ++s) {
      const float *book = AmpShapeCodebooks[c][s];
      // A codebook is 8 vectors of n values stored one after the other; vector e starts at e * n.
      for (int e = 0; e < 8; ++e) {
        double norm = 0.0;
        bool positive = false, negative = false;
        for (int j = 0; j < n; ++j) {
          const float v = book[e * n + j];
          norm += static_cast<double>(v) * v;
          positive |= v > 0.0f;
          negative |= v < 0.0f;
        }
        norm = std::sqrt(norm);
        // The first stage gives the basic shape and has no negative value. The later stages are
        // small corrections that need both signs.
        if (s == 0) {
          EXPECT_FALSE(negative) << c << " " << e;
          EXPECT_GE(norm, 0.90) << c << " " << e;
          EXPECT_LE(norm, 0.99) << c << " " << e;
        } else {
          EXPECT_TRUE(positive && negative) << c << " " << s << " " << e;
          EXPECT_GE(norm, 0.05) << c << " " << s << " " << e;
          EXPECT_LE(norm, 0.25) << c << " " << s << " " << e;
        }
      }
      EXPECT_TRUE(seen.insert(std::vector<float>(book, book + 8 * n)).second) << c << " " << s;
    }
  }
  // Class 15 has 10 points, so its last codebook holds 8 * 10 = 80 values and must end exactly
  // where the data array ends.
  EXPECT_EQ(AmpShapeCodebooks[15][2] + 80, AmpShapeCodebookData + kAmpCodebookValueCount);
  // Fixed vectors that stay through training.
  EXPECT_EQ(AmpShapeCodebooks[0][0][0], 0.3211426f);
  EXPECT_EQ(AmpShapeCodebooks[0][0][9], 0.2844017f);
  EXPECT_EQ(AmpShapeCodebooks[6][0][0], 0.1847174f);
  EXPECT_EQ(AmpShapeCodebooks[6][0][14], 0.17435068f);
  EXPECT_EQ(AmpShapeCodebooks[0][1][0], -0.023341214f);
  EXPECT_EQ(AmpShapeCodebooks[0][1][9], -0.0077981534f);
}
