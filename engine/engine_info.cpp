// What every engine instance shares: the codec information, the
// function and extension tables, and the buffer queries that work on any handle.
#include <cstring>

#include "core/alloc.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"

namespace qkd {

// Answers questions about the codec and hands out tables of engine entry points, without encoding
// or decoding anything itself. Callers get a function table of their own to free, while the
// extension table hangs on the handle and is refilled in place. The two buffer queries pass the
// same checks, then work from the descriptor's positions and return the result through separate
// outputs, so the caller decides whether to move its read position. Results are reported by
// status, and output pointers are checked before they are written.
EngineStatus engine_codec_info(CodecInfo *out) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  CodecInfo info{};
  info.recordVersion = 4;
  std::strcpy(info.versionText, "KD.03.01.00");
  info.codecId = kCodecId;
  info.secondCodecId = kSecondCodecId;
  info.sampleRate = 8000;
  info.bitsPerSample = 16;
  info.samplesPerFrame = kFrameSamples;
  info.channels = 1;
  info.reserved1 = 1;
  // 67 bits x 8000 / 180 = 2977.8, to the nearest integer.
  info.bitRate = (kFrameBits * 8000 + kFrameSamples / 2) / kFrameSamples;
  info.bitsPerFrameFirst = kFrameBits;
  info.bitsPerFrameSecond = kFrameBits;
  info.bitsPerFrameThird = kFrameBits;
  info.reserved2 = 2;
  info.harmonics = 90;
  *out = info;
  return ENGINE_OK;
}

// Overwrites *out without looking at it, so a table it already points to must be freed first. When
// allocation fails, *out is left null.
uint16_t engine_function_table_create(EngineFunctionTable **out) {
  if (out == nullptr) return 1;
  auto *table = static_cast<EngineFunctionTable *>(engine_alloc(sizeof(EngineFunctionTable)));
  *out = table;
  if (table == nullptr) return 1;
  table->codecInfo = engine_codec_info;
  table->encodeFrame = engine_encode_frame;
  table->decodeFrame = engine_decode_frame;
  table->createEncoder = engine_create_encoder;
  table->createDecoder = engine_create_decoder;
  table->destroyEncoder = engine_destroy_encoder;
  table->destroyDecoder = engine_destroy_decoder;
  return 0;
}

// Takes the pointer's address so it can clear it, which makes a second call on the same pointer do
// nothing.
uint16_t engine_function_table_free(EngineFunctionTable **table) {
  if (table != nullptr && *table != nullptr) {
    engine_free(*table);
    *table = nullptr;
  }
  return 0;
}

namespace {

// The checks shared by the two buffer queries; on success *bitsPerFrame is set.
EngineStatus check_query(const EngineHandle *handle, const BitstreamDescriptor *d, int *bitsPerFrame) {
  // The handle comes first because the next step reads its codecId.
  if (EngineStatus s = engine_check_handle(handle); s != ENGINE_OK) return s;
  *bitsPerFrame = engine_bits_per_frame(handle->codecId);
  // Zero means the codec id has no frame size, so neither query goes on to count with it.
  if (*bitsPerFrame == 0) return ENGINE_BAD_HANDLE;
  return engine_check_descriptor(d);
}

void fill_extension_table(EngineExtensionTable *table) {
  table->getNewFrameFlag = engine_get_new_frame_flag;
  table->setWarp = engine_set_warp;
  table->getWarp = engine_get_warp;
  table->requestComfortNoise = engine_request_comfort_noise;
  table->getLevel = engine_get_level;
  table->framesAvailable = engine_frames_available;
  table->skipFrames = engine_skip_frames;
}

}  // namespace

EngineStatus engine_frames_available(EngineHandle *handle, const BitstreamDescriptor *d, uint16_t *count,
                                     uint16_t *byteOffset, uint8_t *bitOffset) {
  int bitsPerFrame = 0;
  if (EngineStatus s = check_query(handle, d, &bitsPerFrame); s != ENGINE_OK) return s;
  if (count == nullptr || byteOffset == nullptr || bitOffset == nullptr) return ENGINE_NULL_ARGUMENT;
  // With 67-bit frames, a read position of 0 and a write position at byte 20, bit 0, 160 bits are
  // waiting: two whole frames. The position returned is then bit 134, which is byte 16, bit 6.
  const uint16_t frames = frames_between(*d, bitsPerFrame);
  position_advance(d->readByteOffset, d->readBitOffset, d->bufferSize, bitsPerFrame, frames, byteOffset, bitOffset);
  *count = frames;
  return ENGINE_OK;
}

EngineStatus engine_skip_frames(EngineHandle *handle, const BitstreamDescriptor *d, uint16_t frames,
                                uint16_t *byteOffset, uint8_t *bitOffset) {
  int bitsPerFrame = 0;
  if (EngineStatus s = check_query(handle, d, &bitsPerFrame); s != ENGINE_OK) return s;
  if (byteOffset == nullptr || bitOffset == nullptr) return ENGINE_NULL_ARGUMENT;
  // Asking for exactly the number buffered is allowed, and asking for 0 passes even when nothing
  // is waiting.
  if (frames_between(*d, bitsPerFrame) < frames) return ENGINE_TOO_FEW_FRAMES;
  position_advance(d->readByteOffset, d->readBitOffset, d->bufferSize, bitsPerFrame, frames, byteOffset, bitOffset);
  return ENGINE_OK;
}

EngineStatus engine_capabilities(EngineCapabilities *out) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  out->mask = 59;  // bits 0, 1, 3, 4 and 5
  out->minWarp = kMinWarp;
  out->maxWarp = kMaxWarp;
  return ENGINE_OK;
}

EngineStatus engine_extension_table_create(EngineHandle *handle) {
  if (EngineStatus s = engine_check_handle(handle); s != ENGINE_OK) return s;
  // A second create refills the table it already has rather than dropping it.
  if (handle->extensionTable == nullptr) {
    auto *table = static_cast<EngineExtensionTable *>(engine_alloc(sizeof(EngineExtensionTable)));
    // The handle has not been changed yet, so a failed create can simply be tried again.
    if (table == nullptr) return ENGINE_OUT_OF_MEMORY;
    handle->extensionTable = table;
  }
  fill_extension_table(handle->extensionTable);
  return ENGINE_OK;
}

EngineStatus engine_extension_table_free(EngineHandle *handle) {
  if (EngineStatus s = engine_check_handle(handle); s != ENGINE_OK) return s;
  engine_free(handle->extensionTable);
  // Clearing the field lets a later create allocate afresh and keeps engine_handle_release_tables
  // from freeing the same table again.
  handle->extensionTable = nullptr;
  return ENGINE_OK;
}

uint16_t engine_codec_query(uint16_t selector, uint32_t *id) {
  // The id is stored whatever the selector: selector 3 returns 0 but still fills it in. A null id
  // skips only the store.
  if (id != nullptr) *id = kCodecId;
  return (selector == 1 || selector == 2 || selector == 4) ? 20 : 0;
}

EngineStatus engine_get_codec_query(EngineCodecQueryFn *out) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  *out = engine_codec_query;
  return ENGINE_OK;
}

// Frees what the handle owns here, not the handle itself. Both fields end up null, so nothing is
// left pointing at freed tables.
void engine_handle_release_tables(EngineHandle *handle) {
  if (handle == nullptr) return;
  engine_function_table_free(&handle->functionTable);
  engine_free(handle->extensionTable);
  handle->extensionTable = nullptr;
}

}  // namespace qkd
