#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "engine/bitpack.h"

using namespace qkd;

namespace {

using Bytes = std::array<uint8_t, 9>;

FrameIndices example_indices() { return FrameIndices{5, 167, {17, 3, 30, 9, 12, 1, 8, 6, 2, 7}, {4, 1, 5}, 19}; }

FrameIndices max_indices() { return FrameIndices{15, 255, {31, 31, 31, 31, 15, 15, 15, 7, 7, 7}, {7, 7, 7}, 31}; }

void expect_same(const FrameIndices &a, const FrameIndices &b) {
  EXPECT_EQ(a.pvIndex, b.pvIndex);
  EXPECT_EQ(a.pitchIndex, b.pitchIndex);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.lsfIndex[i], b.lsfIndex[i]) << "lsf " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.ampIndex[i], b.ampIndex[i]) << "amp " << i;
  EXPECT_EQ(a.energyIndex, b.energyIndex);
}

struct PackCase {
  const char *name;
  FrameIndices indices;
  Bytes bytes;
};

TEST(FramePack, KnownFramesBothWays) {
  const PackCase cases[] = {
      {"all zero", FrameIndices{}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"example", example_indices(), {0x75, 0x1A, 0x87, 0x4F, 0x1C, 0x68, 0x9D, 0xE9, 0x04}},
      {"all maximum", max_indices(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
  };
  for (const PackCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Stale contents must not show through when packing starts at bit 0.
    Bytes buffer;
    buffer.fill(0xA5);
    uint16_t byte = 0;
    uint8_t bit = 0;
    frame_pack(c.indices, buffer.data(), byte, bit, 9);
    EXPECT_EQ(buffer, c.bytes);
    EXPECT_EQ(byte, 8);
    EXPECT_EQ(bit, 3);

    FrameIndices back{};
    byte = 0;
    bit = 0;
    frame_unpack(back, c.bytes.data(), byte, bit, 9);
    expect_same(back, c.indices);
    EXPECT_EQ(byte, 8);
    EXPECT_EQ(bit, 3);
  }
}

TEST(FramePack, WrapsAroundTheRing) {
  // Packing at (8, 3) of a 9-byte ring: bits 0..2 of byte 8 are someone else's,
  // the frame's first 5 bits land above them and the rest continues at byte 0.
  const Bytes linear = {0x75, 0x1A, 0x87, 0x4F, 0x1C, 0x68, 0x9D, 0xE9, 0x04};
  Bytes ring;
  ring.fill(0);
  ring[8] = 0x05;
  uint16_t byte = 8;
  uint8_t bit = 3;
  frame_pack(example_indices(), ring.data(), byte, bit, 9);
  EXPECT_EQ(byte, 7);
  EXPECT_EQ(bit, 6);
  EXPECT_EQ(ring[8], 0x05 | ((0x75 & 0x1F) << 3));
  for (int i = 0; i < 67; ++i) {
    const int pos = (8 * 8 + 3 + i) % 72;
    EXPECT_EQ((ring[pos / 8] >> (pos % 8)) & 1, (linear[i / 8] >> (i % 8)) & 1) << "frame bit " << i;
  }

  FrameIndices back{};
  byte = 8;
  bit = 3;
  frame_unpack(back, ring.data(), byte, bit, 9);
  expect_same(back, example_indices());
  EXPECT_EQ(byte, 7);
  EXPECT_EQ(bit, 6);
}

TEST(FramePack, OversizedIndexStaysInItsField) {
  FrameIndices wide = example_indices();
  wide.pvIndex = 16 + 5;     // one bit above the 4-bit field
  wide.lsfIndex[9] = 8 + 7;  // and above a 3-bit field
  Bytes a{}, b{};
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_pack(wide, a.data(), byte, bit, 9);
  byte = 0;
  bit = 0;
  frame_pack(example_indices(), b.data(), byte, bit, 9);
  EXPECT_EQ(a, b);
}

TEST(BitCursor, ReadsAndWritesThroughTheDescriptor) {
  std::array<uint8_t, 2> bytes{0xFF, 0xFF};
  int16_t pcm[1] = {0};
  BitstreamDescriptor d{pcm, 0, bytes.data(), 2, 0, 0, 1, 6};
  BitCursor cursor = bit_cursor(d);
  bits_write(cursor, 0x2D, 6);  // 101101 at (1, 6): two bits in byte 1, four in byte 0
  EXPECT_EQ(d.writeByteOffset, 0);
  EXPECT_EQ(d.writeBitOffset, 4);
  EXPECT_EQ(bytes[1], 0xFF);  // an OR into a byte already in use
  EXPECT_EQ(bytes[0], 0x0B);  // replaced on first touch

  uint8_t v = 0;
  d.readByteOffset = 1;
  d.readBitOffset = 6;
  bytes[1] = 0x40;  // bits 6, 7 = 1, 0
  bits_read(cursor, &v, 6);
  EXPECT_EQ(v, 0x2D);
  EXPECT_EQ(d.readByteOffset, 0);
  EXPECT_EQ(d.readBitOffset, 4);
}

struct BetweenCase {
  uint16_t rb;
  uint8_t rk;
  uint16_t wb;
  uint8_t wk;
  uint16_t frames;
};

TEST(FramesBetween, CountsWholeFramesAcrossTheWrap) {
  const BetweenCase cases[] = {
      {0, 0, 8, 7, 1},                   // 71 bits
      {8, 3, 0, 0, 0},                   // 5 bits, wrapped
      {0, 0, 0, 0, 0},                   // empty
      {4, 2, 4, 2, 0}, {0, 5, 0, 3, 1},  // write 2 bits behind read in one byte: 70 bits round the ring
  };
  int16_t pcm[1] = {0};
  uint8_t buffer[9] = {};
  for (const BetweenCase &c : cases) {
    BitstreamDescriptor d{pcm, 0, buffer, 9, c.rb, c.rk, c.wb, c.wk};
    EXPECT_EQ(frames_between(d, 67), c.frames)
        << "read (" << c.rb << "," << int(c.rk) << ") write (" << c.wb << "," << int(c.wk) << ")";
  }
}

TEST(PositionAdvance, MovesByWholeFramesWithWrap) {
  struct Case {
    uint16_t byte;
    uint8_t bit;
    uint16_t size;
    uint16_t frames;
    uint16_t wantByte;
    uint8_t wantBit;
  };
  const Case cases[] = {
      {8, 3, 9, 1, 7, 6},  // 8 bytes and 3 bits, wrapping once
      {0, 0, 9, 1, 8, 3},
      {0, 0, 9, 0, 0, 0},
      {5, 6, 27, 3, 3, 7},  // 201 bits = 25 bytes 1 bit, round a 27-byte ring
  };
  for (const Case &c : cases) {
    uint16_t byte = 0xFFFF;
    uint8_t bit = 0xFF;
    position_advance(c.byte, c.bit, c.size, 67, c.frames, &byte, &bit);
    EXPECT_EQ(byte, c.wantByte) << c.byte << "," << int(c.bit) << " + " << c.frames;
    EXPECT_EQ(bit, c.wantBit) << c.byte << "," << int(c.bit) << " + " << c.frames;
  }
}

}  // namespace
