// Engine throughput: one frame encoded (of a speech-like signal and of
// recorded speech), one frame decoded at several warps (in either decoder
// mode), and a whole stream encoded and decoded. "x_realtime" is seconds of audio
// per second of processing; "allocs/frame" must stay 0 for the frame calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/alloc.h"
#include "engine/qkd_engine.h"
#include "tests/common/fixture_speech.h"
#include "tests/common/speech_like.h"

using namespace qkd;

namespace {

constexpr double kFrameSeconds = kFrameSamples / 8000.0;
using Frame = std::array<uint8_t, 9>;

Frame encode_one(EngineHandle *enc, const int16_t *pcm) {
  Frame f{};
  BitstreamDescriptor d{};
  d.pcm = const_cast<int16_t *>(pcm);
  d.buffer = f.data();
  d.bufferSize = 9;
  engine_encode_frame(enc, &d);
  return f;
}

std::vector<Frame> encode_all(const std::vector<int16_t> &pcm) {
  EngineHandle *enc = nullptr;
  engine_create_encoder(&enc);
  std::vector<Frame> frames;
  for (std::size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples)
    frames.push_back(encode_one(enc, pcm.data() + at));
  engine_destroy_encoder(&enc);
  return frames;
}

// Runs decode calls until the decoder wants the frame after this one; returns samples delivered.
int decode_one(EngineHandle *dec, const Frame &frame, int16_t *pcm) {
  Frame ring = frame;
  int samples = 0;
  for (;;) {
    BitstreamDescriptor d{};
    d.pcm = pcm;
    d.buffer = ring.data();
    d.bufferSize = 9;
    d.writeByteOffset = 8;
    d.writeBitOffset = 7;
    engine_decode_frame(dec, &d);
    samples += d.sampleCount;
    uint8_t wants = 0;
    engine_get_new_frame_flag(dec, &wants);
    if (wants == 1) return samples;
  }
}

void set_allocs(benchmark::State &state, long before) {
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(engine_alloc_count() - before), benchmark::Counter::kAvgIterations);
}

// Frame after frame of pcm (whole frames, cycled) through enc, which it destroys.
void encode_frames(benchmark::State &state, EngineHandle *enc, const std::vector<int16_t> &pcm) {
  std::size_t at = 0;
  const long before = engine_alloc_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_one(enc, pcm.data() + at));
    at = at + 2 * kFrameSamples <= pcm.size() ? at + kFrameSamples : 0;
  }
  set_allocs(state, before);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
  engine_destroy_encoder(&enc);
}

void BM_EncodeFrame(benchmark::State &state) {
  EngineHandle *enc = nullptr;
  engine_create_encoder(&enc);
  encode_frames(state, enc, speech_like(200));
}

// The perceptual mode at each search effort (the range argument); the
// reference mode's BM_EncodeFrame is the baseline.
void BM_EncodeFramePerceptual(benchmark::State &state) {
  EngineHandle *enc = nullptr;
  engine_create_encoder_effort(&enc, ENCODER_MODE_PERCEPTUAL, static_cast<int>(state.range(0)));
  state.SetLabel("effort " + std::to_string(state.range(0)));
  encode_frames(state, enc, speech_like(200));
}

// The held-out recorded speech (5.9 s), beside the steady speech-like signal
// above. 0 is the reference mode, 1 to 4 the perceptual mode's efforts.
void BM_EncodeSpeech(benchmark::State &state) {
  const std::vector<int16_t> pcm = held_out_speech();
  if (pcm.size() < kFrameSamples) {
    state.SkipWithError("cannot read the held-out speech in tests/data/codebook");
    return;
  }
  const int effort = static_cast<int>(state.range(0));
  EngineHandle *enc = nullptr;
  if (effort == 0)
    engine_create_encoder(&enc);
  else
    engine_create_encoder_effort(&enc, ENCODER_MODE_PERCEPTUAL, effort);
  state.SetLabel(effort == 0 ? "reference" : "effort " + std::to_string(effort));
  encode_frames(state, enc, pcm);
}

// One input frame per iteration, however many decode calls the warp makes of it.
void decode_frames(benchmark::State &state, DecoderMode mode) {
  const float warp = static_cast<float>(state.range(0)) / 10.0f;
  const std::vector<Frame> frames = encode_all(speech_like(200));
  EngineHandle *dec = nullptr;
  engine_create_decoder_mode(&dec, mode);
  engine_set_warp(dec, warp);
  std::array<int16_t, kFrameSamples> pcm{};
  std::size_t k = 0;
  long samples = 0;
  const long before = engine_alloc_count();
  for (auto _ : state) {
    samples += decode_one(dec, frames[k], pcm.data());
    benchmark::DoNotOptimize(pcm.data());
    k = (k + 1) % frames.size();
  }
  set_allocs(state, before);
  // Audio delivered per second; at warp w that is w times the audio consumed.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / 8000.0, benchmark::Counter::kIsRate);
}

void BM_DecodeFrame(benchmark::State &state) { decode_frames(state, DECODER_MODE_REFERENCE); }
// Beside the reference: the same frames, the enhanced mode's speed (its
// learned post-filter included).
void BM_DecodeFrameEnhanced(benchmark::State &state) { decode_frames(state, DECODER_MODE_ENHANCED); }

// Seconds of signal through fresh encoder and decoder instances, creation included.
void BM_EncodeDecodeStream(benchmark::State &state) {
  const int frames = static_cast<int>(state.range(0) * 8000 / kFrameSamples);
  const std::vector<int16_t> pcm = speech_like(frames);
  std::array<int16_t, kFrameSamples> out{};
  const long before = engine_alloc_count();
  for (auto _ : state) {
    EngineHandle *enc = nullptr;
    EngineHandle *dec = nullptr;
    engine_create_encoder(&enc);
    engine_create_decoder(&dec);
    for (int f = 0; f < frames; ++f) {
      const Frame frame = encode_one(enc, pcm.data() + static_cast<std::size_t>(f) * kFrameSamples);
      decode_one(dec, frame, out.data());
    }
    benchmark::DoNotOptimize(out.data());
    engine_destroy_decoder(&dec);
    engine_destroy_encoder(&enc);
  }
  state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(engine_alloc_count() - before) / frames,
                                                      benchmark::Counter::kAvgIterations);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * frames * kFrameSeconds, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EncodeFrame);
BENCHMARK(BM_EncodeFramePerceptual)->DenseRange(1, 4);
BENCHMARK(BM_EncodeSpeech)->DenseRange(0, 4);
BENCHMARK(BM_DecodeFrame)->Arg(10)->Arg(5)->Arg(20)->Arg(2)->Arg(50);
BENCHMARK(BM_DecodeFrameEnhanced)->Arg(10)->Arg(5)->Arg(20)->Arg(2)->Arg(50);
BENCHMARK(BM_EncodeDecodeStream)->Arg(4)->Unit(benchmark::kMillisecond);
