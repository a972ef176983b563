// libqkd's frame calls beside the engine's (bench_codec.cpp): what the C API's
// checks and copies cost per frame. Same signal, same warps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qkd/qkd.h"
#include "tests/common/speech_like.h"

namespace {

constexpr double kFrameSeconds = QKD_FRAME_SAMPLES / 8000.0;

void BM_LibqkdEncode(benchmark::State &state) {
  const std::vector<int16_t> pcm = speech_like(200);
  qkd_encoder *enc = qkd_encoder_create(QKD_MODE_REFERENCE, nullptr);
  uint8_t frame[QKD_FRAME_BYTES];
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qkd_encode(enc, pcm.data() + at, QKD_FRAME_SAMPLES, frame, sizeof frame));
    // The offset wraps on the signal's length, so reads stay in bounds as long as that length is a
    // whole number of frames.
    at = (at + QKD_FRAME_SAMPLES) % pcm.size();
  }
  // Seconds of signal coded per second of running time; 50 means fifty times faster than real
  // time.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
  qkd_encoder_destroy(enc);
}

// One frame per iteration, whatever the warp makes of it.
void BM_LibqkdDecode(benchmark::State &state) {
  // Benchmark arguments are integers, so the warp comes in tenths: 10, 20 and 50 give 1.0, 2.0 and
  // 5.0.
  const float warp = static_cast<float>(state.range(0)) / 10.0f;
  const std::vector<int16_t> pcm = speech_like(200);
  std::vector<uint8_t> frames(200 * QKD_FRAME_BYTES);
  qkd_encoder *enc = qkd_encoder_create(QKD_MODE_REFERENCE, nullptr);
  // Encoding is finished before the timed loop, which then measures decoding alone.
  for (int f = 0; f < 200; ++f)
    qkd_encode(enc, pcm.data() + f * QKD_FRAME_SAMPLES, QKD_FRAME_SAMPLES, frames.data() + f * QKD_FRAME_BYTES,
               QKD_FRAME_BYTES);
  qkd_encoder_destroy(enc);
  qkd_decoder *dec = qkd_decoder_create(nullptr);
  qkd_decoder_set_warp(dec, warp);
  int16_t out[QKD_MAX_DECODE_SAMPLES];
  std::size_t k = 0;
  long samples = 0;
  for (auto _ : state) {
    // The number of samples a frame gives depends on the warp, so the rate below is built from the
    // returned counts, not from the iterations.
    samples += qkd_decode(dec, frames.data() + k * QKD_FRAME_BYTES, QKD_FRAME_BYTES, out, QKD_MAX_DECODE_SAMPLES);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % 200;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / 8000.0, benchmark::Counter::kIsRate);
  // std::to_string writes six decimals; the first three characters of "2.000000" leave "2.0".
  state.SetLabel("warp " + std::to_string(warp).substr(0, 3));
  qkd_decoder_destroy(dec);
}

}  // namespace

BENCHMARK(BM_LibqkdEncode);
BENCHMARK(BM_LibqkdDecode)->Arg(10)->Arg(20)->Arg(50);
