// The encoder provider's stream: pulls 360 bytes of PCM at a time through the
// host's read callback, encodes each block into one 9-byte frame and hands the
// frame bytes out exactly as many as the host asks for.
#include <cstring>

#include "plugin/codec_stream.h"
#include "plugin/provider.h"
#include "plugin/streams.h"

namespace {

constexpr int32_t kInputBitRate = 128000;  // 8000 Hz x 16 bits, mono
constexpr int32_t kStreamBitRate = 2977;
constexpr int32_t kSampleWidth = 16;

enum Token : int32_t {
  kInputBitRateToken = 8,
  kInputSampleRate = 9,
  kInputSampleWidth = 10,
  kInputChannels = 11,
  kOutputBitRate = 12,
  kOutputSampleRate = 13,
  kOutputSampleWidth = 14,
  kOutputChannels = 15,
  kPosition = 16,
  kPercentDone = 17,
  kMinimumInputBlock = 18,
  kBitsEncodedLastFrame = 19,
  kRequestedSampleRate = 20,
  kRequestedBitWidth = 21,
  kRequestedChannels = 22,
};

void *host_alloc(uint32_t bytes) { return QEM_mem_alloc_lock(bytes); }

void release(CodecStream *s) {
  if (s->outputBuffer != nullptr) QEM_mem_free_lock(s->outputBuffer);
  if (s->inputBuffer != nullptr) QEM_mem_free_lock(s->inputBuffer);
  QEM_mem_free_lock(s);
}

OrvStream *open_failed(CodecStream *s) {
  provider_set_error(ProviderKind::Encoder, "Out of memory");
  if (s != nullptr) release(s);
  return nullptr;
}

int32_t float_bits(float f) {
  int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Encodes the input buffer into the (cleared) output buffer; returns the bits written.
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
  s->encodeFrame(s->engine, &d);
  return static_cast<int32_t>(d.writeByteOffset) * 8 + d.writeBitOffset;
}

}  // namespace

