// The page's way into the engine: a few C functions over whole buffers in the
// module's memory, driving the engine exactly as the plug-in's streams do when
// the qkd tool runs them, so the page's bytes are the tool's bytes.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "tools/qkd/frame_info.h"
#include "tools/qkd/gaps.h"
#include "tools/qkd/options.h"
#include "tools/qkd/resampler.h"

using namespace qkd;

namespace {

// Every failure a function here returns is negative: minus the engine's status
// (6000 and up), or -1 where the engine gave none.
int refused(EngineStatus s) { return -static_cast<int>(s); }

}  // namespace

// One decoding run over frames the caller keeps in module memory.
struct WebDecoder {
  EngineHandle *engine = nullptr;
  const uint8_t *frames = nullptr;
  int frameCount = 0;
  int position = 0;  // next frame to read
  float warp = 1.0f;
  std::vector<qkdtool::Gap> gaps;  // sorted, disjoint
  std::size_t nextGap = 0;
  int comfortFrames = 0;  // lost frames still to fill with comfort noise
  bool ended = false;
};

extern "C" {

EMSCRIPTEN_KEEPALIVE EngineHandle *qkdw_encoder_create() {
  EngineHandle *h = nullptr;
  if (engine_create_encoder(&h) != ENGINE_OK) return nullptr;
  return h;
}

EMSCRIPTEN_KEEPALIVE void qkdw_encoder_destroy(EngineHandle *h) {
  if (h != nullptr) engine_destroy_encoder(&h);
}

// Encodes count blocks of 180 samples into count 9-byte frames. Returns 0.
EMSCRIPTEN_KEEPALIVE int qkdw_encode(EngineHandle *h, const int16_t *pcm, int count, uint8_t *out) {
  if (h == nullptr || pcm == nullptr || out == nullptr || count < 0) return refused(ENGINE_NULL_ARGUMENT);
  int16_t block[kFrameSamples];
  for (int f = 0; f < count; ++f) {
    std::memcpy(block, pcm + static_cast<std::size_t>(f) * kFrameSamples, sizeof block);
    uint8_t *frame = out + static_cast<std::size_t>(f) * kFrameBytes;
    std::memset(frame, 0, kFrameBytes);
    BitstreamDescriptor d{};
    d.pcm = block;
    d.sampleCount = kFrameSamples;
    d.buffer = frame;
    d.bufferSize = kFrameBytes;
    if (const EngineStatus s = engine_encode_frame(h, &d); s != ENGINE_OK) return refused(s);
  }
  return 0;
}

// Frames of silence qkd encode appends unless --no-flush.
EMSCRIPTEN_KEEPALIVE int qkdw_flush_frames() { return kFlushFrames; }

// The input rates the page takes: the range the qkd tool resamples to. Lower
// ones would make more samples than the module's memory holds from a short file.
EMSCRIPTEN_KEEPALIVE int qkdw_min_rate() { return qkdtool::kMinRate; }
EMSCRIPTEN_KEEPALIVE int qkdw_max_rate() { return qkdtool::kMaxRate; }

// The most samples one qkdw_resampler_push makes of count samples at rate
// (what libsoxr still holds from earlier pushes included), or -1 for a rate
// outside qkdw_min_rate .. qkdw_max_rate or more 16-bit samples than an int
// counts in bytes.
EMSCRIPTEN_KEEPALIVE int qkdw_resampled_capacity(int count, int rate) {
  if (count < 0 || rate < qkdtool::kMinRate || rate > qkdtool::kMaxRate) return -1;
  const double n = static_cast<double>(count) * kSampleRate / rate + 4.0 * qkdtool::kResampleBlock;
  return n * 2.0 <= static_cast<double>(INT_MAX) ? static_cast<int>(n) : -1;
}

// Mono float samples at rate to 8000 Hz 16-bit, as the qkd tool reads audio
// files: libsoxr's very-high-quality filter, fed in blocks of 4096. A file goes
// through in pieces (each a whole number of blocks but the last), so the page
// holds only a piece of it at a time. Null for a rate outside the range.
struct WebResampler {
  explicit WebResampler(int rate) : resampler(rate, kSampleRate) {}
  qkdtool::Resampler resampler;
};

EMSCRIPTEN_KEEPALIVE WebResampler *qkdw_resampler_create(int rate) {
  if (rate < qkdtool::kMinRate || rate > qkdtool::kMaxRate) return nullptr;
  auto *r = new (std::nothrow) WebResampler(rate);
  if (r == nullptr) return nullptr;
  if (!r->resampler.error().empty()) {
    delete r;
    return nullptr;
  }
  return r;
}

EMSCRIPTEN_KEEPALIVE void qkdw_resampler_destroy(WebResampler *r) { delete r; }

// Feeds count samples (in null: the end) and writes what comes out into out
// (room for capacity samples). Returns the samples written, or -1; *clipped
// counts clipped samples on top of what it held.
EMSCRIPTEN_KEEPALIVE int qkdw_resampler_push(WebResampler *r, const float *in, int count, int16_t *out, int capacity,
                                             int *clipped) {
  if (r == nullptr || out == nullptr || clipped == nullptr || count < 0 || capacity < 0) return -1;
  int written = 0;
  bool full = false;
  auto put = [&](const float *block, std::size_t n) {
    if (n > static_cast<std::size_t>(capacity - written)) {
      full = true;
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) out[written++] = qkdtool::to_int16(block[i], clipped);
    return true;
  };
  qkdtool::Resampler &resampler = r->resampler;
  if (in == nullptr) {
    resampler.push(nullptr, 0, put);
  } else {
    const int block = static_cast<int>(qkdtool::kResampleBlock);
    for (int i = 0; i < count && resampler.error().empty() && !full; i += block)
      resampler.push(in + i, static_cast<std::size_t>(std::min(block, count - i)), put);
  }
  return !resampler.error().empty() || full ? -1 : written;
}

// Frames stay owned by the caller and must outlive the decoder. enhanced != 0:
// the enhanced decoding (qkd decode --enhance). Null on a warp outside
// 0.2 .. 5.0 or when memory runs out.
EMSCRIPTEN_KEEPALIVE WebDecoder *qkdw_decoder_create(const uint8_t *frames, int frameCount, float warp, int enhanced) {
  if (frames == nullptr || frameCount <= 0) return nullptr;
  auto *w = new (std::nothrow) WebDecoder;
  if (w == nullptr) return nullptr;
  const DecoderMode mode = enhanced != 0 ? DECODER_MODE_ENHANCED : DECODER_MODE_REFERENCE;
  if (engine_create_decoder_mode(&w->engine, mode) != ENGINE_OK || engine_set_warp(w->engine, warp) != ENGINE_OK) {
    if (w->engine != nullptr) engine_destroy_decoder(&w->engine);
    delete w;
    return nullptr;
  }
  w->frames = frames;
  w->frameCount = frameCount;
  w->warp = warp;
  return w;
}

EMSCRIPTEN_KEEPALIVE void qkdw_decoder_destroy(WebDecoder *w) {
  if (w == nullptr) return;
  if (w->engine != nullptr) engine_destroy_decoder(&w->engine);
  delete w;
}

// Comfort noise in place of frames [first, first + count). Gaps that touch or
// overlap merge. Before the first decode call only; -1 for a gap outside the input.
EMSCRIPTEN_KEEPALIVE int qkdw_decoder_add_gap(WebDecoder *w, int first, int count) {
  if (w == nullptr || w->position != 0 || w->comfortFrames != 0 || first < 0 || count < 1 ||
      first > w->frameCount - count) {
    return -1;
  }
  w->gaps.push_back({first, count});
  qkdtool::merge_gaps(&w->gaps);
  return 0;
}

// The most samples one frame decodes to at the decoder's warp.
EMSCRIPTEN_KEEPALIVE int qkdw_decoder_frame_capacity(const WebDecoder *w) {
  return w != nullptr ? kFrameSamples * frame_subframes(w->warp) : 0;
}

// Decodes up to maxFrames frames, lost ones included, into out (room for
// maxFrames x qkdw_decoder_frame_capacity). Returns the samples written, 0 at the end.
EMSCRIPTEN_KEEPALIVE int qkdw_decode(WebDecoder *w, int16_t *out, int maxFrames) {
  if (w == nullptr || out == nullptr) return refused(ENGINE_NULL_ARGUMENT);
  int written = 0;
  for (int f = 0; f < maxFrames && !w->ended;) {
    const uint8_t *frame = nullptr;
    if (w->comfortFrames > 0) {
      --w->comfortFrames;
    } else if (w->nextGap < w->gaps.size() && w->gaps[w->nextGap].first == w->position) {
      // Gaps lie inside the input, whose frame count is an int.
      const int count = static_cast<int>(w->gaps[w->nextGap].count);
      w->comfortFrames = count;
      w->position += count;
      ++w->nextGap;
      continue;
    } else if (w->position >= w->frameCount) {
      w->ended = true;
      break;
    } else {
      frame = w->frames + static_cast<std::size_t>(w->position) * kFrameBytes;
      ++w->position;
    }
    int samples = 0;
    if (const EngineStatus s = engine_run_frame(w->engine, frame, out + written, &samples); s != ENGINE_OK) {
      return refused(s);
    }
    written += samples;
    ++f;
  }
  return written;
}

// Frames read so far, gaps included, for the progress bar.
EMSCRIPTEN_KEEPALIVE int qkdw_decoder_position(const WebDecoder *w) { return w != nullptr ? w->position : 0; }

// Pitch (Hz), voicing (0..1) and energy (dB) of every frame,
// three floats per frame, as the engine's decoder dequantizes them. 0 or -1.
EMSCRIPTEN_KEEPALIVE int qkdw_frame_tracks(const uint8_t *frames, int frameCount, float *out) {
  if (frames == nullptr || out == nullptr || frameCount < 0) return -1;
  std::vector<uint8_t> bytes(frames, frames + static_cast<std::size_t>(frameCount) * kFrameBytes);
  std::vector<qkdtool::FrameRow> rows;
  if (!qkdtool::frame_parameters(bytes, &rows).empty()) return -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out[3 * i] = rows[i].pitchHz;
    out[3 * i + 1] = rows[i].voicing;
    out[3 * i + 2] = rows[i].energyDb;
  }
  return 0;
}

}  // extern "C"
