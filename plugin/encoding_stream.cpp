// The encoder provider's stream: pulls 360 bytes of PCM at a time through the
// host's read callback, encodes each block into one 9-byte frame and hands the
// frame bytes out exactly as many as the host asks for.
#include <cstring>

#include "plugin/codec_stream.h"
#include "plugin/provider.h"
#include "plugin/streams.h"

namespace qkd {

namespace {

constexpr int32_t kInputBitRate = 128000;  // 8000 Hz x 16 bits, mono

OrvStream *open_failed(CodecStream *s) {
  provider_set_error(ProviderKind::Encoder, "Out of memory");
  if (s != nullptr) codec_stream_release(s);
  return nullptr;
}

CodecStream *encoder(OrvStream *stream) { return codec_stream_live(stream, StreamKind::Encoder); }

// Encodes the input buffer into the (cleared) output buffer; returns the bits
// written, or -1 (the error text set) when the engine refuses.
int32_t encode_block(CodecStream *s) {
  BitstreamDescriptor &d = s->descriptor;
  d.pcm = reinterpret_cast<int16_t *>(s->inputBuffer);
  d.buffer = s->outputBuffer + s->outputFill;
  d.readByteOffset = 0;
  d.readBitOffset = 0;
  d.writeByteOffset = 0;
  d.writeBitOffset = 0;
  s->pendingPosition = -1;
  std::memset(d.buffer, 0, static_cast<std::size_t>(s->bytesPerFrame));
  if (EngineStatus e = s->encodeFrame(s->engine, &d); e != ENGINE_OK) {
    provider_set_error(ProviderKind::Encoder, engine_status_text(e));
    return -1;
  }
  return static_cast<int32_t>(d.writeByteOffset) * 8 + d.writeBitOffset;
}

}  // namespace

extern "C" {

OrvStream *KESTA_CALL encoder_stream_open(ZulWord user, OrvReadCallback read, int32_t input_size) {
  CodecStream *s = codec_stream_allocate(user, read, input_size);
  if (s == nullptr) return open_failed(nullptr);

  s->outputBuffer = static_cast<uint8_t *>(QEM_mem_alloc_lock(static_cast<uint32_t>(s->bytesPerFrame)));
  if (s->outputBuffer == nullptr) return open_failed(s);
  s->inputBuffer = static_cast<uint8_t *>(QEM_mem_alloc_lock(static_cast<uint32_t>(s->pcmBytesPerFrame)));
  if (s->inputBuffer == nullptr) return open_failed(s);

  std::memset(&s->descriptor, 0, sizeof s->descriptor);
  s->descriptor.bufferSize = static_cast<uint16_t>(s->bytesPerFrame);
  s->descriptor.sampleCount = static_cast<uint16_t>(s->samplesPerFrame);
  // Without an encoder every frame call would fail; report it now instead.
  if (s->createEncoder(&s->engine) != ENGINE_OK) return open_failed(s);
  s->bitsEncodedLastFrame = 0;
  codec_stream_add_live(s, StreamKind::Encoder);
  return orv_stream(s);
}

int32_t KESTA_CALL encoder_stream_process(OrvStream *stream, void *dest, int32_t bytes) {
  CodecStream *s = encoder(stream);
  if (s == nullptr) return 0;
  s->bitsEncodedLastFrame = 0;
  if (bytes <= 0 || dest == nullptr) return 0;
  auto *out = static_cast<uint8_t *>(dest);
  int32_t written = 0;
  int32_t remaining = bytes;

  for (;;) {
    codec_stream_hand_out(s, out, written, remaining);
    if (remaining == 0) return bytes;

    s->outputFill = 0;
    s->outputTaken = 0;
    int32_t n = s->readCallback != nullptr ? s->readCallback(s->userValue, s->inputBuffer, s->pcmBytesPerFrame, -1) : 0;
    // A callback that claims more than it was given room for, or an error, is cut to size.
    if (n < 0) n = 0;
    if (n > s->pcmBytesPerFrame) n = s->pcmBytesPerFrame;
    codec_stream_add_position(s, n);
    bool last = false;
    if (n < s->pcmBytesPerFrame) {
      std::memset(s->inputBuffer + n, 0, static_cast<std::size_t>(s->pcmBytesPerFrame - n));
      last = true;
      if (n == 0) break;
    }

    const int32_t bits = encode_block(s);
    if (bits < 0) {
      s->outputFill = 0;
      break;
    }
    s->bitsEncodedLastFrame += bits;
    s->outputFill += s->bytesPerFrame;
    // The frame of a short final block waits for the next call.
    if (last) break;
  }

  std::memset(out + written, 0, static_cast<std::size_t>(remaining));
  return bytes - remaining;
}

int32_t KESTA_CALL encoder_stream_attribute(OrvStream *stream, int32_t token) {
  const CodecStream *s = encoder(stream);
  if (s == nullptr) return -1;
  switch (token) {
    case kTokenInputBitRate: return kInputBitRate;
    case kTokenInputSampleRate: return s->sampleRate;
    case kTokenInputSampleWidth: return kStreamSampleWidth;
    case kTokenInputChannels: return s->channels;
    // The encoded stream's own rate; a sample-width formula here would give 0.
    case kTokenOutputBitRate: return s->bitRate;
    case kTokenOutputSampleRate: return s->sampleRate;
    case kTokenOutputSampleWidth: return kStreamSampleWidth;
    case kTokenOutputChannels: return s->channels;
    case kTokenPosition: return s->position;
    case kTokenPercentDone: return codec_stream_percent_done(s);
    case kTokenMinimumInputBlock: return s->pcmBytesPerFrame;
    case kTokenBitsEncodedLastFrame: return s->bitsEncodedLastFrame;
    case kTokenRequestedSampleRate: return s->requestedSampleRate;
    case kTokenRequestedBitWidth: return s->requestedBitWidth;
    case kTokenRequestedChannels: return s->requestedChannels;
    default: return -1;
  }
}

int32_t KESTA_CALL encoder_stream_set_preference(OrvStream *stream, int32_t token, const void *value) {
  CodecStream *s = encoder(stream);
  if (s == nullptr || value == nullptr) return -1;
  int32_t next;
  std::memcpy(&next, value, sizeof next);
  int32_t previous = -1;
  return codec_stream_set_requested(s, token, next, &previous) ? previous : -1;
}

int32_t KESTA_CALL encoder_stream_close(OrvStream *stream) {
  CodecStream *s = encoder(stream);
  if (s == nullptr) return -1;
  codec_stream_remove_live(s);
  if (s->engine != nullptr) s->destroyEncoder(&s->engine);
  codec_stream_release(s);
  return 0;
}

}  // extern "C"

}  // namespace qkd
