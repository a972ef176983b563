/*
 * Holds every SIMD path this machine can run to the results of plain scalar code, bit for bit. The
 * dot products and lagged sums are compared with loops written here; the transform steps, filters,
 * PCM conversion, spline reads and codebook distances are compared with the kScalar kernels. Each
 * test gives both sides the same seeded data and walks through lengths that leave different
 * remainders after the vector loops. Because many kernels work in place, inputs are copied or
 * reloaded before each side runs. One further test checks which path is active.
 */
#include "dsp/simd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/vector_ops.h"

using namespace qkd;

namespace {

// The plain loop every path must reproduce bit for bit.
double reference_dot(const float *a, const float *b, int n) {
  // A product of two floats fits in a double without rounding, so only the additions round. A
  // kernel therefore matches only if it adds the terms in index order; separate partial sums per
  // vector lane would change the bits.
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// Magnitudes over many octaves, so that any change in the order of the
// additions changes the rounded sums.
std::vector<float> wide_range(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<float> x(static_cast<std::size_t>(n));
  for (float &v : x) v = std::ldexp(mantissa(gen), exponent(gen));
  return x;
}

// Unlike ==, this tells 0 from -0 and accepts a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A null kernel table marks a path that can't run here. The order of the list matters:
// EnvironmentChoosesThePath expects the last runnable entry to be the default, so a new path
// belongs at its place in order of preference.
std::vector<SimdPath> runnable_paths() {
  std::vector<SimdPath> paths;
  for (SimdPath p : {SimdPath::kScalar, SimdPath::kSse2, SimdPath::kAvx2})
    if (simd_kernels_for(p) != nullptr) paths.push_back(p);
  return paths;
}

}  // namespace

// The first vector has 303 elements so that the largest offset, 3, plus the largest length, 299,
// stays inside it.
TEST(Simd, EveryPathGivesTheReferenceDotProduct) {
  const std::vector<float> a = wide_range(303, 1), b = wide_range(300, 2);
  for (SimdPath p : runnable_paths()) {
    const SimdKernels *k = simd_kernels_for(p);
    // Every remainder of the 2-, 4- and 8-wide loops, and offsets off any alignment.
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 15, 16, 17, 30, 31, 221, 299})
      for (int off : {0, 1, 3})
        EXPECT_TRUE(same_bits(k->dot(a.data() + off, b.data(), n), reference_dot(a.data() + off, b.data(), n)))
            << simd_path_name(p) << " n=" << n << " offset=" << off;
  }
}

// The highest element read is y[60 + 98] = y[158], for n = 61 and count = 99, which fits in the
// 164 available. Larger counts or lengths need a longer y.
TEST(Simd, EveryPathGivesTheReferenceLaggedSums) {
  const std::vector<float> x = wide_range(64, 3), y = wide_range(64 + 100, 4);
  for (SimdPath p : runnable_paths()) {
    const SimdKernels *k = simd_kernels_for(p);
    // Counts through every block width's remainder; the sums start from what
    // the caller left in them.
    for (int count : {0, 1, 2, 3, 4, 5, 8, 11, 15, 16, 17, 24, 86, 99})
      for (int n : {0, 1, 30, 61}) {
        std::vector<double> sums(static_cast<std::size_t>(count)), expected(sums.size());
        for (int j = 0; j < count; ++j) {
          // A nonzero start shows whether a kernel adds to the caller's sums or overwrites them.
          // It also fixes the order: the terms are added to the starting value one at a time, and
          // adding a finished total to it could round differently.
          sums[j] = 0.25 * j;
          expected[j] = 0.25 * j;
          for (int i = 0; i < n; ++i) expected[j] += static_cast<double>(x[i]) * static_cast<double>(y[i + j]);
        }
        k->lagged_dots(x.data(), y.data(), n, count, sums.data());
        for (int j = 0; j < count; ++j)
          EXPECT_TRUE(same_bits(sums[j], expected[j]))
              << simd_path_name(p) << " count=" << count << " n=" << n << " lag=" << j;
      }
  }
}

