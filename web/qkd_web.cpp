// The page's way into the engine: a few C functions over whole buffers in the
// module's memory, driving the engine exactly as the plug-in's streams do when
// the qkd tool runs them, so the page's bytes are the tool's bytes.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "tools/qkd/frame_info.h"

using namespace qkd;

namespace {

struct Gap {
  int first;
  int count;
};

}  // namespace

// One decoding run over frames the caller keeps in module memory.
struct WebDecoder {
  EngineHandle *engine = nullptr;
  const uint8_t *frames = nullptr;
  int frameCount = 0;
  int position = 0;  // next frame to read
  float warp = 1.0f;
  std::vector<Gap> gaps;  // sorted, disjoint
  std::size_t nextGap = 0;
  int comfortFrames = 0;  // comfort-noise calls still to make
  bool ended = false;
  uint8_t input[kFrameBytes] = {};
  int16_t pcm[kFrameSamples] = {};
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

// Encodes count blocks of 180 samples into count 9-byte frames. 0 or the engine's status.
EMSCRIPTEN_KEEPALIVE int qkdw_encode(EngineHandle *h, const int16_t *pcm, int count, uint8_t *out) {
  if (h == nullptr || pcm == nullptr || out == nullptr || count < 0) return ENGINE_NULL_ARGUMENT;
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
    if (const EngineStatus s = engine_encode_frame(h, &d); s != ENGINE_OK) return s;
  }
  return 0;
}

// Frames stay owned by the caller and must outlive the decoder. Null on a warp
// outside 0.2 .. 5.0 or when memory runs out.
EMSCRIPTEN_KEEPALIVE WebDecoder *qkdw_decoder_create(const uint8_t *frames, int frameCount, float warp) {
  if (frames == nullptr || frameCount <= 0) return nullptr;
  auto *w = new (std::nothrow) WebDecoder;
  if (w == nullptr) return nullptr;
  if (engine_create_decoder(&w->engine) != ENGINE_OK || engine_set_warp(w->engine, warp) != ENGINE_OK) {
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
  std::sort(w->gaps.begin(), w->gaps.end(), [](const Gap &a, const Gap &b) { return a.first < b.first; });
  std::vector<Gap> merged;
  for (const Gap &g : w->gaps) {
    if (!merged.empty() && g.first <= merged.back().first + merged.back().count) {
      merged.back().count = std::max(merged.back().count, g.first + g.count - merged.back().first);
    } else {
      merged.push_back(g);
    }
  }
  w->gaps = merged;
  return 0;
}

// Decodes up to maxCalls engine calls into out (180 samples of room per call).
// Returns the samples written, 0 at the end, or minus the engine's status.
EMSCRIPTEN_KEEPALIVE int qkdw_decode(WebDecoder *w, int16_t *out, int maxCalls) {
  if (w == nullptr || out == nullptr) return -ENGINE_NULL_ARGUMENT;
  int written = 0;
  for (int call = 0; call < maxCalls && !w->ended;) {
    if (w->comfortFrames > 0) {
      engine_request_comfort_noise(w->engine);
      --w->comfortFrames;
    } else {
      uint8_t newFrame = 0;
      engine_get_new_frame_flag(w->engine, &newFrame);
      if (newFrame == 1) {
        // A lost frame is noticed where the decoder asks for it: comfort noise for
        // the whole gap, then the frames after it.
        if (w->nextGap < w->gaps.size() && w->gaps[w->nextGap].first == w->position) {
          w->comfortFrames = w->gaps[w->nextGap].count;
          w->position += w->gaps[w->nextGap].count;
          ++w->nextGap;
          continue;
        }
        if (w->position >= w->frameCount) {
          w->ended = true;
          break;
        }
        std::memcpy(w->input, w->frames + static_cast<std::size_t>(w->position) * kFrameBytes, kFrameBytes);
        ++w->position;
      }
    }
    BitstreamDescriptor d{};
    d.pcm = w->pcm;
    d.sampleCount = kFrameSamples;
    d.buffer = w->input;
    d.bufferSize = kFrameBytes;
    d.writeByteOffset = kFrameBytes - 1;
    d.writeBitOffset = 7;
    engine_set_warp(w->engine, w->warp);
    if (const EngineStatus s = engine_decode_frame(w->engine, &d); s != ENGINE_OK) return -s;
    std::memcpy(out + written, w->pcm, sizeof(int16_t) * d.sampleCount);
    written += d.sampleCount;
    ++call;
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
