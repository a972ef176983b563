// The 67-bit frame layout, the bit writer and reader over a caller's ring of
// bytes, and the ring arithmetic of read and write positions.
#pragma once

#include <array>
#include <cstdint>

#include "engine/qkd_engine.h"
#include "quant/frame_params.h"

namespace qkd {

struct QuantizerState;

// Refers to a descriptor's buffer and its two positions; the writer advances
// the write pair, the reader the read pair, in place.
struct BitCursor {
  uint8_t *buffer;
  uint16_t size;  // bytes in the ring
  uint16_t *readByte;
  uint8_t *readBit;
  uint16_t *writeByte;
  uint8_t *writeBit;
};

// A cursor over d's buffer and positions.
BitCursor bit_cursor(BitstreamDescriptor &d);

// Writes the low n bits of value (1 <= n <= 8) at the write position. The value
// is not masked: wider values spill into the bits that follow.
void bits_write(BitCursor &cursor, uint8_t value, int n);
// Reads n bits (1 <= n <= 8) at the read position into *out.
void bits_read(BitCursor &cursor, uint8_t *out, int n);

// Frame fields in stream order, least significant bit first:
//
//   #   field         bits  first bit  (byte, bit)
//   1   pvIndex        4       0       (0, 0)
//   2   pitchIndex     8       4       (0, 4)
//   3   lsfIndex[0]    5      12       (1, 4)
//   4   lsfIndex[1]    5      17       (2, 1)
//   5   lsfIndex[2]    5      22       (2, 6)
//   6   lsfIndex[3]    5      27       (3, 3)
//   7   lsfIndex[4]    4      32       (4, 0)
//   8   lsfIndex[5]    4      36       (4, 4)
//   9   lsfIndex[6]    4      40       (5, 0)
//  10   lsfIndex[7]    3      44       (5, 4)
//  11   lsfIndex[8]    3      47       (5, 7)
//  12   lsfIndex[9]    3      50       (6, 2)
//  13   ampIndex[0]    3      53       (6, 5)
//  14   ampIndex[1]    3      56       (7, 0)
//  15   ampIndex[2]    3      59       (7, 3)
//  16   energyIndex    5      62       (7, 6)
//
// 67 bits in 9 bytes; frame bits 67..71 (the top of byte 8) are 0.
inline constexpr int kFrameFieldCount = 16;
inline constexpr std::array<int, kFrameFieldCount> kFrameFieldBits = {4, 8, 5, 5, 5, 5, 4, 4, 4, 3, 3, 3, 3, 3, 3, 5};

constexpr int frame_field_bits_total() {
  int total = 0;
  for (int w : kFrameFieldBits) total += w;
  return total;
}
static_assert(frame_field_bits_total() == 67, "the frame is 67 bits");

// Writes / reads one frame at the given position of a ring of size bytes; the
// position advances by 67 bits. Each index is cut to its field width, so an
// out-of-range index cannot corrupt its neighbours.
void frame_pack(const FrameIndices &indices, uint8_t *buffer, uint16_t &writeByte, uint8_t &writeBit, uint16_t size);
void frame_unpack(FrameIndices &indices, const uint8_t *buffer, uint16_t &readByte, uint8_t &readBit, uint16_t size);

// The same on the live FrameIndices of a QuantizerState.
void frame_pack(const QuantizerState *q, uint8_t *buffer, uint16_t &writeByte, uint8_t &writeBit, uint16_t size);
void frame_unpack(QuantizerState *q, const uint8_t *buffer, uint16_t &readByte, uint8_t &readBit, uint16_t size);

// Whole frames of bitsPerFrame bits between d's read and write positions.
uint16_t frames_between(const BitstreamDescriptor &d, int bitsPerFrame);

// The position frames frames of bitsPerFrame bits after (byte, bit) in a ring
// of size bytes.
void position_advance(uint16_t byte, uint8_t bit, uint16_t size, int bitsPerFrame, uint16_t frames, uint16_t *outByte,
                      uint8_t *outBit);

}  // namespace qkd