TEST(Simd, LaggedAutocorrelationMatchesOneDotProductPerLag) {
  const std::vector<float> x = wide_range(240, 5);
  struct Case {
    int n, first, count;
  };
  // Short signals where some lags have no terms at all, and the encoder's shapes.
  for (const Case c : {Case{240, 0, 11}, Case{180, 0, 11}, Case{65, 4, 9}, Case{180, 86, 9}, Case{5, 0, 11},
                       Case{12, 3, 11}, Case{0, 0, 3}}) {
    std::vector<double> r(static_cast<std::size_t>(c.count));
    lagged_autocorrelation(x.data(), c.n, c.first, c.count, r.data());
    for (int k = 0; k < c.count; ++k) {
      const int lag = c.first + k;
      // Once the lag reaches c.n the reference loop doesn't run and gives +0.0. For Case{5, 0, 11}
      // that holds for lags 5 to 10, and the kernel must return the same positive zero.
      EXPECT_TRUE(same_bits(r[k], reference_dot(x.data(), x.data() + lag, c.n - lag))) << "n=" << c.n << " lag=" << lag;
    }
  }
}

// The test script runs the suite once per path through QKD_SIMD; a name this
// CPU can run must be the one in use.
TEST(Simd, EnvironmentChoosesThePath) {
  // scripts/cross.sh reads which path each target ran.
  RecordProperty("active_path", simd_path_name(simd_active_path()));
  const char *wanted = std::getenv("QKD_SIMD");
  if (wanted == nullptr) {
    // Without the variable, the choice must fall on the last path in the list that can run.
    EXPECT_EQ(simd_active_path(), runnable_paths().back());
    return;
  }
  bool runnable = false;
  for (SimdPath p : runnable_paths()) runnable = runnable || std::string(wanted) == simd_path_name(p);
  // A name that is unknown, or whose path can't run here, must lead to the same default as an
  // unset variable.
  if (runnable)
    EXPECT_STREQ(simd_path_name(simd_active_path()), wanted);
  else
    EXPECT_EQ(simd_active_path(), runnable_paths().back());
}

