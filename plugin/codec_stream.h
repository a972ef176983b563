// The record behind every open stream, decoding or encoding. It lives in host
// memory (QEM_mem_alloc_lock), owns its two byte buffers and one engine
// instance, and is handed to the host as an opaque OrvStream.
#pragma once

#include <cstdint>

#include "engine/qkd_engine.h"
#include "kesta32.h"

struct CodecStream {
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
  uint8_t *inputBuffer;          // decoder: the frame (9 bytes); encoder: the PCM block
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
  int32_t bytesPerFrame;     // (bitsPerFrame + 7) / 8 = 9
  int32_t pcmBytesPerFrame;  // (bits per sample / 8) * samplesPerFrame = 360
  int32_t bitsEncodedLastFrame;  // encoding stream only
  float warpFactor;              // 1.0 at open; validated by the engine at each frame
  int32_t comfortNoiseFrames;    // comfort-noise frames still to produce
};

// The host holds streams as OrvStream pointers; these are the same object.
inline CodecStream *codec_stream(OrvStream *stream) { return reinterpret_cast<CodecStream *>(stream); }
inline OrvStream *orv_stream(CodecStream *stream) { return reinterpret_cast<OrvStream *>(stream); }
