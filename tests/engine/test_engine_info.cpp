/*
 * Tests the calls around the codec: fixed codec facts, handle and descriptor checks, frame
 * counting and skipping, the two function tables and the status texts. Many tests use a handle
 * filled in on the stack with no encoder or decoder state behind it, which works only while the
 * checks return before touching that state. Bit positions are (byte, bit) pairs in an 18-byte
 * ring, and the calls report new positions without moving the descriptor. The table tests compare
 * the count of live allocations before and after, so each must free what it builds.
 */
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
  // Zero-initialised, so the state and table pointers start out null.
  EngineHandle h{};
  h.tag = kEngineTag;
  h.codecId = kCodecId;
  h.secondCodecId = kSecondCodecId;
  h.kind = kind;
  return h;
}

// The 18 bytes are 144 bits: two frames of 67 bits and 10 to spare. The descriptor points into
// this same object, so a copied Ring would still refer to the arrays of the original.
struct Ring {
  std::array<uint8_t, 18> bytes{};
  int16_t pcm[180] = {};
  BitstreamDescriptor d{pcm, 0, bytes.data(), 18, 0, 0, 0, 0};
};

TEST(CodecInfo, FixedValues) {
  CodecInfo info;
  // Filled with a pattern first, so a field the call leaves unset does not pass as zero.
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
  // 67 bits per 180 samples at 8000 Hz is 2977.8 bits per second, rounded to 2978.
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
  // Where a case spoils two fields, the wanted status shows which check runs first: buffer before
  // pcm, either byte offset before the read bit, and the read bit before the write bit. An offset
  // equal to the size is already out of range, and bit offsets run from 0 to 7.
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
    // The copy is taken after spoiling, to show that a refused call leaves the descriptor as it
    // was.
    const BitstreamDescriptor before = ring.d;
    // Arbitrary marks: a refused call must leave all three outputs alone.
    uint16_t count = 111, byte = 222;
    uint8_t bit = 33;
    EXPECT_EQ(engine_frames_available(&h, &ring.d, &count, &byte, &bit), c.want);
    EXPECT_EQ(engine_check_descriptor(&ring.d), c.want);
    EXPECT_EQ(count, 111);
    EXPECT_EQ(byte, 222);
    EXPECT_EQ(bit, 33);
    EXPECT_EQ(std::memcmp(&before, &ring.d, sizeof before), 0);
  }
  EXPECT_EQ(engine_check_descriptor(nullptr), ENGINE_NULL_ARGUMENT);
}

TEST(EngineChecks, HandleBeforeKindBeforeDescriptor) {
  EngineHandle enc = fake_handle(kEngineKindEncoder);
  EngineHandle dec = fake_handle(kEngineKindDecoder);
  EngineHandle dead = fake_handle(kEngineKindDecoder);
  // Without its tag the record no longer counts as a handle, whatever its kind says.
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
  // Handle and kind are right this time, so the descriptor fault is at last the one reported,
  // still before the missing decoder state is needed.
  EXPECT_EQ(engine_decode_frame(&dec, &ring.d), ENGINE_BAD_READ_BIT);

  uint16_t count = 0, byte = 0;
  uint8_t bit = 0;
  EngineHandle other = fake_handle(kEngineKindEncoder);
  // The tag is good but the codec id is not 0x1000010. This call answers ENGINE_BAD_HANDLE,
  // whereas engine_get_level reports a wrong codec id as ENGINE_UNKNOWN_CODEC.
  other.codecId = 0x1000002;
  EXPECT_EQ(engine_frames_available(&other, &ring.d, &count, &byte, &bit), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_frames_available(nullptr, &ring.d, &count, &byte, &bit), ENGINE_BAD_HANDLE);
}

TEST(FramesAvailable, CountsAndAdvancesWithoutMovingTheDescriptor) {
  EngineHandle h = fake_handle(kEngineKindEncoder);  // any kind
  Ring ring;
  // The read position is bit 82 and the write position bit 76, so the data wraps: 76 - 82 + 144 =
  // 138 bits.
  ring.d.readByteOffset = 10;
  ring.d.readBitOffset = 2;
  ring.d.writeByteOffset = 9;  // 138 bits round the 18-byte ring: two frames and 4 bits
  ring.d.writeBitOffset = 4;
  const BitstreamDescriptor before = ring.d;
  uint16_t count = 0, byte = 0;
  uint8_t bit = 0;
  ASSERT_EQ(engine_frames_available(&h, &ring.d, &count, &byte, &bit), ENGINE_OK);
  EXPECT_EQ(count, 2);
  // Bit 82 + 134 = 216, less the 144 of the ring, is bit 72: byte 9, bit 0.
  EXPECT_EQ(byte, 9);  // (10, 2) + 134 bits, wrapped
  EXPECT_EQ(bit, 0);
  EXPECT_EQ(std::memcmp(&before, &ring.d, sizeof before), 0);
  EXPECT_EQ(engine_frames_available(&h, &ring.d, nullptr, &byte, &bit), ENGINE_NULL_ARGUMENT);
}

