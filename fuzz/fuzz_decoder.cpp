// Decoder fuzz target. Input: a 5-byte header, then 9-byte frames.
//   byte 0: warp 0.2 .. 5.0 (0.2 + b * 4.8 / 255), byte 1: the warp after half the frames;
//   bytes 2, 3: a 16-bit mask, bit (call mod 16) set = comfort noise requested before that call;
//   byte 4: where in the 9-byte ring the frame starts (bit offset mod 72), so reads wrap.
// Checks: every call succeeds, writes 0 or 180 samples, consumes exactly one
// frame when it asks for one and none while comfort noise is pending, asks for
// a new frame within a bounded number of calls, and keeps its state finite.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_checks.h"

using namespace qkd;

namespace {

float warp_of(uint8_t b) { return 0.2f + static_cast<float>(b) * (4.8f / 255.0f); }

// Places the 67 frame bits at ring bit offset start of a 9-byte ring.
void place_frame(const uint8_t *frame, int start, uint8_t ring[9]) {
  std::memset(ring, 0, 9);
  for (int i = 0; i < 72; ++i) {
    const int bit = (frame[i / 8] >> (i % 8)) & 1;
    const int at = (start + i) % 72;
    ring[at / 8] = static_cast<uint8_t>(ring[at / 8] | (bit << (at % 8)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const float warpA = warp_of(data[0]);
  const float warpB = warp_of(data[1]);
  const unsigned cnMask = data[2] | (data[3] << 8);
  const int start = data[4] % 72;
  data += 5;
  size -= 5;
  const size_t frameCount = size / 9;

  EngineHandle *h = nullptr;
  fuzz::check(engine_create_decoder(&h) == ENGINE_OK && h != nullptr, "create");
  fuzz::check(engine_set_warp(h, warpA) == ENGINE_OK, "set warp");

  int16_t pcm[180];
  uint8_t ring[9] = {};
  size_t next = 0;
  int callsSinceFrame = 0;
  for (unsigned call = 0;; ++call) {
    if (next == frameCount / 2 + 1) fuzz::check(engine_set_warp(h, warpB) == ENGINE_OK, "set warp B");
    const bool cn = ((cnMask >> (call % 16)) & 1) != 0;
    if (cn) fuzz::check(engine_request_comfort_noise(h) == ENGINE_OK, "comfort noise");
    uint8_t wants = 0;
    fuzz::check(engine_get_new_frame_flag(h, &wants) == ENGINE_OK, "new frame flag");
    // A request made on a call the warp drops carries over to the next call.
    const bool consumes = wants == 1 && h->decoder->comfortNoise.framePresent != 0;
    if (cn) fuzz::check(!consumes, "comfort noise request reads no bits");
    if (consumes) {
      if (next == frameCount) break;
      place_frame(data + 9 * next, start, ring);
      ++next;
    }
    if (wants == 1) {
      callsSinceFrame = 0;
    } else if (++callsSinceFrame > 64) {
      fuzz::fail("decoder never asks for a new frame", static_cast<int>(call));
    }
    if (call > 16 * (frameCount + 4)) break;  // comfort noise alone never asks for input

    BitstreamDescriptor d{};
    d.pcm = pcm;
    d.sampleCount = 180;
    d.buffer = ring;
    d.bufferSize = 9;
    d.readByteOffset = static_cast<uint16_t>(start / 8);
    d.readBitOffset = static_cast<uint8_t>(start % 8);
    d.writeByteOffset = 8;
    d.writeBitOffset = 7;
    fuzz::check(engine_decode_frame(h, &d) == ENGINE_OK, "decode status");
    fuzz::check(d.sampleCount == 0 || d.sampleCount == 180, "sample count");
    const int read = (d.readByteOffset * 8 + d.readBitOffset - start + 72) % 72;
    fuzz::check(read == (consumes ? 67 : 0), "bits consumed", read);
    fuzz::check_decoder(h);
  }
  fuzz::check(engine_destroy_decoder(&h) == ENGINE_OK && h == nullptr, "destroy");
  return 0;
}
