#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "core/alloc.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"

using namespace qkd;

namespace {

// A live-looking handle with no states behind it: every check must fail
// before anything behind the handle is touched.
EngineHandle fake_handle(uint8_t kind) {
  EngineHandle h{};
  h.tag = kEngineTag;
  h.codecId = kCodecId;
  h.secondCodecId = kSecondCodecId;
  h.kind = kind;
  return h;
}

struct Ring {
  std::array<uint8_t, 18> bytes{};
  int16_t pcm[180] = {};
  BitstreamDescriptor d{pcm, 0, bytes.data(), 18, 0, 0, 0, 0};
};

TEST(CodecInfo, FixedValues) {
  CodecInfo info;
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(engine_codec_info(&info), ENGINE_OK);
  EXPECT_EQ(info.recordVersion, 4);
  EXPECT_STREQ(info.versionText, "KD.03.01.00");
  EXPECT_EQ(info.codecId, 0x1000010u);
  EXPECT_EQ(info.secondCodecId, 0x1000001u);
  EXPECT_EQ(info.sampleRate, 8000);
  EXPECT_EQ(info.bitsPerSample, 16);
  EXPECT_EQ(info.samplesPerFrame, 180);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.reserved1, 1);
  EXPECT_EQ(info.bitRate, 2978u);
  EXPECT_EQ(info.bitsPerFrameFirst, 67u);
  EXPECT_EQ(info.bitsPerFrameSecond, 67u);
  EXPECT_EQ(info.bitsPerFrameThird, 67u);
  EXPECT_EQ(info.reserved2, 2);
  EXPECT_EQ(info.harmonics, 90);
  EXPECT_EQ(engine_codec_info(nullptr), ENGINE_NULL_ARGUMENT);
}

TEST(EngineChecks, DescriptorFaultsInOrder) {
  struct Case {
    const char *name;
    void (*spoil)(BitstreamDescriptor &);
    EngineStatus want;
  };
  const Case cases[] = {
      {"null buffer and null pcm",
       [](BitstreamDescriptor &d) {
         d.buffer = nullptr;
         d.pcm = nullptr;
       },
       ENGINE_NULL_BUFFER},
      {"null pcm", [](BitstreamDescriptor &d) { d.pcm = nullptr; }, ENGINE_NULL_PCM},
      {"read byte = size, read bit 8",
       [](BitstreamDescriptor &d) {
         d.readByteOffset = d.bufferSize;
         d.readBitOffset = 8;
       },
       ENGINE_BAD_READ_BYTE},
      {"write byte = size, read bit 8",
       [](BitstreamDescriptor &d) {
         d.writeByteOffset = d.bufferSize;
         d.readBitOffset = 8;
       },
       ENGINE_BAD_WRITE_BYTE},
      {"read bit 8, write bit 8",
       [](BitstreamDescriptor &d) {
         d.readBitOffset = 8;
         d.writeBitOffset = 8;
       },
       ENGINE_BAD_READ_BIT},
      {"write bit 8", [](BitstreamDescriptor &d) { d.writeBitOffset = 8; }, ENGINE_BAD_WRITE_BIT},
  };
  EngineHandle h = fake_handle(kEngineKindDecoder);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring;
    c.spoil(ring.d);
    const BitstreamDescriptor before = ring.d;
    EXPECT_EQ(engine_decode_frame(&h, &ring.d), c.want);
    EXPECT_EQ(engine_check_descriptor(&ring.d), c.want);
    EXPECT_EQ(std::memcmp(&before, &ring.d, sizeof before), 0);
  }
  EXPECT_EQ(engine_check_descriptor(nullptr), ENGINE_NULL_ARGUMENT);
}

TEST(EngineChecks, HandleBeforeKindBeforeDescriptor) {
  EngineHandle enc = fake_handle(kEngineKindEncoder);
  EngineHandle dec = fake_handle(kEngineKindDecoder);
  EngineHandle dead = fake_handle(kEngineKindDecoder);
  dead.tag = 0;
  Ring ring;
  ring.d.readBitOffset = 8;  // a descriptor fault that must not be the one reported

  EXPECT_EQ(engine_check_encoder(nullptr), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_check_decoder(&dead), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_check_encoder(&dec), ENGINE_NOT_ENCODER);
  EXPECT_EQ(engine_check_decoder(&enc), ENGINE_NOT_DECODER);
  EXPECT_EQ(engine_check_handle(&enc), ENGINE_OK);

  // The frame calls reject a wrong kind before looking at the (missing) state.
  EXPECT_EQ(engine_decode_frame(&enc, &ring.d), ENGINE_NOT_DECODER);
  EXPECT_EQ(engine_encode_frame(&dec, &ring.d), ENGINE_NOT_ENCODER);
  EXPECT_EQ(engine_decode_frame(&dead, &ring.d), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_decode_frame(&dec, &ring.d), ENGINE_BAD_READ_BIT);
}

TEST(FunctionTable, HoldsTheSevenEntryPoints) {
  EngineFunctionTable *table = nullptr;
  ASSERT_EQ(engine_function_table_create(&table), 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->codecInfo, &engine_codec_info);
  EXPECT_EQ(table->encodeFrame, &engine_encode_frame);
  EXPECT_EQ(table->decodeFrame, &engine_decode_frame);
  EXPECT_EQ(table->createEncoder, &engine_create_encoder);
  EXPECT_EQ(table->createDecoder, &engine_create_decoder);
  EXPECT_EQ(table->destroyEncoder, &engine_destroy_encoder);
  EXPECT_EQ(table->destroyDecoder, &engine_destroy_decoder);
  EXPECT_EQ(engine_function_table_free(&table), 0);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(engine_function_table_free(&table), 0);
  EXPECT_EQ(engine_function_table_free(nullptr), 0);

  engine_alloc_fail_at(1);
  EXPECT_EQ(engine_function_table_create(&table), 1);
  EXPECT_EQ(table, nullptr);
}

TEST(StatusText, EveryCodeHasItsOwnText) {
  const uint16_t codes[] = {0, 6000, 6100, 6110, 6115, 6125, 6130, 6135, 6140, 6145, 6150, 6155, 6165, 6170, 6500};
  std::set<std::string> texts;
  for (uint16_t c : codes) texts.insert(engine_status_text(c));
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_EQ(texts.count(engine_status_text(1234)), 0u);
}

}  // namespace
