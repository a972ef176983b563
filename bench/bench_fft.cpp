// Forward plus inverse real FFT at the sizes the codec uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "dsp/real_fft.h"

using namespace qkd;

namespace {

void BM_RealFftRoundTrip(benchmark::State &state) {
  const int m = static_cast<int>(state.range(0));
  const int n = 1 << m;
  // Two floats beyond the n samples: the transforms work in place, and a real spectrum's n / 2 + 1
  // complex bins take n + 2 floats, 66 for n = 64.
  std::vector<float> data(n + 2);
  for (int i = 0; i < n; ++i) data[i] = static_cast<float>((i * 37) % 101) - 50.0f;
  for (auto _ : state) {
    real_fft_forward(data.data(), m, FFT_FORWARD);
    real_fft_inverse(data.data(), m, FFT_SCALE);
    benchmark::DoNotOptimize(data.data());
    // The data is not refilled, so each round trip starts from the previous one's output.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("n=" + std::to_string(n));
}

}  // namespace

BENCHMARK(BM_RealFftRoundTrip)->Arg(6)->Arg(8)->Arg(9);
