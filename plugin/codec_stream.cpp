/*
 * Holds what decoding and encoding streams share: building and freeing a record, handing out
 * buffered output, counting input and tracking which streams are open. An open function allocates
 * a record, adds buffers and an engine, then puts it on the live list; after that, entry points
 * turn the host's handle into a record through codec_stream_live. Closing runs the other way: off
 * the list, engine destroyed, then codec_stream_release.
 */
#include "plugin/codec_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "plugin/provider.h"

namespace qkd {

namespace {

// Streams may be opened and closed on several host threads at once.
std::mutex g_live_mutex;
// Head of a doubly linked list threaded through nextLive and prevLive; the mutex guards those
// links as well as this pointer.
CodecStream *g_live = nullptr;

}  // namespace

int32_t float_bits(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

CodecStream *codec_stream_allocate(ZulWord user, OrvReadCallback read, int32_t inputSize) {
  auto *s = static_cast<CodecStream *>(QEM_mem_alloc_lock(sizeof(CodecStream)));
  if (s == nullptr) return nullptr;
  // The zeroes matter when an open fails halfway: codec_stream_release frees just the buffers that
  // are not null.
  std::memset(s, 0, sizeof *s);

  engine_codec_info(&s->codecInfo);
  s->bitsPerFrame = static_cast<int32_t>(s->codecInfo.bitsPerFrameThird);
  s->samplesPerFrame = s->codecInfo.samplesPerFrame;
  // Rounds up to whole bytes: 67 bits need 9, where plain division would give 8 and drop the last
  // 3 bits.
  s->bytesPerFrame = (s->bitsPerFrame + 7) / 8;
  s->pcmBytesPerFrame = s->codecInfo.bitsPerSample / 8 * s->samplesPerFrame;

  s->requestedSampleRate = -1;
  s->requestedBitWidth = -1;
  s->requestedChannels = -1;
  s->userValue = user;
  s->readCallback = read;
  s->inputSize = inputSize;
  s->warpFactor = 1.0f;
  s->bitRate = kStreamBitRate;
  s->sampleRate = kStreamSampleRate;
  s->channels = kStreamChannels;

  s->encodeFrame = engine_encode_frame;
  s->decodeFrame = engine_decode_frame;
  s->createEncoder = engine_create_encoder;
  s->destroyEncoder = engine_destroy_encoder;
  s->createDecoder = engine_create_decoder;
  s->destroyDecoder = engine_destroy_decoder;
  s->setWarp = engine_set_warp;
  s->requestComfortNoise = engine_request_comfort_noise;
  s->getNewFrameFlag = engine_get_new_frame_flag;
  return s;
}

// Neither unlinks the record nor destroys its engine, so the close functions do both first.
void codec_stream_release(CodecStream *s) {
  if (s->outputBuffer != nullptr) QEM_mem_free_lock(s->outputBuffer);
  if (s->inputBuffer != nullptr) QEM_mem_free_lock(s->inputBuffer);
  QEM_mem_free_lock(s);
}

void codec_stream_hand_out(CodecStream *s, uint8_t *out, int32_t &written, int32_t &remaining) {
  if (s->outputTaken >= s->outputFill) return;
  const int32_t n = std::min(s->outputFill - s->outputTaken, remaining);
  std::memcpy(out + written, s->outputBuffer + s->outputTaken, static_cast<std::size_t>(n));
  // With 360 bytes buffered and 100 wanted, outputTaken becomes 100 and the next call continues
  // there with 260 left.
  s->outputTaken += n;
  written += n;
  remaining -= n;
}

void codec_stream_add_position(CodecStream *s, int32_t n) {
  if (n <= 0) return;
  s->position = static_cast<int32_t>(static_cast<uint32_t>(s->position) + static_cast<uint32_t>(n));
}

int32_t codec_stream_percent_done(const CodecStream *s) {
  if (s->position == 0 || s->inputSize == 0) return 0;
  // Reading the position as unsigned keeps it positive past 2^31. For example, 900 of 3600 bytes
  // is 25.0f, returned as 0x41C80000.
  const double done =
      static_cast<double>(static_cast<uint32_t>(s->position)) * 100.0 / static_cast<double>(s->inputSize);
  return float_bits(static_cast<float>(done));
}

// Writes *previous only when the token matches, so after false the decoder goes on to try its own
// tokens.
bool codec_stream_set_requested(CodecStream *s, int32_t token, int32_t value, int32_t *previous) {
  int32_t *field = nullptr;
  switch (token) {
    case kTokenRequestedSampleRate: field = &s->requestedSampleRate; break;
    case kTokenRequestedBitWidth: field = &s->requestedBitWidth; break;
    case kTokenRequestedChannels: field = &s->requestedChannels; break;
    default: return false;
  }
  *previous = *field;
  *field = value;
  return true;
}

void codec_stream_add_live(CodecStream *s, StreamKind kind) {
  const std::lock_guard<std::mutex> lock(g_live_mutex);
  s->kind = kind;
  s->prevLive = nullptr;
  s->nextLive = g_live;
  if (g_live != nullptr) g_live->prevLive = s;
  g_live = s;
}

void codec_stream_remove_live(CodecStream *s) {
  const std::lock_guard<std::mutex> lock(g_live_mutex);
  if (s->prevLive != nullptr)
    s->prevLive->nextLive = s->nextLive;
  else
    g_live = s->nextLive;
  if (s->nextLive != nullptr) s->nextLive->prevLive = s->prevLive;
  s->nextLive = s->prevLive = nullptr;
  s->kind = StreamKind::None;
}

CodecStream *codec_stream_live(OrvStream *stream, StreamKind kind) {
  const auto *wanted = reinterpret_cast<const CodecStream *>(stream);
  if (wanted != nullptr) {
    const std::lock_guard<std::mutex> lock(g_live_mutex);
    for (CodecStream *s = g_live; s != nullptr; s = s->nextLive) {
      if (s == wanted) {
        // A known address of the other kind ends the search and takes the error path, as a null
        // handle does.
        if (s->kind == kind) return s;
        break;
      }
    }
  }
  provider_set_error(kind == StreamKind::Decoder ? ProviderKind::Decoder : ProviderKind::Encoder,
                     "Invalid stream handle");
  return nullptr;
}
}  // namespace qkd
