// The speech engine's interface to the code above it (the plug-in, libqkd, the
// tools and the tests): statuses, the caller's buffer descriptor, the
// codec-information record and every engine_ entry point. It is not installed:
// applications use libqkd.
//
// Records have a plain C layout; the functions are C++ (namespace qkd), and
// the function tables hold their addresses. An engine instance is reached only
// through an opaque EngineHandle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/frame_geometry.h"
#include "core/status.h"

namespace qkd {

// How an encoder chooses its frames; every mode writes frames any decoder plays.
enum EncoderMode : uint8_t {
  ENCODER_MODE_REFERENCE = 0,  // the analysis' own frames: the plug-in's encoder, the golden vectors
  ENCODER_MODE_PERCEPTUAL = 1  // analysis by synthesis: frames whose decoded speech sounds closer
};

// How a decoder turns frames into speech; either plays every frame.
enum DecoderMode : uint8_t {
  DECODER_MODE_REFERENCE = 0,  // the samples the format defines: the plug-in's decoder, the golden vectors
  DECODER_MODE_ENHANCED = 1    // the same frames heard clearer; not bit-exact with the reference
};

// An engine instance, encoder or decoder. Only the engine looks inside.
struct EngineHandle;

// The caller's buffers for one frame call. The byte buffer is a ring: a byte
// offset that reaches bufferSize wraps to 0. The decoder reads at the read
// position, the encoder writes at the write position; each advances its own.
struct BitstreamDescriptor {
  int16_t *pcm;          // 180 samples in (encoder) or out (decoder)
  uint16_t sampleCount;  // set by the decoder to the samples written (180 or 0)
  uint8_t *buffer;       // encoded bytes
  uint16_t bufferSize;   // in bytes
  uint16_t readByteOffset;
  uint8_t readBitOffset;  // 0..7
  uint16_t writeByteOffset;
  uint8_t writeBitOffset;  // 0..7
};

// The fixed codec information, filled by engine_codec_info.
struct CodecInfo {
  uint16_t recordVersion;       // 4
  char versionText[34];         // "KD.03.01.00", NUL-terminated
  uint32_t codecId;             // 0x1000010
  uint32_t secondCodecId;       // 0x1000001
  uint16_t sampleRate;          // 8000
  uint16_t bitsPerSample;       // 16
  uint16_t samplesPerFrame;     // 180
  uint16_t channels;            // 1
  uint16_t reserved1;           // 1 (meaning unsettled, passed on unchanged)
  uint32_t bitRate;             // 2978
  uint32_t bitsPerFrameFirst;   // 67
  uint32_t bitsPerFrameSecond;  // 67
  uint32_t bitsPerFrameThird;   // 67, the one the streams read
  uint16_t reserved2;           // 2 (meaning unsettled, passed on unchanged)
  uint16_t harmonics;           // 90
};

struct EngineCapabilities {
  uint32_t mask;  // 59
  float minWarp;  // 0.2
  float maxWarp;  // 5.0
};

using EngineCodecInfoFn = EngineStatus (*)(CodecInfo *out);
using EngineFrameFn = EngineStatus (*)(EngineHandle *handle, BitstreamDescriptor *d);
using EngineCreateFn = EngineStatus (*)(EngineHandle **out);
using EngineDestroyFn = EngineStatus (*)(EngineHandle **handle);
using EngineCodecQueryFn = uint16_t (*)(uint16_t selector, uint32_t *id);

// Seven addresses, in this order; every instance carries one.
struct EngineFunctionTable {
  EngineCodecInfoFn codecInfo;
  EngineFrameFn encodeFrame;
  EngineFrameFn decodeFrame;
  EngineCreateFn createEncoder;
  EngineCreateFn createDecoder;
  EngineDestroyFn destroyEncoder;
  EngineDestroyFn destroyDecoder;
};

// Eighteen slots, the first seven filled.
struct EngineExtensionTable {
  EngineStatus (*getNewFrameFlag)(EngineHandle *handle, uint8_t *out);
  EngineStatus (*setWarp)(EngineHandle *handle, float warp);
  EngineStatus (*getWarp)(EngineHandle *handle, float *out);
  EngineStatus (*requestComfortNoise)(EngineHandle *handle);
  EngineStatus (*getLevel)(EngineHandle *handle, int16_t *out);
  EngineStatus (*framesAvailable)(EngineHandle *handle, const BitstreamDescriptor *d, uint16_t *count,
                                  uint16_t *byteOffset, uint8_t *bitOffset);
  EngineStatus (*skipFrames)(EngineHandle *handle, const BitstreamDescriptor *d, uint16_t frames, uint16_t *byteOffset,
                             uint8_t *bitOffset);
  void (*unused[11])(void);
};

// Decoder instance (kind 11).
// The reference mode.
EngineStatus engine_create_decoder(EngineHandle **out);
// Either mode; 6175 (and *out null) for a value that is none of DecoderMode.
EngineStatus engine_create_decoder_mode(EngineHandle **out, DecoderMode mode);
// The enhanced mode with only the given stages (EnhanceStage bits, synthesis/enhance.h), to
// measure what each does; ENGINE_BAD_MODE for bits beyond them.
EngineStatus engine_create_decoder_stages(EngineHandle **out, uint32_t stages);
EngineStatus engine_destroy_decoder(EngineHandle **handle);
EngineStatus engine_decode_frame(EngineHandle *handle, BitstreamDescriptor *d);
EngineStatus engine_set_warp(EngineHandle *handle, float warp);
EngineStatus engine_get_warp(EngineHandle *handle, float *out);
EngineStatus engine_get_new_frame_flag(EngineHandle *handle, uint8_t *out);
EngineStatus engine_request_comfort_noise(EngineHandle *handle);
// Runs one frame through the decoder at its warp: frame holds the frame's
// kFrameBytes bytes, or is null for a lost frame, which comfort noise replaces.
// Makes the decode calls the frame spans, frame_subframes(warp), and writes
// their samples to pcm (room for that many times kFrameSamples) and the count
// (a multiple of kFrameSamples, 0 for a call dropped below warp 1) to *samples.
// Whoever drives the decoder this way drives it only so, frame by frame.
EngineStatus engine_run_frame(EngineHandle *handle, const uint8_t *frame, int16_t *pcm, int *samples);

// Encoder instance (kind 10).
// The reference mode.
EngineStatus engine_create_encoder(EngineHandle **out);
// Either mode; 6175 (and *out null) for a value that is none of EncoderMode.
EngineStatus engine_create_encoder_mode(EngineHandle **out, EncoderMode mode);
// With the perceptual search's size, 1 (fastest) to 4 (slowest; a value
// outside is taken as the nearest), for weighing quality against speed;
// engine_create_encoder_mode uses 2. The reference mode ignores it.
EngineStatus engine_create_encoder_effort(EngineHandle **out, EncoderMode mode, int effort);
EngineStatus engine_destroy_encoder(EngineHandle **handle);
EngineStatus engine_encode_frame(EngineHandle *handle, BitstreamDescriptor *d);
// Either kind: the encoder's input level, or the decoder's last energy index.
EngineStatus engine_get_level(EngineHandle *handle, int16_t *out);

// What one frame holds: its sixteen indices and the parameters the decoder
// rebuilds from them (before comfort noise and synthesis), in the codec's own
// units; engine_pitch_hz and engine_energy_db give the units tools show.
struct DequantizedFrame {
  uint16_t indices[kFrameIndexCount];  // frame order: pv, pitch, lsf 1..10, amp 1..3, energy
  float pitch;                         // period in samples at 8000 Hz
  float voicing;                       // degree of voicing, 0..1 (the frame record's pv)
  float resEnergy;                     // linear energy of the residual harmonic spectrum
  float lsf[kLpcOrder];                // line spectral frequencies in Hz, ascending
  float amplitudes[kHarmonics];        // harmonic amplitudes; entry k-1 belongs to harmonic k
};

// The energy shown for a frame without any: below every real one.
inline constexpr float kNoEnergyDb = -999.0f;
// Pitch in Hz of a period in samples (0 for none).
float engine_pitch_hz(float period);
// 10 log10 of a linear energy, kNoEnergyDb for 0.
float engine_energy_db(float energy);

// Reads the frame of kFrameBytes bytes at frame and dequantizes it with the
// decoder's tables, leaving the decoder's state and its observers untouched.
EngineStatus engine_frame_parameters(EngineHandle *decoder, const uint8_t *frame, DequantizedFrame *out);

// Information and tables.
EngineStatus engine_codec_info(CodecInfo *out);
// 0 on success, 1 when memory runs out.
uint16_t engine_function_table_create(EngineFunctionTable **out);
// Frees *table when both pointers are non-null and clears it; returns 0.
uint16_t engine_function_table_free(EngineFunctionTable **table);
// Whole frames between the read and the write position of d, and the read
// position advanced past them; d is not changed.
EngineStatus engine_frames_available(EngineHandle *handle, const BitstreamDescriptor *d, uint16_t *count,
                                     uint16_t *byteOffset, uint8_t *bitOffset);
// The read position of d advanced by frames whole frames (6155 when fewer are
// buffered, outputs untouched); d is not changed.
EngineStatus engine_skip_frames(EngineHandle *handle, const BitstreamDescriptor *d, uint16_t frames,
                                uint16_t *byteOffset, uint8_t *bitOffset);
EngineStatus engine_capabilities(EngineCapabilities *out);
// Builds the instance's extension table (any kind); freed by
// engine_extension_table_free or by destroying the instance.
EngineStatus engine_extension_table_create(EngineHandle *handle);
EngineStatus engine_extension_table_free(EngineHandle *handle);
// Stores the codec id through id and returns 20 for selectors 1, 2 and 4, else 0.
uint16_t engine_codec_query(uint16_t selector, uint32_t *id);
EngineStatus engine_get_codec_query(EngineCodecQueryFn *out);

static_assert(sizeof(EngineFunctionTable) == 7 * sizeof(void (*)(void)), "seven function addresses");
static_assert(sizeof(EngineExtensionTable) == 18 * sizeof(void (*)(void)), "eighteen slots");

}  // namespace qkd
