// The engine instance record and the checks every engine entry point shares.
// Internal: callers outside the engine see only the opaque EngineHandle.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "synthesis/decoder_state.h"

namespace qkd {

struct EncoderState;
struct PerceptualSearch;
struct QuantizerState;
struct Registry;

inline constexpr uint32_t kEngineTag = 64206;
inline constexpr uint8_t kEngineKindEncoder = 10;
inline constexpr uint8_t kEngineKindDecoder = 11;

// The instance's codec id selects the frame size where a function needs it.
inline constexpr uint32_t kCodecId = 0x1000010;        // 67 bits, the one this engine codes
inline constexpr uint32_t kSecondCodecId = 0x1000001;  // recorded, not read
inline constexpr uint32_t kCodecId54 = 0x1000001;
inline constexpr uint32_t kCodecId64 = 0x1000011;

struct PostfilterState;

struct EngineHandle {
  uint32_t tag;  // kEngineTag while the instance lives, 0 once destroyed
  uint32_t codecId;
  uint32_t secondCodecId;
  uint8_t kind;  // kEngineKindEncoder or kEngineKindDecoder
  union {        // chosen by kind
    EncoderState *encoder;
    DecoderState *decoder;
  };
  DecoderHooks decoderHooks;  // decoder only
  // The enhanced decoding's learned post-filter; null in the reference mode.
  PostfilterState *postfilter;
  QuantizerState *quantizer;
  Registry *registry;
  EngineFunctionTable *functionTable;
  EngineExtensionTable *extensionTable;  // null unless built
  PerceptualSearch *search;              // encoder in the perceptual mode only, else null
};

// Bits per frame of a codec id, 0 for an id that is none of the three.
constexpr int engine_bits_per_frame(uint32_t codecId) {
  switch (codecId) {
    case kCodecId54: return 54;
    case kCodecId: return 67;
    case kCodecId64: return 64;
    default: return 0;
  }
}

// Null handle or wrong tag.
inline EngineStatus engine_check_handle(const EngineHandle *handle) {
  if (handle == nullptr || handle->tag != kEngineTag) return ENGINE_BAD_HANDLE;
  return ENGINE_OK;
}

inline EngineStatus engine_check_encoder(const EngineHandle *handle) {
  if (EngineStatus s = engine_check_handle(handle); s != ENGINE_OK) return s;
  return handle->kind == kEngineKindEncoder ? ENGINE_OK : ENGINE_NOT_ENCODER;
}

inline EngineStatus engine_check_decoder(const EngineHandle *handle) {
  if (EngineStatus s = engine_check_handle(handle); s != ENGINE_OK) return s;
  return handle->kind == kEngineKindDecoder ? ENGINE_OK : ENGINE_NOT_DECODER;
}

// The descriptor checks, in the order callers rely on: which fault is
// reported when several are present is part of the interface.
inline EngineStatus engine_check_descriptor(const BitstreamDescriptor *d) {
  if (d == nullptr) return ENGINE_NULL_ARGUMENT;
  if (d->buffer == nullptr) return ENGINE_NULL_BUFFER;
  if (d->pcm == nullptr) return ENGINE_NULL_PCM;
  if (d->readByteOffset >= d->bufferSize) return ENGINE_BAD_READ_BYTE;
  if (d->writeByteOffset >= d->bufferSize) return ENGINE_BAD_WRITE_BYTE;
  if (d->readBitOffset > 7) return ENGINE_BAD_READ_BIT;
  if (d->writeBitOffset > 7) return ENGINE_BAD_WRITE_BIT;
  return ENGINE_OK;
}

// Frees the instance's function table and its extension table (either may be
// missing) and clears both fields. The destroy functions call it in place of
// freeing the function table alone, so a built extension table never leaks.
void engine_handle_release_tables(EngineHandle *handle);

}  // namespace qkd
