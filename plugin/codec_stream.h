// The record behind every open stream, decoding or encoding. It lives in host
// memory (QEM_mem_alloc_lock), owns its two byte buffers and one engine
// instance, and is handed to the host as an opaque OrvStream.
#pragma once

#include <cstdint>

#include "engine/qkd_engine.h"
#include "kesta32.h"

namespace qkd {

// What a record is: set at open, cleared at close.
enum class StreamKind : uint32_t { None = 0, Decoder = 0x51444543u, Encoder = 0x51454E43u };

struct CodecStream {
  StreamKind kind;
  CodecStream *nextLive;  // the open streams, for telling a handed-out handle from any other
  CodecStream *prevLive;
  ZulWord userValue;             // open's first argument, passed back to the read callback
  OrvReadCallback readCallback;  // open's second argument
  int32_t inputSize;             // total input bytes, only for "Percent done"
  int32_t requestedSampleRate;   // -1 at open; stored and reported, nothing else
  int32_t requestedBitWidth;     // -1 at open
  int32_t requestedChannels;     // -1 at open
  int32_t pendingPosition;       // becomes the position at the next refill; -1: none
  int32_t position;              // input bytes delivered by the read callback, re-based by seek
  int32_t bitRate;               // 2977
  int32_t sampleRate;            // 8000
  int32_t channels;              // 1
  uint8_t *outputBuffer;         // decoder: the PCM block (360 bytes); encoder: the frame bytes
  int32_t outputFill;            // bytes from outputTaken up to outputFill are not yet handed out
  int32_t outputTaken;
  uint8_t *inputBuffer;  // decoder: the frame (9 bytes); encoder: the PCM block
  BitstreamDescriptor descriptor;

  // The engine entry points the streams call.
  decltype(&engine_encode_frame) encodeFrame;
  decltype(&engine_decode_frame) decodeFrame;
  decltype(&engine_create_encoder) createEncoder;
  decltype(&engine_destroy_encoder) destroyEncoder;
  decltype(&engine_create_decoder) createDecoder;
  decltype(&engine_destroy_decoder) destroyDecoder;
  decltype(&engine_set_warp) setWarp;
  decltype(&engine_request_comfort_noise) requestComfortNoise;
  decltype(&engine_get_new_frame_flag) getNewFrameFlag;

  int32_t bitsPerFrame;     // 67, from the codec information
  int32_t samplesPerFrame;  // 180
  CodecInfo codecInfo;
  EngineHandle *engine;
  int32_t bytesPerFrame;         // (bitsPerFrame + 7) / 8 = 9
  int32_t pcmBytesPerFrame;      // (bits per sample / 8) * samplesPerFrame = 360
  int32_t bitsEncodedLastFrame;  // encoding stream only
  float warpFactor;              // 1.0 at open; validated by the engine at each frame
  int32_t comfortNoiseFrames;    // comfort-noise frames still to produce
};

// Attribute and preference tokens the stream functions switch on.
enum StreamToken : int32_t {
  kTokenInputBitRate = 8,
  kTokenInputSampleRate = 9,
  kTokenInputSampleWidth = 10,
  kTokenInputChannels = 11,
  kTokenOutputBitRate = 12,
  kTokenOutputSampleRate = 13,
  kTokenOutputSampleWidth = 14,
  kTokenOutputChannels = 15,
  kTokenPosition = 16,
  kTokenPercentDone = 17,
  kTokenMinimumInputBlock = 18,
  kTokenBitsEncodedLastFrame = 19,
  kTokenRequestedSampleRate = 20,
  kTokenRequestedBitWidth = 21,
  kTokenRequestedChannels = 22,
  kTokenWarpFactor = 23,
  kTokenComfortNoiseFrames = 24,
};

constexpr int32_t kStreamBitRate = 2977;
constexpr int32_t kStreamSampleRate = kSampleRate;
constexpr int32_t kStreamChannels = 1;
constexpr int32_t kStreamSampleWidth = 16;

// The host holds streams as OrvStream pointers; these are the same object.
inline CodecStream *codec_stream(OrvStream *stream) { return reinterpret_cast<CodecStream *>(stream); }
inline OrvStream *orv_stream(CodecStream *stream) { return reinterpret_cast<OrvStream *>(stream); }

// The open steps both directions share: a cleared record from host memory with
// the codec information, the engine entry points and the fields set at open.
// Null when host memory runs out.
CodecStream *codec_stream_allocate(ZulWord user, OrvReadCallback read, int32_t inputSize);
// Frees the buffers that exist, then the record.
void codec_stream_release(CodecStream *s);

// Open streams are known by address: a handle is used only when it is one of
// them and of the kind the entry point serves. The lookup compares addresses
// and never reads through a handle it does not know, so a stale, foreign or
// made-up handle cannot reach freed memory.
void codec_stream_add_live(CodecStream *s, StreamKind kind);
void codec_stream_remove_live(CodecStream *s);
// The record behind the handle, or null (the provider's error text set) when it
// is not an open stream of that kind.
CodecStream *codec_stream_live(OrvStream *stream, StreamKind kind);

// Copies buffered bytes not yet handed out to out + written.
void codec_stream_hand_out(CodecStream *s, uint8_t *out, int32_t &written, int32_t &remaining);

// Counts bytes the read callback delivered. The position is a 32-bit counter
// that wraps on very long inputs instead of overflowing.
void codec_stream_add_position(CodecStream *s, int32_t n);

// "Percent done" as the bits of a float, 0 when position or input size is 0.
int32_t codec_stream_percent_done(const CodecStream *s);

// Stores a requested rate, width or channel count; false for other tokens.
bool codec_stream_set_requested(CodecStream *s, int32_t token, int32_t value, int32_t *previous);

int32_t float_bits(float f);

}  // namespace qkd
