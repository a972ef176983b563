// The decoder provider's stream: pulls 9-byte frames through the host's read
// callback, decodes them with its own engine decoder and hands out 16-bit PCM.
#include <algorithm>
#include <cstring>

#include "plugin/codec_stream.h"
#include "plugin/provider.h"
#include "plugin/streams.h"

namespace {

constexpr int32_t kBitRate = 2977;
constexpr int32_t kSampleRate = 8000;
constexpr int32_t kChannels = 1;
constexpr int32_t kOutputSampleWidth = 16;
constexpr int32_t kNoPosition = -1;
constexpr int32_t kSeekKeepBuffered = -2;

enum Token : int32_t {
  kInputBitRate = 8,
  kInputSampleRate = 9,
  kInputSampleWidth = 10,
  kInputChannels = 11,
  kOutputBitRate = 12,
  kOutputSampleRate = 13,
  kOutputSampleWidthToken = 14,
  kOutputChannels = 15,
  kPosition = 16,
  kPercentDone = 17,
  kMinimumInputBlock = 18,
  kRequestedSampleRate = 20,
  kRequestedBitWidth = 21,
  kRequestedChannels = 22,
  kWarpFactor = 23,
  kComfortNoiseFrames = 24,
};

int32_t float_bits(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

void release(CodecStream *s) {
  if (s->outputBuffer != nullptr) QEM_mem_free_lock(s->outputBuffer);
  if (s->inputBuffer != nullptr) QEM_mem_free_lock(s->inputBuffer);
  QEM_mem_free_lock(s);
}

OrvStream *open_failed(CodecStream *s) {
  provider_set_error(ProviderKind::Decoder, "Out of memory");
  if (s != nullptr) release(s);
  return nullptr;
}

}  // namespace

extern "C" {

OrvStream *KESTA_CALL decoder_stream_open(ZulWord user, OrvReadCallback read, int32_t input_size) {
  auto *s = static_cast<CodecStream *>(QEM_mem_alloc_lock(sizeof(CodecStream)));
  if (s == nullptr) return open_failed(nullptr);
  std::memset(s, 0, sizeof *s);

  engine_codec_info(&s->codecInfo);
  s->bitsPerFrame = static_cast<int32_t>(s->codecInfo.bitsPerFrameThird);
  s->samplesPerFrame = s->codecInfo.samplesPerFrame;
  const int32_t bitsPerSample = s->codecInfo.bitsPerSample;

  s->requestedSampleRate = -1;
  s->requestedBitWidth = -1;
  s->requestedChannels = -1;
  s->userValue = user;
  s->readCallback = read;
  s->inputSize = input_size;
  s->warpFactor = 1.0f;
  s->comfortNoiseFrames = 0;
  s->outputFill = 0;
  s->outputTaken = 0;
  s->position = 0;
  s->bitRate = kBitRate;
  s->sampleRate = kSampleRate;
  s->channels = kChannels;
  s->bytesPerFrame = (s->bitsPerFrame + 7) / 8;
  s->pcmBytesPerFrame = bitsPerSample / 8 * s->samplesPerFrame;
  s->pendingPosition = 0;

  s->encodeFrame = engine_encode_frame;
  s->decodeFrame = engine_decode_frame;
  s->createEncoder = engine_create_encoder;
  s->destroyEncoder = engine_destroy_encoder;
  s->createDecoder = engine_create_decoder;
  s->destroyDecoder = engine_destroy_decoder;
  s->setWarp = engine_set_warp;
  s->requestComfortNoise = engine_request_comfort_noise;
  s->getNewFrameFlag = engine_get_new_frame_flag;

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
  return orv_stream(s);
}

int32_t KESTA_CALL decoder_stream_process(OrvStream *stream, void *dest, int32_t bytes) {
  CodecStream *s = codec_stream(stream);
  if (bytes <= 0 || s == nullptr || dest == nullptr) return 0;
  auto *out = static_cast<uint8_t *>(dest);
  int32_t written = 0;
  int32_t remaining = bytes;

  for (;;) {
    if (s->outputTaken < s->outputFill) {
      const int32_t n = std::min(s->outputFill - s->outputTaken, remaining);
      std::memcpy(out + written, s->outputBuffer + s->outputTaken, static_cast<std::size_t>(n));
      s->outputTaken += n;
      written += n;
      remaining -= n;
    }
    if (remaining == 0) return bytes;

    s->outputFill = 0;
    s->outputTaken = 0;
    if (s->pendingPosition != kNoPosition) s->position = s->pendingPosition;
    s->bitRate = kBitRate;
    s->sampleRate = kSampleRate;
    s->channels = kChannels;

    BitstreamDescriptor &d = s->descriptor;
    d.pcm = reinterpret_cast<int16_t *>(s->outputBuffer);
    d.buffer = s->inputBuffer;
    d.readByteOffset = 0;
    d.readBitOffset = 0;
    d.writeByteOffset = static_cast<uint16_t>(s->bytesPerFrame - 1);
    d.writeBitOffset = 7;
    s->pendingPosition = kNoPosition;

    if (s->comfortNoiseFrames > 0) {
      s->requestComfortNoise(s->engine);
      --s->comfortNoiseFrames;
    } else {
      uint8_t newFrame = 0;
      s->getNewFrameFlag(s->engine, &newFrame);
      if (newFrame == 1) {
        const int32_t n = s->readCallback != nullptr
                              ? s->readCallback(s->userValue, s->inputBuffer, s->bytesPerFrame, -1)
                              : 0;
        if (n > 0) s->position += n;
        if (n < s->bytesPerFrame) {
          // End of input: a trailing piece shorter than a frame is not decoded.
          std::memset(out + written, 0, static_cast<std::size_t>(remaining));
          return bytes - remaining;
        }
      }
    }

    // An out-of-range warp is refused by the engine, which keeps the previous one.
    s->setWarp(s->engine, s->warpFactor);
    s->decodeFrame(s->engine, &d);
    s->outputFill = d.sampleCount * 2;
  }
}

int32_t KESTA_CALL decoder_stream_attribute(OrvStream *stream, int32_t token) {
  const CodecStream *s = codec_stream(stream);
  if (s == nullptr) return -1;
  switch (token) {
    case kInputBitRate:
    case kOutputBitRate:
      return s->bitRate;
    case kInputSampleRate:
    case kOutputSampleRate:
      return s->sampleRate;
    case kInputSampleWidth: {
      const int32_t ratio = s->bitRate != 0 ? s->sampleRate * 16 / s->bitRate : 0;
      return 16 / std::max<int32_t>(1, ratio);
    }
    case kInputChannels:
    case kOutputChannels:
      return s->channels;
    case kOutputSampleWidthToken:
      return kOutputSampleWidth;
    case kPosition:
      return s->position;
    case kPercentDone: {
      if (s->position == 0 || s->inputSize == 0) return 0;
      const double done = static_cast<double>(static_cast<uint32_t>(s->position)) * 100.0 / s->inputSize;
      return float_bits(static_cast<float>(done));
    }
    case kMinimumInputBlock:
      return s->bytesPerFrame;
    case kRequestedSampleRate:
      return s->requestedSampleRate;
    case kRequestedBitWidth:
      return s->requestedBitWidth;
    case kRequestedChannels:
      return s->requestedChannels;
    case kWarpFactor:
      return float_bits(s->warpFactor);
    case kComfortNoiseFrames:
      return s->comfortNoiseFrames;
    default:
      return -1;
  }
}

int32_t KESTA_CALL decoder_stream_set_preference(OrvStream *stream, int32_t token, const void *value) {
  CodecStream *s = codec_stream(stream);
  if (s == nullptr || value == nullptr) return -1;
  int32_t next;
  std::memcpy(&next, value, sizeof next);
  int32_t *field = nullptr;
  switch (token) {
    case kRequestedSampleRate: field = &s->requestedSampleRate; break;
    case kRequestedBitWidth: field = &s->requestedBitWidth; break;
    case kRequestedChannels: field = &s->requestedChannels; break;
    case kComfortNoiseFrames: field = &s->comfortNoiseFrames; break;
    case kWarpFactor: {
      // Stored as given; the engine validates it at every frame.
      const int32_t previous = float_bits(s->warpFactor);
      std::memcpy(&s->warpFactor, &next, sizeof next);
      return previous;
    }
    default: return -1;
  }
  const int32_t previous = *field;
  *field = next;
  return previous;
}

int32_t KESTA_CALL decoder_stream_seek(OrvStream *stream, int32_t position) {
  CodecStream *s = codec_stream(stream);
  if (s == nullptr) return 0;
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
  CodecStream *s = codec_stream(stream);
  if (s == nullptr) return 0;
  s->destroyDecoder(&s->engine);
  release(s);
  return 0;
}

}  // extern "C"