extern "C" {

OrvStream *KESTA_CALL encoder_stream_open(ZulWord user, OrvReadCallback read, int32_t input_size) {
  auto *s = static_cast<CodecStream *>(host_alloc(sizeof(CodecStream)));
  if (s == nullptr) return open_failed(nullptr);
  std::memset(s, 0, sizeof *s);

  engine_codec_info(&s->codecInfo);
  s->bitsPerFrame = static_cast<int32_t>(s->codecInfo.bitsPerFrameThird);
  s->samplesPerFrame = s->codecInfo.samplesPerFrame;
  s->pcmBytesPerFrame = (s->codecInfo.bitsPerSample / 8) * s->samplesPerFrame;
  s->bytesPerFrame = (s->bitsPerFrame + 7) / 8;

  s->requestedSampleRate = -1;
  s->requestedBitWidth = -1;
  s->requestedChannels = -1;
  s->userValue = user;
  s->readCallback = read;
  s->inputSize = input_size;
  s->outputFill = 0;
  s->outputTaken = 0;
  s->sampleRate = 8000;
  s->channels = 1;
  s->bitRate = kStreamBitRate;
  s->position = 0;
  s->pendingPosition = 0;
  s->warpFactor = 1.0f;

  s->encodeFrame = engine_encode_frame;
  s->decodeFrame = engine_decode_frame;
  s->createEncoder = engine_create_encoder;
  s->destroyEncoder = engine_destroy_encoder;
  s->createDecoder = engine_create_decoder;
  s->destroyDecoder = engine_destroy_decoder;
  s->setWarp = engine_set_warp;
  s->requestComfortNoise = engine_request_comfort_noise;
  s->getNewFrameFlag = engine_get_new_frame_flag;

  s->outputBuffer = static_cast<uint8_t *>(host_alloc(static_cast<uint32_t>(s->bytesPerFrame)));
  if (s->outputBuffer == nullptr) return open_failed(s);
  s->inputBuffer = static_cast<uint8_t *>(host_alloc(static_cast<uint32_t>(s->pcmBytesPerFrame)));
  if (s->inputBuffer == nullptr) return open_failed(s);

  std::memset(&s->descriptor, 0, sizeof s->descriptor);
  s->descriptor.bufferSize = static_cast<uint16_t>(s->bytesPerFrame);
  s->descriptor.sampleCount = static_cast<uint16_t>(s->samplesPerFrame);
  // Without an encoder every frame call would fail; report it now instead.
  if (s->createEncoder(&s->engine) != ENGINE_OK) return open_failed(s);
  s->bitsEncodedLastFrame = 0;
  return orv_stream(s);
}

int32_t KESTA_CALL encoder_stream_process(OrvStream *stream, void *dest, int32_t bytes) {
  if (stream == nullptr) return 0;
  CodecStream *s = codec_stream(stream);
  s->bitsEncodedLastFrame = 0;
  if (bytes <= 0 || dest == nullptr) return 0;
  auto *out = static_cast<uint8_t *>(dest);
  int32_t written = 0;
  int32_t remaining = bytes;

  for (;;) {
    if (s->outputTaken < s->outputFill) {
      int32_t n = s->outputFill - s->outputTaken;
      if (n > remaining) n = remaining;
      std::memcpy(out + written, s->outputBuffer + s->outputTaken, static_cast<std::size_t>(n));
      s->outputTaken += n;
      written += n;
      remaining -= n;
    }
    if (remaining == 0) return bytes;

    s->outputFill = 0;
    s->outputTaken = 0;
    int32_t n = s->readCallback != nullptr
                    ? s->readCallback(s->userValue, s->inputBuffer, s->pcmBytesPerFrame, -1)
                    : 0;
    // A callback that claims more than it was given room for, or an error, is cut to size.
    if (n < 0) n = 0;
    if (n > s->pcmBytesPerFrame) n = s->pcmBytesPerFrame;
    s->position += n;
    bool last = false;
    if (n < s->pcmBytesPerFrame) {
      std::memset(s->inputBuffer + n, 0, static_cast<std::size_t>(s->pcmBytesPerFrame - n));
      last = true;
      if (n == 0) break;
    }

    s->bitsEncodedLastFrame += encode_block(s);
    s->outputFill += s->bytesPerFrame;
    // The frame of a short final block waits for the next call.
    if (last) break;
  }

  std::memset(out + written, 0, static_cast<std::size_t>(remaining));
  return bytes - remaining;
}

int32_t KESTA_CALL encoder_stream_attribute(OrvStream *stream, int32_t token) {
  if (stream == nullptr) return -1;
  const CodecStream *s = codec_stream(stream);
  switch (token) {
    case kInputBitRateToken: return kInputBitRate;
    case kInputSampleRate: return s->sampleRate;
    case kInputSampleWidth: return kSampleWidth;
    case kInputChannels: return s->channels;
    // The encoded stream's own rate; a sample-width formula here would give 0.
    case kOutputBitRate: return s->bitRate;
    case kOutputSampleRate: return s->sampleRate;
    case kOutputSampleWidth: return kSampleWidth;
    case kOutputChannels: return s->channels;
    case kPosition: return s->position;
    case kPercentDone: {
      if (s->position == 0 || s->inputSize == 0) return 0;
      const double percent = static_cast<double>(static_cast<uint32_t>(s->position)) * 100.0 /
                             static_cast<double>(s->inputSize);
      return float_bits(static_cast<float>(percent));
    }
    case kMinimumInputBlock: return s->pcmBytesPerFrame;
    case kBitsEncodedLastFrame: return s->bitsEncodedLastFrame;
    case kRequestedSampleRate: return s->requestedSampleRate;
    case kRequestedBitWidth: return s->requestedBitWidth;
    case kRequestedChannels: return s->requestedChannels;
    default: return -1;
  }
}

int32_t KESTA_CALL encoder_stream_set_preference(OrvStream *stream, int32_t token, const void *value) {
  if (stream == nullptr || value == nullptr) return -1;
  CodecStream *s = codec_stream(stream);
  int32_t *field = nullptr;
  switch (token) {
    case kRequestedSampleRate: field = &s->requestedSampleRate; break;
    case kRequestedBitWidth: field = &s->requestedBitWidth; break;
    case kRequestedChannels: field = &s->requestedChannels; break;
    default: return -1;
  }
  const int32_t previous = *field;
  std::memcpy(field, value, sizeof *field);
  return previous;
}

int32_t KESTA_CALL encoder_stream_close(OrvStream *stream) {
  if (stream == nullptr) return 0;
  CodecStream *s = codec_stream(stream);
  if (s->engine != nullptr) s->destroyEncoder(&s->engine);
  release(s);
  return 0;
}

}  // extern "C"
