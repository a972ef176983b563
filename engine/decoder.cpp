// The decoder instance: lifetime, the per-call decode pipeline with its warp
// skip count, and the controls the decoding stream uses.
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/registry.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_passes.h"
#include "quant/quantizer_state.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/decoder_state.h"
#include "synthesis/enhance.h"
#include "synthesis/postfilter.h"

namespace qkd {

namespace {

// True when this call is dropped. Below warp 1 the first call of each group of
// s + 1 synthesizes a shortened sub-frame and the other s drop their frames.
bool warp_skip(DecoderState *d) {
  if (d->skipCount != 0) {
    --d->skipCount;
    return true;
  }
  if (d->warp >= 1.0f)
    d->skipCount = 0;
  else
    d->skipCount = static_cast<int16_t>(std::floor(1.0 / static_cast<double>(d->warp)) - 1.0);
  d->effectiveWarp = static_cast<float>(d->skipCount + 1) * d->warp;
  return false;
}

// Marks an enhanced decoder beside its EnhanceStage bits.
constexpr uint32_t kEnhancedBit = 1u << 31;

EngineStatus create_decoder(EngineHandle **out, uint32_t enhancement) {
  auto *h = static_cast<EngineHandle *>(engine_alloc(sizeof(EngineHandle)));
  *out = h;
  if (h == nullptr) return ENGINE_OUT_OF_MEMORY;
  h->kind = kEngineKindDecoder;
  h->tag = kEngineTag;
  h->codecId = kCodecId;
  h->secondCodecId = kSecondCodecId;

  bool ok = (h->registry = registry_create()) != nullptr;
  ok = ok && decoder_state_create(&h->decoder, h->registry, &h->decoderHooks) == 0;
  ok = ok && quantizer_create(&h->quantizer, h->registry) == 0;
  ok = ok && engine_function_table_create(&h->functionTable) == 0;
  if (ok && (enhancement & kEnhancedBit) != 0) {
    h->decoder->enhance.settings = enhance_settings(enhancement);
    h->decoder->enhanced = 1;
    if ((enhancement & ENHANCE_STAGE_LEARNED) != 0) ok = postfilter_create(&h->postfilter) == 0;
  }
  if (!ok) {
    engine_destroy_decoder(out);
    return ENGINE_OUT_OF_MEMORY;
  }

  decoder_state_start(h->decoder);
  return ENGINE_OK;
}

}  // namespace

EngineStatus engine_create_decoder(EngineHandle **out) {
  return engine_create_decoder_mode(out, DECODER_MODE_REFERENCE);
}

EngineStatus engine_create_decoder_mode(EngineHandle **out, DecoderMode mode) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  *out = nullptr;
  if (mode != DECODER_MODE_REFERENCE && mode != DECODER_MODE_ENHANCED) return ENGINE_BAD_MODE;
  return mode == DECODER_MODE_ENHANCED ? engine_create_decoder_stages(out, ENHANCE_STAGES_ALL) : create_decoder(out, 0);
}

EngineStatus engine_create_decoder_stages(EngineHandle **out, uint32_t stages) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  *out = nullptr;
  if ((stages & ~static_cast<uint32_t>(ENHANCE_STAGES_ALL)) != 0) return ENGINE_BAD_MODE;
  return create_decoder(out, stages | kEnhancedBit);
}

EngineStatus engine_destroy_decoder(EngineHandle **handle) {
  if (handle == nullptr) return ENGINE_NULL_ARGUMENT;
  if (EngineStatus s = engine_check_decoder(*handle); s != ENGINE_OK) return s;
  EngineHandle *h = *handle;
  h->tag = 0;
  // First, so that no hook, callback or named value outlives what it points into.
  registry_destroy(h->registry);
  h->registry = nullptr;
  if (h->decoder != nullptr) {
    decoder_state_destroy(&h->decoder);
    quantizer_destroy(&h->quantizer);
  }
  postfilter_destroy(&h->postfilter);
  engine_handle_release_tables(h);
  engine_free(h);
  *handle = nullptr;
  return ENGINE_OK;
}

