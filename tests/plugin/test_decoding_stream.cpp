/*
 * Runs the decoding stream from outside: coded 9-byte frames go in through a read callback, 16-bit
 * PCM comes out of decoder_stream_process, and the tests compare byte counts, callback counts and
 * attributes. frames() makes the input, read_input serves it from an Input, and Stream ties one
 * Input to one open stream. At warp 1 a frame decodes to 360 bytes and costs one callback call, so
 * nearly all expected numbers are multiples of 360 and 9. The later tests open streams directly,
 * to make allocations fail, to pass through the loaded plugin and to push the position past the
 * signed range.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "common/alloc_sweep.h"
#include "core/alloc.h"
#include "engine/bitpack.h"
#include "host/host_api.h"
#include "plugin/streams.h"
#include "quant/frame_params.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"

using namespace qkd;

extern "C" const char *KESTA_CALL ORV_decoder_error(void);

namespace {

// The indices cycle with lengths 3, 5, 8 and 6, which line up again after 120 frames. Neighbouring
// frames therefore differ, and a dropped or repeated one can show up in the PCM.
std::vector<uint8_t> frames(int count) {
  std::vector<uint8_t> out;
  for (int k = 0; k < count; ++k) {
    float lsf[10] = {250, 450, 800, 1100, 1500, 1900, 2400, 2800, 3200, 3600};
    uint16_t lsfIndex[10];
    lsf_quantize(lsf, lsfIndex, LsfStepTables, LsfMaxIndex);
    FrameIndices f{};
    f.pvIndex = static_cast<uint16_t>(k % 3 == 0 ? 0 : 12);
    f.pitchIndex = pitch_quantize(70.0f + static_cast<float>(k % 5) * 6.0f);
    for (int i = 0; i < 10; ++i) f.lsfIndex[i] = lsfIndex[i];
    f.ampIndex[0] = static_cast<uint16_t>(k % 8);
    f.energyIndex = static_cast<uint16_t>(14 + k % 6);
    uint8_t bytes[9] = {};
    // The write position restarts at 0 for each frame, so each one begins on a byte boundary and
    // takes 9 bytes, even if its last bits stay unused.
    uint16_t byte = 0;
    uint8_t bit = 0;
    frame_pack(f, bytes, byte, bit, 9);
    out.insert(out.end(), bytes, bytes + 9);
  }
  return out;
}

// Input through the read callback, counting the calls.
struct Input {
  std::vector<uint8_t> data;
  std::size_t position = 0;
  int reads = 0;
};

// Serves at most what is left and returns that count: 13 bytes asked for in nines give 9, then 4,
// then 0, and the 0 marks the end. The offset must be -1 even after a seek, so seeking moves the
// stream's own counter and not this source.
int32_t KESTA_CALL read_input(ZulWord user, void *dest, int32_t bytes, int32_t offset) {
  auto *in = reinterpret_cast<Input *>(user);
  EXPECT_EQ(offset, -1);
  ++in->reads;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), in->data.size() - in->position);
  std::memcpy(dest, in->data.data() + in->position, n);
  in->position += n;
  return static_cast<int32_t>(n);
}

// Preferences and attributes are int32_t, so a float such as the warp travels as its bit pattern.
// Copying the bytes avoids a numeric conversion.
int32_t float_bits(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// An open decoding stream over an input, through the functions of plugin/streams.h.
struct Stream {
  // The open stream holds the address of this member as its user word, so a Stream must stay where
  // it was built until the destructor has closed s.
  Input in;
  OrvStream *s = nullptr;

  // A negative inputSize stands for the real size of the data. Tests pass 0 or another size to
  // steer the percentage.
  explicit Stream(std::vector<uint8_t> data, int32_t inputSize = -1) {
    in.data = std::move(data);
    s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input,
                            inputSize < 0 ? static_cast<int32_t>(in.data.size()) : inputSize);
    EXPECT_NE(s, nullptr);
  }
  ~Stream() { decoder_stream_close(s); }

  std::vector<uint8_t> process(int32_t bytes, int32_t *got = nullptr) {
    // The 0xAA fill makes untouched bytes visible: a zero in the result was written by the stream.
    std::vector<uint8_t> out(static_cast<std::size_t>(bytes), 0xAA);
    const int32_t n = decoder_stream_process(s, out.data(), bytes);
    if (got != nullptr) *got = n;
    return out;
  }
  // Returns what the stream returns, which is the previous value for a token it accepts and -1 for
  // one it refuses.
  int32_t set(int32_t token, int32_t value) { return decoder_stream_set_preference(s, token, &value); }
  int32_t attribute(int32_t token) { return decoder_stream_attribute(s, token); }
};

TEST(DecodingStream, CountOfZeroOrBelowCallsNothing) {
  Stream st(frames(2));
  uint8_t byte = 0x55;
  EXPECT_EQ(decoder_stream_process(st.s, &byte, 0), 0);
  EXPECT_EQ(decoder_stream_process(st.s, &byte, -5), 0);
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(st.in.reads, 0);
}

// Two frames give 720 bytes, so the other 280 of the 1000 must be zeroed but not counted. A
// further call still zeroes its whole buffer and returns 0.
TEST(DecodingStream, EndOfInputZeroFillsAndCountsOnlyDecodedBytes) {
  Stream st(frames(2));
  int32_t got = 0;
  std::vector<uint8_t> out = st.process(1000, &got);
  EXPECT_EQ(got, 720);
  for (std::size_t i = 720; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  out = st.process(500, &got);
  EXPECT_EQ(got, 0);
  for (uint8_t b : out) ASSERT_EQ(b, 0);
}

TEST(DecodingStream, TrailingPieceIsCountedButNotDecoded) {
  std::vector<uint8_t> data = frames(1);
  data.insert(data.end(), {1, 2, 3, 4});
  Stream st(data);
  int32_t got = 0;
  st.process(1000, &got);
  EXPECT_EQ(got, 360);
  // The position is 9 + 4 = 13: the incomplete frame was read, though it gave no samples.
  EXPECT_EQ(st.attribute(16), 13);
}

TEST(DecodingStream, SmallReadsReassembleTheSameSamples) {
  const std::vector<uint8_t> data = frames(6);
  Stream whole(data), pieces(data);
  int32_t got = 0;
  const std::vector<uint8_t> expected = whole.process(6 * 360, &got);
  ASSERT_EQ(got, 6 * 360);
  std::vector<uint8_t> joined;
  // The sizes add up to 2160 = 6 * 360. They cut inside a block, across a block boundary (359 runs
  // from byte 8 to 367) and over several blocks at once (800).
  for (int32_t size : {1, 7, 359, 361, 100, 800, 532}) {
    const std::vector<uint8_t> part = pieces.process(size, &got);
    ASSERT_EQ(got, size);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, expected);
}

TEST(DecodingStream, ComfortNoiseFramesRefillWithoutReading) {
  Stream st(frames(4));
  // Taking exactly one block leaves nothing buffered, so the noise starts with the next refill.
  st.process(360);
  const int reads = st.in.reads;
  EXPECT_EQ(st.set(24, 3), 0);
  EXPECT_EQ(st.attribute(24), 3);
  int32_t got = 0;
  const std::vector<uint8_t> out = st.process(3 * 360, &got);
  EXPECT_EQ(got, 3 * 360);
  EXPECT_EQ(st.in.reads, reads);
  // The preference counts down as blocks are made, so after three it is back at 0 and the next
  // call reads a frame again.
  EXPECT_EQ(st.attribute(24), 0);
  bool sound = false;
  for (uint8_t b : out) sound = sound || b != 0;
  EXPECT_TRUE(sound);
  st.process(360);
  EXPECT_EQ(st.in.reads, reads + 1);
}

// At warp 0.5 eight frames give four blocks, yet the position reaches 8 * 9 = 72, because the
// dropped frames are read too.
TEST(DecodingStream, HalfWarpDropsEverySecondFrame) {
  Stream st(frames(8));
  EXPECT_EQ(st.set(23, float_bits(0.5f)), float_bits(1.0f));
  int32_t got = 0;
  st.process(10 * 360, &got);
  EXPECT_EQ(got, 4 * 360);
  EXPECT_EQ(st.attribute(16), 72);
}

TEST(DecodingStream, OutOfRangeWarpIsReportedButNotUsed) {
  Stream st(frames(6));
  st.set(23, float_bits(2.0f));
  int32_t got = 0;
  // One of the two blocks made from the first frame stays buffered. That is why 2 * 6 - 1 = 11
  // blocks are left for the last call.
  st.process(360, &got);
  EXPECT_EQ(st.set(23, float_bits(7.0f)), float_bits(2.0f));
  EXPECT_EQ(st.attribute(23), float_bits(7.0f));
  st.process(100 * 360, &got);
  EXPECT_EQ(got, (2 * 6 - 1) * 360);  // still two blocks per frame
}

TEST(DecodingStream, PercentDone) {
  {
    // An input size of 0 must give 0 percent and not a division by zero.
    Stream st(frames(3), 0);
    st.process(360);
    EXPECT_EQ(st.attribute(17), 0);
  }
  Stream st(frames(200), 1800);
  EXPECT_EQ(st.attribute(17), 0);
  int32_t got = 0;
  // 100 frames read 900 of the 1800 bytes, which is 50 percent.
  st.process(100 * 360, &got);
  ASSERT_EQ(st.attribute(16), 900);
  EXPECT_EQ(st.attribute(17), float_bits(50.0f));
}

TEST(DecodingStream, SeekKeepsOrDropsBufferedSamples) {
  Stream st(frames(6));
  int32_t got = 0;
  st.process(100);
  // After 100 of 360 bytes, 260 are buffered. Seeking to -2 keeps them, so the next call is served
  // without a second read.
  EXPECT_EQ(decoder_stream_seek(st.s, -2), 0);
  st.process(260, &got);
  EXPECT_EQ(got, 260);
  EXPECT_EQ(st.in.reads, 1);

  st.process(100);
  EXPECT_EQ(st.in.reads, 2);
  EXPECT_EQ(decoder_stream_seek(st.s, 1800), 0);
  st.process(10, &got);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(st.in.reads, 3);  // the 260 buffered bytes were dropped
  EXPECT_EQ(st.attribute(16), 1809);

  // Seeking to -1 drops the buffered bytes but leaves the position alone, so one more frame takes
  // it from 1809 to 1818.
  EXPECT_EQ(decoder_stream_seek(st.s, -1), 0);
  st.process(10);
  EXPECT_EQ(st.in.reads, 4);
  EXPECT_EQ(st.attribute(16), 1818);
}

TEST(DecodingStream, AttributesAndPreferences) {
  Stream st(frames(1));
  const std::pair<int32_t, int32_t> table[] = {{8, 2977},  {9, 8000}, {10, 0},  {11, 1},  {12, 2977},
                                               {13, 8000}, {14, 16},  {15, 1},  {16, 0},  {18, 9},
                                               {19, -1},   {20, -1},  {21, -1}, {22, -1}, {23, float_bits(1.0f)},
                                               {24, 0},    {25, -1},  {0, -1}};
  for (auto [token, value] : table) EXPECT_EQ(st.attribute(token), value) << token;

  // The return value is the previous setting, so the first call gives -1 for unset and the second
  // gives 44100.
  EXPECT_EQ(st.set(20, 44100), -1);
  EXPECT_EQ(st.set(20, 22050), 44100);
  EXPECT_EQ(st.set(21, 8), -1);
  EXPECT_EQ(st.set(22, 2), -1);
  EXPECT_EQ(st.attribute(20), 22050);
  EXPECT_EQ(st.attribute(21), 8);
  EXPECT_EQ(st.attribute(22), 2);
  EXPECT_EQ(st.set(19, 5), -1);
  EXPECT_EQ(st.set(16, 5), -1);
  // A refused token also returns -1, just like an unset one. Reading the position back shows that
  // the 5 was not stored.
  EXPECT_EQ(st.attribute(16), 0);
  // The requested format changes nothing: still 16-bit mono at 8000 Hz.
  int32_t got = 0;
  st.process(1000, &got);
  EXPECT_EQ(got, 360);
}

TEST(DecodingStream, OpenReleasesEverythingWhenAnAllocationFails) {
  const long hostLive = kesta::mem_live();
  const long engineLive = engine_alloc_live();
  Input in;
  // Every host allocation an open makes, not a guessed few.
  long hostAllocations = 0;
  {
    // Counting a successful open first gives the loop below its upper bound, which then follows
    // the code when open gains or loses an allocation.
    const long count = kesta::mem_count();
    OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, 0);
    hostAllocations = kesta::mem_count() - count;
    ASSERT_NE(s, nullptr);
    decoder_stream_close(s);
    ASSERT_EQ(kesta::mem_live(), hostLive);
  }
  ASSERT_GE(hostAllocations, 3);
  for (long k = 1; k <= hostAllocations; ++k) {
    kesta::mem_fail_at(k);
    OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, 0);
    // Disarmed before the checks, so that an allocation made by them cannot hit the planned
    // failure.
    kesta::mem_fail_at(0);
    EXPECT_EQ(s, nullptr) << k;
    ASSERT_NE(ORV_decoder_error(), nullptr);
    EXPECT_STREQ(ORV_decoder_error(), "Out of memory");
    EXPECT_EQ(kesta::mem_live(), hostLive) << k;
  }
  // The engine decoder cannot be created: no stream that could never decode.
  for (long k : {1L, 5L, 20L, 50L, 70L}) {
    engine_alloc_fail_at(k);
    OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, 0);
    engine_alloc_fail_at(0);
    EXPECT_EQ(s, nullptr) << k;
    EXPECT_STREQ(ORV_decoder_error(), "Out of memory");
    EXPECT_EQ(kesta::mem_live(), hostLive) << k;
    EXPECT_EQ(engine_alloc_live(), engineLive) << k;
  }
  // Then every engine allocation of an open in turn: no stream and "Out of
  // memory", or (a named value the engine could not publish) a working stream.
  const qkdtest::SweepResult r = qkdtest::sweep_engine_allocations([&](long k) {
    // Runs once per failing allocation k and tells the sweep whether the open still succeeded.
    // Both outcomes must bring the host's live count back to its start.
    OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, 0);
    if (s != nullptr)
      EXPECT_EQ(decoder_stream_close(s), 0) << k;
    else
      EXPECT_STREQ(ORV_decoder_error(), "Out of memory") << k;
    EXPECT_EQ(kesta::mem_live(), hostLive) << k;
    return s != nullptr;
  });
  // More than 70 allocations means that the largest k picked above, 70, really falls inside an
  // open.
  EXPECT_GT(r.allocations, 70);
  EXPECT_LT(r.succeeded, r.allocations / 2);
  // And a normal open still works afterwards.
  OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(decoder_stream_close(s), 0);
  EXPECT_EQ(kesta::mem_live(), hostLive);
  EXPECT_EQ(engine_alloc_live(), engineLive);
}

TEST(DecodingStream, ThroughThePluginTheHostLoads) {
  std::string error;
  kesta::PluginPtr plugin(kesta::load_plugin(QKD_PLUGIN_PATH, &error));
  ASSERT_NE(plugin, nullptr) << error;
  const auto provider = kesta::find_provider_for_file(plugin.get(), "speech.qkd");
  ASSERT_TRUE(provider.has_value());
  const auto fns = kesta::stream_functions(*provider);
  ASSERT_TRUE(fns.has_value());
  ASSERT_NE(fns->seek, nullptr);

  const std::vector<uint8_t> data = frames(10);
  kesta::MemoryReader reader{data.data(), data.size(), 0};
  OrvStream *s =
      fns->open(reinterpret_cast<ZulWord>(&reader), kesta::memory_read_callback, static_cast<int32_t>(data.size()));
  ASSERT_NE(s, nullptr);
  // Both buffers start as 0xAA, so the final comparison also covers the 400 zeroed bytes after the
  // 3600 decoded ones.
  std::vector<uint8_t> viaHost(4000, 0xAA);
  EXPECT_EQ(fns->process(s, viaHost.data(), 4000), 3600);
  EXPECT_EQ(fns->attribute(s, 16), 90);
  EXPECT_EQ(fns->close(s), 0);

  Stream direct(data);
  int32_t got = 0;
  const std::vector<uint8_t> expected = direct.process(4000, &got);
  EXPECT_EQ(viaHost, expected);
}

// The read position is a 32-bit counter that "Percent done" reads as unsigned,
// so it must wrap rather than overflow when a seek puts it near the top (signed
// overflow, caught by the sanitizer build).
TEST(DecodingStream, PositionWrapsAtTheTopOfItsRange) {
  Input in;
  in.data = frames(20);
  OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, -1);
  ASSERT_NE(s, nullptr);
  // The position starts at 2147483643, and two frames of 9 bytes take it to 2147483661, which is
  // 14 above INT32_MAX. The check therefore compares unsigned values.
  EXPECT_EQ(decoder_stream_seek(s, INT32_MAX - 4), 0);
  std::vector<uint8_t> out(720);
  EXPECT_EQ(decoder_stream_process(s, out.data(), 720), 720);
  EXPECT_EQ(static_cast<uint32_t>(decoder_stream_attribute(s, 16)), uint32_t{INT32_MAX} - 4u + 18u);
  decoder_stream_close(s);
}

}  // namespace
