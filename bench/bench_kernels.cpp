// The vector kernels one by one, on every path this CPU runs (the argument is
// the path: 0 scalar, 1 SSE2, 2 AVX2), at the shapes the codec calls them
// with, and the analysis and synthesis steps built on them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "analysis/lpc_analysis.h"
#include "analysis/pitch.h"
#include "dsp/simd.h"

using namespace qkd;

namespace {

std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> x(static_cast<std::size_t>(n));
  for (float &v : x) v = dist(gen);
  return x;
}

// The path's kernels, or a skipped benchmark when the CPU cannot run it.
const SimdKernels *kernels_or_skip(benchmark::State &state) {
  const auto path = static_cast<SimdPath>(state.range(0));
  const SimdKernels *k = simd_kernels_for(path);
  if (k == nullptr) state.SkipWithError("path not available on this CPU");
  state.SetLabel(simd_path_name(path));
  return k;
}

// A single sum: the synthesis filter's 10 terms and the frame's 240.
void BM_Dot(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  const int n = static_cast<int>(state.range(1));
  const std::vector<float> a = noise(n, 1), b = noise(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(k->dot(a.data(), b.data(), n));
}

// The pitch tracker's 86 lags over a 30-sample segment.
void BM_LaggedDots(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  const std::vector<float> x = noise(30, 3), y = noise(30 + 86, 4);
  std::vector<double> sums(86);
  for (auto _ : state) {
    k->lagged_dots(x.data(), y.data(), 30, 86, sums.data());
    benchmark::DoNotOptimize(sums.data());
  }
}

// The split loops of a 512-point forward and a 256-point inverse transform.
void BM_RealSplit(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  std::vector<float> a = noise(2 * 256 + 2, 5), b = noise(2 * 128 + 2, 6);
  const std::vector<float> w = noise(2 * 512, 7);
  for (auto _ : state) {
    k->forward_split(a.data(), 256, w.data(), true);
    k->inverse_split(b.data(), 128, w.data(), false);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
}

// The butterflies of the top block of a 256-point complex transform.
void BM_SplitButterflies(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  std::vector<float> z = noise(2 * 256, 8);
  const std::vector<float> tw = noise(4 * 64, 9);
  for (auto _ : state) {
    k->split_butterflies(z.data(), 64, 1, tw.data(), true);
    benchmark::DoNotOptimize(z.data());
  }
}

// One decoded frame through the synthesis recursion; one frame of whitening.
void BM_Filters(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  const std::vector<float> c = {0.05f, -0.1f, 0.12f, -0.2f, 0.1f, 0.3f, -0.4f, 0.5f, -0.9f, 1.7f};
  const std::vector<float> coefs = noise(21, 10);
  std::vector<float> work = noise(10 + 180, 11), x = noise(180, 12), state10(10);
  for (auto _ : state) {
    work.assign(work.size(), 1.0f);
    k->all_pole10(work.data(), 0, 180, c.data());
    k->iir10(x.data(), x.data(), 180, coefs.data(), state10.data());
    benchmark::DoNotOptimize(work.data());
    benchmark::DoNotOptimize(x.data());
  }
}

// The excitation's read-out of one 125-sample segment, and one frame to 16 bits.
void BM_SplineAndPcm(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  const std::vector<float> table = noise(260, 14), rowValues = noise(64 * 4, 15);
  const auto *rows = reinterpret_cast<const float(*)[4]>(rowValues.data());
  std::vector<float> out(180);
  std::vector<std::int16_t> pcm(180);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k->spline_read(table.data() + 1, rows, 12345, 140000, (1 << 24) - 1, 125, out.data()));
    k->to_pcm(out.data(), 180, false, pcm.data());
    benchmark::DoNotOptimize(pcm.data());
  }
}

// One stage of the amplitude search (8 entries of 15 values), and the
// tracker's high-pass and low-pass filters over one frame.
void BM_DistancesAndLowOrder(benchmark::State &state) {
  const SimdKernels *k = kernels_or_skip(state);
  if (k == nullptr) return;
  const std::vector<float> book = noise(8 * 15, 16), target = noise(15, 17);
  std::vector<float> d(8), x = noise(180, 19), hp(4), lp(3);
  for (auto _ : state) {
    k->codebook_distances(book.data(), target.data(), 15, 8, d.data());
    k->iir_low_order(x.data(), x.data(), 180, HighpassCoefs, 4, hp.data());
    k->iir_low_order(x.data(), x.data(), 180, LowpassCoefs, 3, lp.data());
    benchmark::DoNotOptimize(d.data());
    benchmark::DoNotOptimize(x.data());
  }
}

// The frame LPC's 11 lags over 240 samples, on the path in use.
void BM_Autocorrelation(benchmark::State &state) {
  const std::vector<float> x = noise(240, 13);
  std::vector<float> r(11);
  for (auto _ : state) {
    autocorrelation(11, x.data(), 240, r.data());
    benchmark::DoNotOptimize(r.data());
  }
  state.SetLabel(simd_path_name(simd_active_path()));
}

void paths(benchmark::internal::Benchmark *b) {
  for (int p = 0; p <= 2; ++p) b->Arg(p);
}

}  // namespace

BENCHMARK(BM_Dot)->ArgsProduct({{0, 1, 2}, {10, 240}});
BENCHMARK(BM_LaggedDots)->Apply(paths);
BENCHMARK(BM_RealSplit)->Apply(paths);
BENCHMARK(BM_SplitButterflies)->Apply(paths);
BENCHMARK(BM_Filters)->Apply(paths);
BENCHMARK(BM_SplineAndPcm)->Apply(paths);
BENCHMARK(BM_DistancesAndLowOrder)->Apply(paths);
BENCHMARK(BM_Autocorrelation);