namespace {

// The empty case is decided before memcmp, because an empty vector's data() may be null and memcmp
// must not be given a null pointer even for zero bytes.
bool same_floats(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::vector<float> uniform(int n, unsigned seed, float scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> x(static_cast<std::size_t>(n));
  for (float &v : x) v = dist(gen);
  return x;
}

}  // namespace

// Each path against the plain loops, which are the transform's own code.
TEST(Simd, EveryPathGivesTheReferenceTransformSteps) {
  const SimdKernels *ref = simd_kernels_for(SimdPath::kScalar);
  for (SimdPath p : runnable_paths()) {
    const SimdKernels *k = simd_kernels_for(p);
    for (int M : {2, 4, 8, 10, 16, 32, 128, 256, 512}) {
      // Random weights are enough here: the paths only have to agree with each other, not to
      // produce a true spectrum.
      const std::vector<float> w = uniform(2 * M + 8, 11u + M, 1.0f);
      for (bool forward : {true, false}) {
        const std::vector<float> data = uniform(2 * M, 7u + M, 1000.0f);
        std::vector<float> a = data, b = data;
        ref->forward_split(a.data(), M, w.data(), forward);
        k->forward_split(b.data(), M, w.data(), forward);
        EXPECT_TRUE(same_floats(a, b)) << simd_path_name(p) << " forward split M=" << M << " " << forward;
        // The split steps overwrite their data, so both buffers are reloaded before the next
        // kernel.
        a = data, b = data;
        ref->inverse_split(a.data(), M, w.data(), forward);
        k->inverse_split(b.data(), M, w.data(), forward);
        EXPECT_TRUE(same_floats(a, b)) << simd_path_name(p) << " inverse split M=" << M << " " << forward;
        // The butterflies take 4q complex values, so M must be a multiple of 4. For M = 16, q is 4
        // and the block is 16 complex values, which is the whole buffer of 32 floats. The sizes 2
        // and 10 test the split steps alone.
        if (M >= 4 && M % 4 == 0) {
          // One block of 4q complex values; stride 2 reads every other pair.
          const int q = M / 4;
          const std::vector<float> tw = uniform(8 * M, 5u + M, 1.0f);
          a = data, b = data;
          ref->split_butterflies(a.data(), q, 2, tw.data(), forward);
          k->split_butterflies(b.data(), q, 2, tw.data(), forward);
          EXPECT_TRUE(same_floats(a, b)) << simd_path_name(p) << " butterflies q=" << q << " " << forward;
        }
      }
    }
  }
}

TEST(Simd, EveryPathGivesTheReferenceFilters) {
  const SimdKernels *ref = simd_kernels_for(SimdPath::kScalar);
  // A resonant all-pole filter, and one that runs past the float range so
  // the rounding to infinity is covered too.
  const std::vector<float> mild = {0.05f, -0.1f, 0.12f, -0.2f, 0.1f, 0.3f, -0.4f, 0.5f, -0.9f, 1.7f};
  const std::vector<float> wild = {3e5f, -2e6f, 1e7f, -4e7f, 2e8f, -1e9f, 3e9f, -1e10f, 5e10f, 9e10f};
  const std::vector<float> coefs = uniform(21, 3, 0.5f);
  for (SimdPath p : runnable_paths()) {
    const SimdKernels *k = simd_kernels_for(p);
    for (const std::vector<float> *c : {&mild, &wild}) {
      // The whole buffer of 210 floats is compared afterwards, so a path that writes outside the
      // filtered stretch shows up too.
      std::vector<float> a = uniform(10 + 200, 9, 3000.0f), b = a;
      ref->all_pole10(a.data(), 3, 150, c->data());
      k->all_pole10(b.data(), 3, 150, c->data());
      EXPECT_TRUE(same_floats(a, b)) << simd_path_name(p) << " all-pole";
    }
    std::vector<float> in = uniform(60, 4, 3000.0f), outA(60), outB(60);
    std::vector<float> stateA = uniform(10, 8, 50.0f), stateB = stateA;
    ref->iir10(in.data(), outA.data(), 60, coefs.data(), stateA.data());
    k->iir10(in.data(), outB.data(), 60, coefs.data(), stateB.data());
    // The final state has to match as well as the output, since the next call starts from it.
    EXPECT_TRUE(same_floats(outA, outB) && same_floats(stateA, stateB)) << simd_path_name(p) << " iir";
    // In place, as the whitening filter runs it.
    std::vector<float> inPlace = in;
    // Both sides go on from the states the first run left, so this also covers a filter with
    // history. The copy into inPlace has to come first, because the reference call below
    // overwrites in.
    k->iir10(inPlace.data(), inPlace.data(), 60, coefs.data(), stateB.data());
    ref->iir10(in.data(), in.data(), 60, coefs.data(), stateA.data());
    EXPECT_TRUE(same_floats(in, inPlace) && same_floats(stateA, stateB)) << simd_path_name(p) << " iir in place";
  }
}

TEST(Simd, EveryPathConvertsToPcmAsThePlainCode) {
  const SimdKernels *ref = simd_kernels_for(SimdPath::kScalar);
  // Ties both ways, the edges of the 16-bit range and beyond, and what is no number.
  std::vector<float> x = {0.0f,        -0.0f,     0.5f,    1.5f,      2.5f,      -0.5f,     -1.5f,     -2.5f,
                          0.49999997f, 1e-40f,    -1e-40f, 12345.5f,  12346.5f,  32766.5f,  32767.4f,  32767.5f,
                          32768.0f,    40000.0f,  1e10f,   -32767.5f, -32768.5f, -32769.0f, -40000.0f, -1e10f,
                          INFINITY,    -INFINITY, NAN,     -NAN,      3.7f,      -3.7f,     100.25f,   -100.75f};
  // These bring the total to 32 + 37 = 69 values, which is no multiple of 2, 4 or 8, so the code
  // for leftover elements runs. The range of 40000 takes some values past the 16-bit limits.
  const std::vector<float> more = uniform(37, 17, 40000.0f);
  x.insert(x.end(), more.begin(), more.end());
  const int n = static_cast<int>(x.size());
  for (SimdPath p : runnable_paths()) {
    for (bool truncate : {false, true}) {
      std::vector<std::int16_t> a(x.size()), b(x.size());
      ref->to_pcm(x.data(), n, truncate, a.data());
      simd_kernels_for(p)->to_pcm(x.data(), n, truncate, b.data());
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(a[i], b[i]) << simd_path_name(p) << " x=" << x[i] << " truncate=" << truncate;
    }
  }
  // Hand-worked values of the rounding itself.
  std::vector<std::int16_t> r(6);
  const float tie[6] = {0.5f, 1.5f, -2.5f, 32767.5f, -32768.5f, NAN};
  // The comparisons above only show that the paths agree, so these pin the reference itself. Ties
  // go to the even neighbour: 0.5 to 0, 1.5 to 2 and -2.5 to -2. 32767.5 would round to 32768 and
  // is held at 32767, -32768.5 ends at -32768, and NAN becomes 0.
  ref->to_pcm(tie, 6, false, r.data());
  EXPECT_EQ(r, (std::vector<std::int16_t>{0, 2, -2, 32767, -32768, 0}));
}

TEST(Simd, EveryPathReadsTheSplineAsThePlainCode) {
  const SimdKernels *ref = simd_kernels_for(SimdPath::kScalar);
  const std::vector<float> table = uniform(260, 21, 500.0f);
  const std::vector<float> rowValues = uniform(64 * 4, 22, 1.0f);
  // Views the 256 consecutive floats as 64 rows of four, the shape spline_read takes.
  const auto *rows = reinterpret_cast<const float(*)[4]>(rowValues.data());
  constexpr std::int32_t kMask = (1 << 24) - 1;
  for (SimdPath p : runnable_paths()) {
    // Steps across the ring, wrapping at its end, with every remainder of four.
    for (std::int32_t step : {1, 1 << 16, 123457, 2000000, 9000000})
      for (int count : {0, 1, 3, 4, 7, 125}) {
        std::vector<float> a(static_cast<std::size_t>(count)), b(a.size());
        // This is 77216 short of 2^24, so larger steps wrap early: a step of 123457 passes the end
        // at once and comes to 46241. A step of 1 stays below it through all 125 reads.
        const std::int32_t start = 16700000;
        // Passing table.data() + 1 keeps one element before the pointer, so index -1 is still
        // inside the vector.
        const std::int32_t endA = ref->spline_read(table.data() + 1, rows, start, step, kMask, count, a.data());
        const std::int32_t endB =
            simd_kernels_for(p)->spline_read(table.data() + 1, rows, start, step, kMask, count, b.data());
        // The returned position must agree too, or a caller that resumes from it would drift
        // between paths.
        EXPECT_EQ(endA, endB);
        EXPECT_TRUE(same_floats(a, b)) << simd_path_name(p) << " step=" << step << " count=" << count;
      }
  }
}

TEST(Simd, EveryPathGivesTheReferenceDistancesAndLowOrderFilters) {
  const SimdKernels *ref = simd_kernels_for(SimdPath::kScalar);
  const std::vector<float> book = uniform(16 * 9, 31, 2.0f), target = uniform(16, 32, 2.0f);
  const std::vector<float> in = uniform(180, 33, 3000.0f), coefs = uniform(9, 34, 0.6f);
  for (SimdPath p : runnable_paths()) {
    const SimdKernels *k = simd_kernels_for(p);
    for (int n : {1, 7, 15, 16})
      for (int entries : {1, 3, 4, 5, 8, 9}) {
        std::vector<float> a(static_cast<std::size_t>(entries)), b(a.size());
        ref->codebook_distances(book.data(), target.data(), n, entries, a.data());
        k->codebook_distances(book.data(), target.data(), n, entries, b.data());
        EXPECT_TRUE(same_floats(a, b)) << simd_path_name(p) << " n=" << n << " entries=" << entries;
      }
    for (int order = 1; order <= 4; ++order) {
      // The reference writes to a separate buffer and leaves in intact, while outB starts as a
      // copy of the input and is filtered in place. Equal results therefore also show that sharing
      // the input and output buffer changes nothing.
      std::vector<float> outA(in.size()), outB = in;
      std::vector<float> stateA = uniform(order, 35, 40.0f), stateB = stateA;
      ref->iir_low_order(in.data(), outA.data(), 180, coefs.data(), order, stateA.data());
      k->iir_low_order(outB.data(), outB.data(), 180, coefs.data(), order, stateB.data());  // in place
      EXPECT_TRUE(same_floats(outA, outB) && same_floats(stateA, stateB)) << simd_path_name(p) << " order " << order;
    }
  }
}