TEST(SkipFrames, RefusesMoreThanIsBufferedAndLeavesOutputs) {
  EngineHandle h = fake_handle(kEngineKindDecoder);
  Ring ring;
  // Byte 9 is bit 72, which is 67 + 5, so a request for two frames must fail.
  ring.d.writeByteOffset = 9;  // one frame and 5 bits after (0, 0)
  uint16_t byte = 4321;
  uint8_t bit = 77;
  EXPECT_EQ(engine_skip_frames(&h, &ring.d, 2, &byte, &bit), ENGINE_TOO_FEW_FRAMES);
  EXPECT_EQ(byte, 4321);
  EXPECT_EQ(bit, 77);

  ASSERT_EQ(engine_skip_frames(&h, &ring.d, 1, &byte, &bit), ENGINE_OK);
  // 67 bits on from (0, 0). The descriptor itself stays at (0, 0), so a caller has to store the
  // returned position to make the skip take effect.
  EXPECT_EQ(byte, 8);
  EXPECT_EQ(bit, 3);
  EXPECT_EQ(ring.d.readByteOffset, 0);
  EXPECT_EQ(ring.d.readBitOffset, 0);
  // A null output is refused even when there are no frames to skip.
  EXPECT_EQ(engine_skip_frames(&h, &ring.d, 0, nullptr, &bit), ENGINE_NULL_ARGUMENT);
}

TEST(Capabilities, MaskAndWarpRange) {
  EngineCapabilities caps{};
  ASSERT_EQ(engine_capabilities(&caps), ENGINE_OK);
  // 59 is binary 111011: of the low six bits, only bit 2 is clear.
  EXPECT_EQ(caps.mask, 59u);
  EXPECT_EQ(caps.minWarp, 0.2f);
  EXPECT_EQ(caps.maxWarp, 5.0f);
  EXPECT_EQ(engine_capabilities(nullptr), ENGINE_NULL_ARGUMENT);
}

TEST(CodecQuery, SelectorsAndStoredId) {
  // Selectors 1, 2 and 4 answer 20; 0, 3 and 5 answer 0. The id is stored in either case, so the
  // return value does not tell whether it was written.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 0}, {1, 20}, {2, 20}, {3, 0}, {4, 20}, {5, 0}};
  for (auto [selector, want] : cases) {
    uint32_t id = 0;
    EXPECT_EQ(engine_codec_query(selector, &id), want) << "selector " << selector;
    EXPECT_EQ(id, 0x1000010u) << "selector " << selector;
  }
  // The id pointer is optional: null still gives the answer for the selector.
  EXPECT_EQ(engine_codec_query(2, nullptr), 20);

  EngineCodecQueryFn fn = nullptr;
  ASSERT_EQ(engine_get_codec_query(&fn), ENGINE_OK);
  EXPECT_EQ(fn, &engine_codec_query);
  EXPECT_EQ(engine_get_codec_query(nullptr), ENGINE_NULL_ARGUMENT);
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
  // The first free nulled the pointer, which is what makes a second one harmless; a null argument
  // is accepted too.
  EXPECT_EQ(engine_function_table_free(&table), 0);
  EXPECT_EQ(engine_function_table_free(nullptr), 0);

  // Makes the next engine allocation fail. The create call then returns 1, not an EngineStatus,
  // and leaves the pointer null.
  engine_alloc_fail_at(1);
  EXPECT_EQ(engine_function_table_create(&table), 1);
  EXPECT_EQ(table, nullptr);
}

