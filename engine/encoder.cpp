// The encoder instance: lifetime, the per-frame encode pipeline and the level
// query that answers for either kind of instance.
#include <cmath>

#include "analysis/encoder_state.h"
#include "analysis/residual_amps.h"
#include "core/alloc.h"
#include "core/registry.h"
#include "dsp/elementary.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "quant/frame_params.h"
#include "quant/frame_passes.h"
#include "quant/quantizer_state.h"
#include "search/perceptual_search.h"

namespace qkd {

namespace {

// Maps the mean square of the analysis segment onto a 0 .. ~128 level scale.
constexpr float kLevelScale = 28.333334f;

// The registry comes first because the encoder state and the quantizer are both given it. A
// failure returns at once and leaves the finished parts on the handle for engine_destroy_encoder
// to release.
bool build_encoder(EngineHandle *handle, EncoderMode mode, int effort) {
  handle->registry = registry_create();
  if (handle->registry == nullptr) return false;
  if (encoder_state_create(&handle->encoder, handle->registry) != 0) return false;
  if (quantizer_create(&handle->quantizer, handle->registry) != 0) return false;
  if (engine_function_table_create(&handle->functionTable) != 0) return false;
  if (mode == ENCODER_MODE_PERCEPTUAL && perceptual_search_create(&handle->search, search_effort_settings(effort)) != 0)
    return false;
  return true;
}

}  // namespace

EngineStatus engine_create_encoder(EngineHandle **out) {
  return engine_create_encoder_mode(out, ENCODER_MODE_REFERENCE);
}

EngineStatus engine_create_encoder_mode(EngineHandle **out, EncoderMode mode) {
  return engine_create_encoder_effort(out, mode, kDefaultSearchEffort);
}

EngineStatus engine_create_encoder_effort(EngineHandle **out, EncoderMode mode, int effort) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  *out = nullptr;
  if (mode != ENCODER_MODE_REFERENCE && mode != ENCODER_MODE_PERCEPTUAL) return ENGINE_BAD_MODE;
  auto *handle = static_cast<EngineHandle *>(engine_alloc(sizeof(EngineHandle)));
  *out = handle;
  if (handle == nullptr) return ENGINE_OUT_OF_MEMORY;
  // Kind and tag are set before anything is built because engine_destroy_encoder, the cleanup path
  // below, checks both and would otherwise refuse the handle.
  handle->kind = kEngineKindEncoder;
  handle->tag = kEngineTag;
  handle->codecId = kCodecId;
  handle->secondCodecId = kSecondCodecId;
  if (!build_encoder(handle, mode, effort)) {
    engine_destroy_encoder(out);
    *out = nullptr;
    return ENGINE_OUT_OF_MEMORY;
  }
  return ENGINE_OK;
}

// On success the caller's pointer becomes null, so a second call through it returns
// ENGINE_BAD_HANDLE.
EngineStatus engine_destroy_encoder(EngineHandle **handle) {
  if (handle == nullptr) return ENGINE_NULL_ARGUMENT;
  if (EngineStatus s = engine_check_encoder(*handle); s != ENGINE_OK) return s;
  EngineHandle *h = *handle;
  h->tag = 0;
  // The registry goes first so that no hook or value outlives what it points into.
  registry_destroy(h->registry);
  h->registry = nullptr;
  // Both accept a sub-object that was never built.
  encoder_state_destroy(&h->encoder);
  quantizer_destroy(&h->quantizer);
  perceptual_search_destroy(&h->search);
  engine_handle_release_tables(h);
  engine_free(h);
  *handle = nullptr;
  return ENGINE_OK;
}

// Both checks come before any work, so a rejected call leaves the encoder state and the write
// position as they were. A good one moves the write position on by 67 bits.
EngineStatus engine_encode_frame(EngineHandle *handle, BitstreamDescriptor *d) {
  if (EngineStatus s = engine_check_encoder(handle); s != ENGINE_OK) return s;
  if (EngineStatus s = engine_check_descriptor(d); s != ENGINE_OK) return s;
  EncoderState *state = handle->encoder;
  analyze_frame(d->pcm, state);
  // These steps sit between analysis and quantization, so a change they make to the state's
  // parameters reaches the quantizer.
  if (handle->search != nullptr) {
    perceptual_search_input(handle->search, d->pcm);
    perceptual_check_voicing(handle->search, state);
  }
  quantize_frame_params(handle->quantizer, state->params);
  // The amplitudes are computed after quantize_frame_params has run, and quantized before the
  // search takes the full set of indices.
  compute_residual_amplitudes(state);
  quantize_amplitudes(handle->quantizer, state->params);
  // The search starts from the quantizer's own indices, and its result is stored back there
  // because frame_pack reads them from the quantizer.
  if (handle->search != nullptr)
    frame_indices_set(handle->quantizer, perceptual_search_frame(handle->search, frame_indices_get(handle->quantizer)));
  frame_pack(handle->quantizer, d->buffer, d->writeByteOffset, d->writeBitOffset, d->bufferSize);
  return ENGINE_OK;
}

EngineStatus engine_get_level(EngineHandle *handle, int16_t *out) {
  // Written first, so a failed call leaves -1 in a non-null out. The null check on out follows the
  // handle check, so a bad handle is what gets reported when both are wrong.
  if (out != nullptr) *out = -1;
  if (EngineStatus s = engine_check_handle(handle); s != ENGINE_OK) return s;
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  if (handle->kind == kEngineKindEncoder) {
    const double energy = handle->encoder->autocorr[0];
    // Adding 1 keeps the logarithm finite and gives level 0 for energy 0; an energy of 99 gives
    // 28.33 * 2 = 56.67, cut to 56.
    const double level = static_cast<double>(kLevelScale) * cr::log10(energy + 1.0);
    *out = static_cast<int16_t>(std::trunc(level));
    return ENGINE_OK;
  }
  // A decoder answers with its raw energy index, which is not on the encoder's logarithmic scale.
  if (engine_bits_per_frame(handle->codecId) == 0) return ENGINE_UNKNOWN_CODEC;
  *out = static_cast<int16_t>(handle->quantizer->energyIndex);
  return ENGINE_OK;
}

}  // namespace qkd
