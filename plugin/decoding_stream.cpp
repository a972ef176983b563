// The decoder provider's stream: pulls 9-byte frames through the host's read
// callback, decodes them with its own engine decoder and hands out 16-bit PCM.
#include <algorithm>
#include <cstring>

#include "plugin/codec_stream.h"
#include "plugin/provider.h"
#include "plugin/streams.h"

namespace qkd {

namespace {

constexpr int32_t kNoPosition = -1;
constexpr int32_t kSeekKeepBuffered = -2;

OrvStream *open_failed(CodecStream *s) {
  provider_set_error(ProviderKind::Decoder, "Out of memory");
  if (s != nullptr) codec_stream_release(s);
  return nullptr;
}

CodecStream *decoder(OrvStream *stream) { return codec_stream_live(stream, StreamKind::Decoder); }

// An engine refusal ends the call: nothing of the buffer it did not fill goes out.
int32_t refused(CodecStream *s, EngineStatus status, uint8_t *out, int32_t written, int32_t remaining) {
  provider_set_error(ProviderKind::Decoder, engine_status_text(status));
  s->outputFill = 0;
  s->outputTaken = 0;
  std::memset(out + written, 0, static_cast<std::size_t>(remaining));
  return written;
}

}  // namespace

extern "C" {

OrvStream *KESTA_CALL decoder_stream_open(ZulWord user, OrvReadCallback read, int32_t input_size) {
  CodecStream *s = codec_stream_allocate(user, read, input_size);
  if (s == nullptr) return open_failed(nullptr);

  s->outputBuffer = static_cast<uint8_t *>(QEM_mem_alloc_lock(static_cast<uint32_t>(s->pcmBytesPerFrame)));
  if (s->outputBuffer == nullptr) return open_failed(s);
  s->inputBuffer = static_cast<uint8_t *>(QEM_mem_alloc_lock(static_cast<uint32_t>(s->bytesPerFrame)));
  if (s->inputBuffer == nullptr) return open_failed(s);

  std::memset(&s->descriptor, 0, sizeof s->descriptor);
  // A stream without a decoder could never decode: refuse it here.
  if (s->createDecoder(&s->engine) != ENGINE_OK || s->engine == nullptr) return open_failed(s);

  BitstreamDescriptor &d = s->descriptor;
  d.bufferSize = static_cast<uint16_t>(s->bytesPerFrame);
  d.pcm = reinterpret_cast<int16_t *>(s->outputBuffer);
  d.sampleCount = static_cast<uint16_t>(s->samplesPerFrame);
  d.readByteOffset = 0;
  d.readBitOffset = 0;
  d.writeByteOffset = 0;
  d.writeBitOffset = 0;
  d.buffer = s->inputBuffer;
  codec_stream_add_live(s, StreamKind::Decoder);
  return orv_stream(s);
}

int32_t KESTA_CALL decoder_stream_process(OrvStream *stream, void *dest, int32_t bytes) {
  CodecStream *s = decoder(stream);
  if (bytes <= 0 || s == nullptr || dest == nullptr) return 0;
  auto *out = static_cast<uint8_t *>(dest);
  int32_t written = 0;
  int32_t remaining = bytes;

  // Call by call rather than a frame at a time (engine_run_frame): the host's read
  // callback runs only when the decoder asks for a frame, comfort noise and the warp
  // come per call from the host's preferences, and the output goes out a call at a time.
  for (;;) {
    codec_stream_hand_out(s, out, written, remaining);
    if (remaining == 0) return bytes;

    s->outputFill = 0;
    s->outputTaken = 0;
    if (s->pendingPosition != kNoPosition) s->position = s->pendingPosition;
    s->bitRate = kStreamBitRate;
    s->sampleRate = kStreamSampleRate;
    s->channels = kStreamChannels;

    BitstreamDescriptor &d = s->descriptor;
    d.pcm = reinterpret_cast<int16_t *>(s->outputBuffer);
    d.buffer = s->inputBuffer;
    d.readByteOffset = 0;
    d.readBitOffset = 0;
    d.writeByteOffset = static_cast<uint16_t>(s->bytesPerFrame - 1);
    d.writeBitOffset = 7;
    s->pendingPosition = kNoPosition;

    if (s->comfortNoiseFrames > 0) {
      if (EngineStatus e = s->requestComfortNoise(s->engine); e != ENGINE_OK) {
        return refused(s, e, out, written, remaining);
      }
      --s->comfortNoiseFrames;
    } else {
      uint8_t newFrame = 0;
      if (EngineStatus e = s->getNewFrameFlag(s->engine, &newFrame); e != ENGINE_OK) {
        return refused(s, e, out, written, remaining);
      }
      if (newFrame == 1) {
        int32_t n =
            s->readCallback != nullptr ? s->readCallback(s->userValue, s->inputBuffer, s->bytesPerFrame, -1) : 0;
        // A callback claiming more than it was asked for is held to the frame size.
        n = std::min(n, s->bytesPerFrame);
        codec_stream_add_position(s, n);
        if (n < s->bytesPerFrame) {
          // End of input: a trailing piece shorter than a frame is not decoded.
          std::memset(out + written, 0, static_cast<std::size_t>(remaining));
          return bytes - remaining;
        }
      }
    }

    // An out-of-range warp is refused by the engine, which keeps the previous one.
    if (EngineStatus e = s->setWarp(s->engine, s->warpFactor); e != ENGINE_OK && e != ENGINE_BAD_WARP) {
      return refused(s, e, out, written, remaining);
    }
    if (EngineStatus e = s->decodeFrame(s->engine, &d); e != ENGINE_OK) return refused(s, e, out, written, remaining);
    // Never more than the buffer holds, whatever the descriptor says.
    s->outputFill = std::min<int32_t>(d.sampleCount * 2, s->pcmBytesPerFrame);
  }
}

int32_t KESTA_CALL decoder_stream_attribute(OrvStream *stream, int32_t token) {
  const CodecStream *s = decoder(stream);
  if (s == nullptr) return -1;
  switch (token) {
    case kTokenInputBitRate:
    case kTokenOutputBitRate: return s->bitRate;
    case kTokenInputSampleRate:
    case kTokenOutputSampleRate: return s->sampleRate;
    case kTokenInputSampleWidth: {
      const int32_t ratio = s->bitRate != 0 ? s->sampleRate * 16 / s->bitRate : 0;
      return 16 / std::max<int32_t>(1, ratio);
    }
    case kTokenInputChannels:
    case kTokenOutputChannels: return s->channels;
    case kTokenOutputSampleWidth: return kStreamSampleWidth;
    case kTokenPosition: return s->position;
    case kTokenPercentDone: return codec_stream_percent_done(s);
    case kTokenMinimumInputBlock: return s->bytesPerFrame;
    case kTokenRequestedSampleRate: return s->requestedSampleRate;
    case kTokenRequestedBitWidth: return s->requestedBitWidth;
    case kTokenRequestedChannels: return s->requestedChannels;
    case kTokenWarpFactor: return float_bits(s->warpFactor);
    case kTokenComfortNoiseFrames: return s->comfortNoiseFrames;
    default: return -1;
  }
}

int32_t KESTA_CALL decoder_stream_set_preference(OrvStream *stream, int32_t token, const void *value) {
  CodecStream *s = decoder(stream);
  if (s == nullptr || value == nullptr) return -1;
  int32_t next;
  std::memcpy(&next, value, sizeof next);
  int32_t previous = -1;
  if (codec_stream_set_requested(s, token, next, &previous)) return previous;
  switch (token) {
    case kTokenComfortNoiseFrames:
      previous = s->comfortNoiseFrames;
      s->comfortNoiseFrames = next;
      return previous;
    case kTokenWarpFactor:
      // Stored as given; the engine validates it at every frame.
      previous = float_bits(s->warpFactor);
      std::memcpy(&s->warpFactor, &next, sizeof next);
      return previous;
    default: return -1;
  }
}

int32_t KESTA_CALL decoder_stream_seek(OrvStream *stream, int32_t position) {
  CodecStream *s = decoder(stream);
  if (s == nullptr) return -1;
  if (position == kSeekKeepBuffered) {
    s->pendingPosition = kNoPosition;
    return 0;
  }
  s->outputFill = 0;
  s->outputTaken = 0;
  s->pendingPosition = position;
  return 0;
}

int32_t KESTA_CALL decoder_stream_close(OrvStream *stream) {
  CodecStream *s = decoder(stream);
  if (s == nullptr) return -1;
  codec_stream_remove_live(s);
  s->destroyDecoder(&s->engine);
  codec_stream_release(s);
  return 0;
}

}  // extern "C"

}  // namespace qkd
