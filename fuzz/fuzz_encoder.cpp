// Encoder fuzz target. Input: little-endian 16-bit PCM, cut into 180-sample
// frames (a short tail is padded by repeating the input from its start, so
// that short inputs still reach the encoder). Every frame is encoded, then
// decoded by a decoder at warp 1.
// Built a second time with QKD_FUZZ_PERCEPTUAL for the perceptual mode.
// Checks: every call succeeds; the packed indices fit their fields and the
// five high bits of byte 9 are clear; encoder and decoder state stay finite.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analysis/encoder_state.h"
#include "fuzz/fuzz_checks.h"

using namespace qkd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t samples = size / 2;
  const size_t frames = (samples + 179) / 180;

  EngineHandle *enc = nullptr;
  EngineHandle *dec = nullptr;
#ifdef QKD_FUZZ_PERCEPTUAL
  fuzz::check(engine_create_encoder_mode(&enc, ENCODER_MODE_PERCEPTUAL) == ENGINE_OK && enc != nullptr,
              "create encoder");
#else
  fuzz::check(engine_create_encoder(&enc) == ENGINE_OK && enc != nullptr, "create encoder");
#endif
  fuzz::check(engine_create_decoder(&dec) == ENGINE_OK && dec != nullptr, "create decoder");

  int16_t in[180];
  int16_t out[180];
  uint8_t frame[9];
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < 180; ++i) {
      const size_t k = (f * 180 + i) % samples;
      in[i] = static_cast<int16_t>(data[2 * k] | (data[2 * k + 1] << 8));
    }
    std::memset(frame, 0xA5, sizeof frame);  // packing from bit 0 replaces every byte
    BitstreamDescriptor e{};
    e.pcm = in;
    e.buffer = frame;
    e.bufferSize = 9;
    fuzz::check(engine_encode_frame(enc, &e) == ENGINE_OK, "encode status");
    fuzz::check(e.writeByteOffset == 8 && e.writeBitOffset == 3, "encode end position");
    fuzz::check((frame[8] & 0xF8) == 0, "high bits of byte 9");
    fuzz::check_indices(enc->quantizer);
    fuzz::check_params(enc->encoder->params);

    BitstreamDescriptor d{};
    d.pcm = out;
    d.buffer = frame;
    d.bufferSize = 9;
    d.writeByteOffset = 8;
    d.writeBitOffset = 7;
    fuzz::check(engine_decode_frame(dec, &d) == ENGINE_OK, "decode status");
    fuzz::check(d.sampleCount == 180, "sample count at warp 1");
    fuzz::check_decoder(dec);
  }
  fuzz::check(engine_destroy_encoder(&enc) == ENGINE_OK, "destroy encoder");
  fuzz::check(engine_destroy_decoder(&dec) == ENGINE_OK, "destroy decoder");
  return 0;
}