EngineStatus engine_decode_frame(EngineHandle *handle, BitstreamDescriptor *desc) {
  if (EngineStatus s = engine_check_decoder(handle); s != ENGINE_OK) return s;
  if (EngineStatus s = engine_check_descriptor(desc); s != ENGINE_OK) return s;
  DecoderState *d = handle->decoder;
  ComfortNoiseState *cn = &d->comfortNoise;

  if (d->newFrameFlag == 1 && cn->framePresent != 0)
    frame_unpack(handle->quantizer, desc->buffer, desc->readByteOffset, desc->readBitOffset, desc->bufferSize);

  if (warp_skip(d)) {
    d->outputFlag = 0;
    desc->sampleCount = 0;
    return ENGINE_OK;
  }

  dequantize_frame_params(handle->quantizer, &d->params);
  comfort_noise_apply(cn, &d->params);
  hook_fire(handle->decoderHooks.preDecode);
  decoder_synthesize(desc->pcm, d);
  // The enhanced decoding ends on the finished block, with the decoded
  // parameters of the frame it was synthesized from.
  if (handle->postfilter != nullptr && d->outputFlag != 0)
    postfilter_run(handle->postfilter, &d->params, desc->pcm, desc->pcm);
  hook_fire(handle->decoderHooks.postDecode);
  // A missing frame stretched over further calls stays comfort noise on each.
  if (d->newFrameFlag == 0 && cn->prevFramePresent == 0) cn->framePresent = 0;

  desc->sampleCount = d->outputFlag != 0 ? kFrameSamples : 0;
  return ENGINE_OK;
}

EngineStatus engine_run_frame(EngineHandle *handle, const uint8_t *frame, int16_t *pcm, int *samples) {
  if (EngineStatus s = engine_check_decoder(handle); s != ENGINE_OK) return s;
  if (pcm == nullptr || samples == nullptr) return ENGINE_NULL_ARGUMENT;
  *samples = 0;
  // The whole buffer holds one frame: the write position sits at its last bit.
  uint8_t bits[kFrameBytes] = {};
  if (frame != nullptr) std::memcpy(bits, frame, sizeof bits);
  BitstreamDescriptor d{};
  d.buffer = bits;
  d.bufferSize = kFrameBytes;
  d.writeByteOffset = kFrameBytes - 1;
  d.writeBitOffset = 7;
  // Once is enough: a missing frame stays comfort noise over the calls it spans.
  if (frame == nullptr) {
    if (EngineStatus s = engine_request_comfort_noise(handle); s != ENGINE_OK) return s;
  }
  const int calls = frame_subframes(handle->decoder->warp);
  int written = 0;
  for (int call = 0; call < calls; ++call) {
    d.pcm = pcm + written;
    d.sampleCount = 0;
    if (EngineStatus s = engine_decode_frame(handle, &d); s != ENGINE_OK) return s;
    written += d.sampleCount;
    if (handle->decoder->newFrameFlag == 1) break;
  }
  *samples = written;
  return ENGINE_OK;
}

EngineStatus engine_set_warp(EngineHandle *handle, float warp) {
  if (EngineStatus s = engine_check_decoder(handle); s != ENGINE_OK) return s;
  // Written so that NaN fails both comparisons and is rejected.
  if (!(warp >= kMinWarp && warp <= kMaxWarp)) return ENGINE_BAD_WARP;
  handle->decoder->warp = warp;
  return ENGINE_OK;
}

EngineStatus engine_get_warp(EngineHandle *handle, float *out) {
  if (EngineStatus s = engine_check_decoder(handle); s != ENGINE_OK) return s;
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  *out = handle->decoder->warp;
  return ENGINE_OK;
}

EngineStatus engine_get_new_frame_flag(EngineHandle *handle, uint8_t *out) {
  if (EngineStatus s = engine_check_decoder(handle); s != ENGINE_OK) return s;
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  *out = handle->decoder->newFrameFlag;
  return ENGINE_OK;
}

EngineStatus engine_request_comfort_noise(EngineHandle *handle) {
  if (EngineStatus s = engine_check_decoder(handle); s != ENGINE_OK) return s;
  handle->decoder->comfortNoise.framePresent = 0;
  return ENGINE_OK;
}

}  // namespace qkd
