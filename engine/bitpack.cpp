/*
 * Moves frames of small integers in and out of a ring of bytes, least significant bit first.
 * Packing turns a FrameIndices into an array in stream order, cuts each entry to its width and
 * writes them one after another; unpacking runs the same chain backwards, and the QuantizerState
 * overloads wrap both. The caller holds each position as a byte and a bit, advanced in place, so
 * the next call continues where the last one stopped.
 */
#include "engine/bitpack.h"

#include "quant/quantizer_state.h"

namespace qkd {

namespace {

inline void ring_next(uint16_t &byte, uint16_t size) {
  ++byte;
  if (byte >= size) byte = 0;
}

void write_bits(uint8_t *buffer, uint16_t size, uint16_t &b, uint8_t &k, uint8_t v, int n) {
  // A byte is replaced on its first touch, so packing from bit 0 never
  // depends on what the buffer held before.
  if (k == 0) {
    buffer[b] = v;
  } else {
    buffer[b] = static_cast<uint8_t>(buffer[b] | ((v << k) & 0xFF));
  }
  const int start = k;
  int end = start + n;
  // With start at most 7 and n at most 8, a value touches at most two bytes. An 8-bit value at bit
  // 4 gives end = 12: its low four bits fill this byte, v >> 4 starts the next one, and the
  // position becomes bit 4.
  if (end > 8) {
    ring_next(b, size);
    buffer[b] = static_cast<uint8_t>(v >> (8 - start));
    end -= 8;
  } else if (end == 8) {
    // Stepping on at once keeps the bit offset below 8, and the zero makes the next write replace
    // its byte.
    end = 0;
    ring_next(b, size);
  }
  k = static_cast<uint8_t>(end);
}

uint8_t read_bits(const uint8_t *buffer, uint16_t size, uint16_t &b, uint8_t &k, int n) {
  const unsigned mask = (1u << n) - 1u;
  const int end = k + n;
  unsigned v;
  // A 5-bit read at bit 6 takes two bits from this byte, cuts the next one with 31 >> 2 = 7 to its
  // low three bits, and puts those above the first two.
  if (end > 8) {
    v = static_cast<unsigned>(buffer[b]) >> k;
    ring_next(b, size);
    v |= (buffer[b] & (mask >> (8 - k))) << (8 - k);
    k = static_cast<uint8_t>(end - 8);
  } else {
    v = (static_cast<unsigned>(buffer[b]) >> k) & mask;
    if (end == 8) {
      k = 0;
      ring_next(b, size);
    } else {
      k = static_cast<uint8_t>(end);
    }
  }
  return static_cast<uint8_t>(v);
}

}  // namespace

// The cursor points into d, so d must outlive it.
BitCursor bit_cursor(BitstreamDescriptor &d) {
  return BitCursor{d.buffer, d.bufferSize, &d.readByteOffset, &d.readBitOffset, &d.writeByteOffset, &d.writeBitOffset};
}

void bits_write(BitCursor &cursor, uint8_t value, int n) {
  write_bits(cursor.buffer, cursor.size, *cursor.writeByte, *cursor.writeBit, value, n);
}

void bits_read(BitCursor &cursor, uint8_t *out, int n) {
  *out = read_bits(cursor.buffer, cursor.size, *cursor.readByte, *cursor.readBit, n);
}

namespace {

// The sixteen indices in stream order.
using FrameFields = std::array<uint16_t, kFrameFieldCount>;

// The order must match kFrameFieldBits and indices_of, since the stream carries no field labels.
FrameFields fields_of(const FrameIndices &x) {
  return {x.pvIndex,     x.pitchIndex,  x.lsfIndex[0], x.lsfIndex[1], x.lsfIndex[2], x.lsfIndex[3],
          x.lsfIndex[4], x.lsfIndex[5], x.lsfIndex[6], x.lsfIndex[7], x.lsfIndex[8], x.lsfIndex[9],
          x.ampIndex[0], x.ampIndex[1], x.ampIndex[2], x.energyIndex};
}

FrameIndices indices_of(const FrameFields &f) {
  FrameIndices x{};
  x.pvIndex = f[0];
  x.pitchIndex = f[1];
  for (int i = 0; i < 10; ++i) x.lsfIndex[i] = f[2 + i];
  for (int i = 0; i < 3; ++i) x.ampIndex[i] = f[12 + i];
  x.energyIndex = f[15];
  return x;
}

void pack_fields(const FrameFields &fields, uint8_t *buffer, uint16_t &writeByte, uint8_t &writeBit, uint16_t size) {
  for (int i = 0; i < kFrameFieldCount; ++i) {
    const int n = kFrameFieldBits[i];
    // write_bits does not mask, so the cut is made here: a pvIndex of 17 goes out as 17 & 15 = 1.
    write_bits(buffer, size, writeByte, writeBit, static_cast<uint8_t>(fields[i] & ((1u << n) - 1u)), n);
  }
}

FrameFields unpack_fields(const uint8_t *buffer, uint16_t &readByte, uint8_t &readBit, uint16_t size) {
  FrameFields fields{};
  for (int i = 0; i < kFrameFieldCount; ++i) {
    fields[i] = read_bits(buffer, size, readByte, readBit, kFrameFieldBits[i]);
  }
  return fields;
}

}  // namespace

void frame_pack(const FrameIndices &indices, uint8_t *buffer, uint16_t &writeByte, uint8_t &writeBit, uint16_t size) {
  pack_fields(fields_of(indices), buffer, writeByte, writeBit, size);
}

void frame_unpack(FrameIndices &indices, const uint8_t *buffer, uint16_t &readByte, uint8_t &readBit, uint16_t size) {
  indices = indices_of(unpack_fields(buffer, readByte, readBit, size));
}

void frame_pack(const QuantizerState *q, uint8_t *buffer, uint16_t &writeByte, uint8_t &writeBit, uint16_t size) {
  FrameIndices x{};
  x.pvIndex = q->pvIndex;
  x.pitchIndex = q->pitchIndex;
  for (int i = 0; i < 10; ++i) x.lsfIndex[i] = q->lsfIndex[i];
  for (int i = 0; i < 3; ++i) x.ampIndex[i] = q->ampIndex[i];
  x.energyIndex = q->energyIndex;
  frame_pack(x, buffer, writeByte, writeBit, size);
}

void frame_unpack(QuantizerState *q, const uint8_t *buffer, uint16_t &readByte, uint8_t &readBit, uint16_t size) {
  FrameIndices x{};
  frame_unpack(x, buffer, readByte, readBit, size);
  q->pvIndex = x.pvIndex;
  q->pitchIndex = x.pitchIndex;
  for (int i = 0; i < 10; ++i) q->lsfIndex[i] = x.lsfIndex[i];
  for (int i = 0; i < 3; ++i) q->ampIndex[i] = x.ampIndex[i];
  q->energyIndex = x.energyIndex;
}

uint16_t frames_between(const BitstreamDescriptor &d, int bitsPerFrame) {
  if (bitsPerFrame <= 0) return 0;
  // Measured on absolute bit positions: a write position a few bits behind the
  // read position inside the same byte is a wrapped ring, not a negative count.
  const uint32_t r = 8u * d.readByteOffset + d.readBitOffset;
  const uint32_t w = 8u * d.writeByteOffset + d.writeBitOffset;
  // Equal positions count as zero bits, so a ring filled to its last bit reads as empty. With 9
  // bytes, read bit 3 and write bit 1 give 1 + 72 - 3 = 70 bits, one whole frame of 67.
  const uint32_t bits = w >= r ? w - r : w + 8u * d.bufferSize - r;
  return static_cast<uint16_t>(bits / static_cast<uint32_t>(bitsPerFrame));
}

void position_advance(uint16_t byte, uint8_t bit, uint16_t size, int bitsPerFrame, uint16_t frames, uint16_t *outByte,
                      uint8_t *outBit) {
  const uint32_t t = static_cast<uint32_t>(frames) * static_cast<uint32_t>(bitsPerFrame);
  uint32_t b = byte + t / 8;
  uint32_t k = bit + t % 8;
  // One 67-bit frame on from (0, 6) gives byte 8 and bit 9, which carries to (9, 1) and, in a
  // 9-byte ring, wraps to (0, 1).
  if (k >= 8) {
    k -= 8;
    b += 1;
  }
  // Callers never go round the ring more than once; the remainder keeps any
  // other request inside the buffer all the same.
  if (size != 0 && b >= size) b %= size;
  *outByte = static_cast<uint16_t>(b);
  *outBit = static_cast<uint8_t>(k);
}

}  // namespace qkd
