// What every engine instance shares: the codec information and the function table.
#include <cstring>

#include "core/alloc.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"

namespace qkd {

EngineStatus engine_codec_info(CodecInfo *out) {
  if (out == nullptr) return ENGINE_NULL_ARGUMENT;
  CodecInfo info{};
  info.recordVersion = 4;
  std::strcpy(info.versionText, "KD.03.01.00");
  info.codecId = kCodecId;
  info.secondCodecId = kSecondCodecId;
  info.sampleRate = kSampleRate;
  info.bitsPerSample = 16;
  info.samplesPerFrame = kFrameSamples;
  info.channels = 1;
  info.reserved1 = 1;
  // 67 bits x 8000 / 180 = 2977.8, to the nearest integer.
  info.bitRate = (kFrameBits * kSampleRate + kFrameSamples / 2) / kFrameSamples;
  info.bitsPerFrameFirst = kFrameBits;
  info.bitsPerFrameSecond = kFrameBits;
  info.bitsPerFrameThird = kFrameBits;
  info.reserved2 = 2;
  info.harmonics = kHarmonics;
  *out = info;
  return ENGINE_OK;
}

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

uint16_t engine_function_table_free(EngineFunctionTable **table) {
  if (table != nullptr && *table != nullptr) {
    engine_free(*table);
    *table = nullptr;
  }
  return 0;
}

void engine_handle_release_tables(EngineHandle *handle) {
  if (handle == nullptr) return;
  engine_function_table_free(&handle->functionTable);
}

}  // namespace qkd
