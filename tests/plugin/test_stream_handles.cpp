// A host that breaks the contract: handles the plug-in never gave out, closed
// ones, the other provider's, and engine refusals. Each is refused with the
// provider's error text and no byte of memory it does not own is touched
// (the sanitizer build would report it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/codec_stream.h"
#include "plugin/streams.h"

using namespace qkd;

extern "C" const char *KESTA_CALL ORV_decoder_error(void);
extern "C" const char *KESTA_CALL ORV_encoder_error(void);

namespace {

struct Input {
  std::vector<uint8_t> data;
  std::size_t position = 0;
};

int32_t KESTA_CALL read_input(ZulWord user, void *dest, int32_t bytes, int32_t) {
  auto *in = reinterpret_cast<Input *>(user);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), in->data.size() - in->position);
  std::memcpy(dest, in->data.data() + in->position, n);
  in->position += n;
  return static_cast<int32_t>(n);
}

OrvStream *open_decoder(Input *in) { return decoder_stream_open(reinterpret_cast<ZulWord>(in), read_input, 90); }
OrvStream *open_encoder(Input *in) { return encoder_stream_open(reinterpret_cast<ZulWord>(in), read_input, 3600); }

// Every entry point of one provider on a handle it must refuse.
void expect_decoder_refuses(OrvStream *handle) {
  std::vector<uint8_t> out(720, 0xAA);
  int32_t value = 1;
  EXPECT_EQ(decoder_stream_process(handle, out.data(), 720), 0);
  EXPECT_STREQ(ORV_decoder_error(), "Invalid stream handle");
  EXPECT_EQ(out, std::vector<uint8_t>(720, 0xAA));
  EXPECT_EQ(decoder_stream_attribute(handle, 16), -1);
  EXPECT_EQ(decoder_stream_set_preference(handle, 24, &value), -1);
  EXPECT_EQ(decoder_stream_seek(handle, 0), -1);
  EXPECT_EQ(decoder_stream_close(handle), -1);
}

void expect_encoder_refuses(OrvStream *handle) {
  std::vector<uint8_t> out(90, 0xAA);
  int32_t value = 1;
  EXPECT_EQ(encoder_stream_process(handle, out.data(), 90), 0);
  EXPECT_STREQ(ORV_encoder_error(), "Invalid stream handle");
  EXPECT_EQ(out, std::vector<uint8_t>(90, 0xAA));
  EXPECT_EQ(encoder_stream_attribute(handle, 16), -1);
  EXPECT_EQ(encoder_stream_set_preference(handle, 20, &value), -1);
  EXPECT_EQ(encoder_stream_close(handle), -1);
}

TEST(StreamHandles, ForeignClosedAndOtherProvidersHandlesAreRefused) {
  Input decoderInput{std::vector<uint8_t>(90, 0)};
  Input encoderInput{std::vector<uint8_t>(3600, 0)};
  OrvStream *decoder = open_decoder(&decoderInput);
  OrvStream *encoder = open_encoder(&encoderInput);
  ASSERT_NE(decoder, nullptr);
  ASSERT_NE(encoder, nullptr);

  // The other provider's stream: its buffers are not the sizes this side uses.
  expect_decoder_refuses(encoder);
  expect_encoder_refuses(decoder);
  // Made up, and null.
  alignas(16) static uint8_t fake[4096];
  std::memset(fake, 0x41, sizeof fake);
  expect_decoder_refuses(reinterpret_cast<OrvStream *>(fake));
  expect_encoder_refuses(reinterpret_cast<OrvStream *>(fake));
  expect_decoder_refuses(nullptr);
  expect_encoder_refuses(nullptr);

  // Both still work after all that.
  std::vector<uint8_t> pcm(720);
  EXPECT_EQ(decoder_stream_process(decoder, pcm.data(), 720), 720);
  std::vector<uint8_t> bytes(18);
  EXPECT_EQ(encoder_stream_process(encoder, bytes.data(), 18), 18);

  // Closed: freed memory is never read through the handle.
  EXPECT_EQ(decoder_stream_close(decoder), 0);
  EXPECT_EQ(encoder_stream_close(encoder), 0);
  expect_decoder_refuses(decoder);
  expect_encoder_refuses(encoder);
}

EngineStatus refuse_frame(EngineHandle *, BitstreamDescriptor *d) {
  d->sampleCount = 180;  // what a careless engine might leave behind
  return ENGINE_NULL_BUFFER;
}

EngineStatus refuse_flag(EngineHandle *, uint8_t *) { return ENGINE_BAD_HANDLE; }

TEST(StreamHandles, AnEngineRefusalEndsTheCallWithItsStatusText) {
  Input in{std::vector<uint8_t>(90, 0)};
  OrvStream *s = open_decoder(&in);
  ASSERT_NE(s, nullptr);
  codec_stream(s)->decodeFrame = refuse_frame;
  std::vector<uint8_t> out(720, 0xAA);
  EXPECT_EQ(decoder_stream_process(s, out.data(), 720), 0);
  EXPECT_STREQ(ORV_decoder_error(), engine_status_text(ENGINE_NULL_BUFFER));
  EXPECT_EQ(out, std::vector<uint8_t>(720, 0));  // zero-filled, as at the end of input
  codec_stream(s)->decodeFrame = engine_decode_frame;
  codec_stream(s)->getNewFrameFlag = refuse_flag;
  EXPECT_EQ(decoder_stream_process(s, out.data(), 720), 0);
  EXPECT_STREQ(ORV_decoder_error(), engine_status_text(ENGINE_BAD_HANDLE));
  EXPECT_EQ(decoder_stream_close(s), 0);

  Input pcm{std::vector<uint8_t>(3600, 0)};
  OrvStream *e = open_encoder(&pcm);
  ASSERT_NE(e, nullptr);
  codec_stream(e)->encodeFrame = refuse_frame;
  std::vector<uint8_t> frames(90, 0xAA);
  EXPECT_EQ(encoder_stream_process(e, frames.data(), 90), 0);
  EXPECT_STREQ(ORV_encoder_error(), engine_status_text(ENGINE_NULL_BUFFER));
  EXPECT_EQ(encoder_stream_attribute(e, 19), 0);  // no bits were encoded
  EXPECT_EQ(encoder_stream_close(e), 0);
}

}  // namespace