TEST(ExtensionTable, BuildsFreesAndNeverLeaks) {
  // The baseline that the later checks return to. It is taken before any table exists, so a table
  // that is not freed shows as a higher count.
  const long live = engine_alloc_live();
  EngineHandle h = fake_handle(kEngineKindEncoder);
  ASSERT_EQ(engine_extension_table_create(&h), ENGINE_OK);
  ASSERT_NE(h.extensionTable, nullptr);
  const EngineExtensionTable *t = h.extensionTable;
  EXPECT_EQ(t->getNewFrameFlag, &engine_get_new_frame_flag);
  EXPECT_EQ(t->setWarp, &engine_set_warp);
  EXPECT_EQ(t->getWarp, &engine_get_warp);
  EXPECT_EQ(t->requestComfortNoise, &engine_request_comfort_noise);
  EXPECT_EQ(t->getLevel, &engine_get_level);
  EXPECT_EQ(t->framesAvailable, &engine_frames_available);
  EXPECT_EQ(t->skipFrames, &engine_skip_frames);
  for (auto slot : t->unused) EXPECT_EQ(slot, nullptr);

  // Building it again keeps the one table.
  ASSERT_EQ(engine_extension_table_create(&h), ENGINE_OK);
  EXPECT_EQ(h.extensionTable, t);
  // One table more than at the start, although create ran twice.
  EXPECT_EQ(engine_alloc_live(), live + 1);

  ASSERT_EQ(engine_extension_table_free(&h), ENGINE_OK);
  EXPECT_EQ(h.extensionTable, nullptr);
  // Freeing when there is no table is accepted, so cleanup code need not track whether one was
  // built.
  EXPECT_EQ(engine_extension_table_free(&h), ENGINE_OK);
  EXPECT_EQ(engine_alloc_live(), live);

  engine_alloc_fail_at(1);
  EXPECT_EQ(engine_extension_table_create(&h), ENGINE_OUT_OF_MEMORY);
  EXPECT_EQ(h.extensionTable, nullptr);

  EXPECT_EQ(engine_extension_table_create(nullptr), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_extension_table_free(nullptr), ENGINE_BAD_HANDLE);

  // The internal release frees both tables.
  ASSERT_EQ(engine_function_table_create(&h.functionTable), 0);
  ASSERT_EQ(engine_extension_table_create(&h), ENGINE_OK);
  // Releases only the two tables and nulls their pointers. The handle itself is on the stack here
  // and is not freed.
  engine_handle_release_tables(&h);
  EXPECT_EQ(h.functionTable, nullptr);
  EXPECT_EQ(h.extensionTable, nullptr);
  EXPECT_EQ(engine_alloc_live(), live);
}

// Regression: destroying an instance used to leave its extension table behind.
TEST(ExtensionTable, DestroyingAnInstanceFreesIt) {
  const long live = engine_alloc_live();
  EngineHandle *dec = nullptr;
  ASSERT_EQ(engine_create_decoder(&dec), ENGINE_OK);
  ASSERT_EQ(engine_extension_table_create(dec), ENGINE_OK);
  // No call to engine_extension_table_free comes first: destroying the instance must free the
  // table as well. The encoder below is held to the same rule.
  ASSERT_EQ(engine_destroy_decoder(&dec), ENGINE_OK);
  EXPECT_EQ(engine_alloc_live(), live);

  EngineHandle *enc = nullptr;
  ASSERT_EQ(engine_create_encoder(&enc), ENGINE_OK);
  ASSERT_EQ(engine_extension_table_create(enc), ENGINE_OK);
  ASSERT_EQ(engine_destroy_encoder(&enc), ENGINE_OK);
  EXPECT_EQ(engine_alloc_live(), live);
}

TEST(StatusText, EveryCodeHasItsOwnText) {
  // A new status with its own text has to be added here, or the comparison of known and codes
  // fails.
  const std::set<uint16_t> codes = {ENGINE_OK,
                                    ENGINE_OUT_OF_MEMORY,
                                    ENGINE_BAD_HANDLE,
                                    ENGINE_NOT_ENCODER,
                                    ENGINE_NOT_DECODER,
                                    ENGINE_NULL_PCM,
                                    ENGINE_NULL_BUFFER,
                                    ENGINE_BAD_READ_BIT,
                                    ENGINE_BAD_WRITE_BIT,
                                    ENGINE_BAD_READ_BYTE,
                                    ENGINE_BAD_WRITE_BYTE,
                                    ENGINE_TOO_FEW_FRAMES,
                                    ENGINE_BAD_WARP,
                                    ENGINE_NULL_ARGUMENT,
                                    ENGINE_BAD_MODE,
                                    ENGINE_UNKNOWN_CODEC};
  // Every 16-bit value: the ones with a text of their own are exactly these, each with a different text.
  const std::string unknown = engine_status_text(1234);
  std::set<uint16_t> known;
  std::set<std::string> texts;
  // The counter is wider than the codes: a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // never end.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    const std::string text = engine_status_text(static_cast<uint16_t>(c));
    // The text for 1234 serves as the fallback, so a code that returns the same text counts as
    // having none of its own.
    if (text == unknown) continue;
    known.insert(static_cast<uint16_t>(c));
    texts.insert(text);
  }
  EXPECT_EQ(known, codes);
  // The set drops duplicates, so equal sizes mean that no two codes share a text.
  EXPECT_EQ(texts.size(), codes.size());
}

}  // namespace
