// The tool as a host: loads the plug-in through the host stand-in and runs
// its encoder and decoder streams over whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "host/host_api.h"
#include "synthesis/enhance.h"
#include "tools/qkd/gaps.h"

namespace qkdtool {

using qkd::kFrameBytes;
using qkd::kFrameSamples;
using qkd::kSampleRate;

// Called with the share done (0 to 100) after every process call.
using ProgressFn = std::function<void(float percent)>;

// The encoder's input: up to n samples at 8000 Hz, fewer only at the end.
using SampleReader = std::function<std::size_t(int16_t *out, std::size_t n)>;
// The decoder's input: up to n bytes of frames, fewer only at the end.
using ByteReader = std::function<std::size_t(uint8_t *out, std::size_t n)>;
// Where output goes, a block at a time: "" or the reason to stop.
using ByteWriter = std::function<std::string(const uint8_t *data, std::size_t n)>;
using SampleWriter = std::function<std::string(const int16_t *pcm, std::size_t n)>;

struct DecodeOptions {
  float warp = 1.0f;
  std::vector<Gap> gaps;  // sorted and disjoint (see normalize_gaps)
  // The enhanced decoding's stages (qkd::EnhanceStage bits); the reference ignores them.
  uint32_t enhanceStages = qkd::ENHANCE_STAGES_ALL;
};

// What decode saw of its input.
struct DecodeReport {
  int64_t bytes = 0;        // read from the input
  bool inputFault = false;  // the error returned is about the input, not the output
};

// The loaded plug-in with its two providers, started for the lifetime of the object.
class Codec {
 public:
  Codec() = default;
  Codec(const Codec &) = delete;
  Codec &operator=(const Codec &) = delete;
  ~Codec();

  // Loads the plug-in at path (QKD_PLUGIN in the environment, else the module installed
  // with the program, when empty). False with the reason in *error.
  bool load(const std::string &path, std::string *error);

  // Encodes the samples `in` gives until it ends; the frames go to `out` as they
  // come. expectedSamples (-1: unknown) is for progress only. Returns "" or the reason.
  std::string encode(const SampleReader &in, int64_t expectedSamples, const ByteWriter &out,
                     const ProgressFn &progress = {}) const;
  // Decodes the whole frames `in` gives (a trailing piece is ignored) to 8000 Hz
  // samples. expectedBytes (-1: unknown) is for progress only. Returns "" or the reason.
  std::string decode(const ByteReader &in, int64_t expectedBytes, const DecodeOptions &options, const SampleWriter &out,
                     DecodeReport *report, const ProgressFn &progress = {}) const;

  // The same over whole buffers in memory, for tests and small inputs.
  std::string encode(const std::vector<int16_t> &pcm, std::vector<uint8_t> *out) const;
  std::string decode(const std::vector<uint8_t> &frames, const DecodeOptions &options, std::vector<int16_t> *out) const;

 private:
  struct Side {
    const kesta::Provider *provider = nullptr;
    kesta::StreamFunctions stream;
    kesta::CodecFunctions codec;
    bool started = false;
  };
  std::string open_error(const Side &side, const char *what) const;

  kesta::PluginPtr plugin_;
  std::vector<kesta::Provider> providers_;
  Side encoder_;
  Side decoder_;
};

// Encodes through the engine itself in the given mode, with the encoder stream's
// framing (one frame per 180 samples, a short last block padded with zeros). The
// plug-in's encoder is the reference mode; the other modes exist only here.
// effort: the perceptual search's size, 1 .. 4 (0: the engine's default). The
// reader and writer as for Codec::encode.
std::string encode_with_engine(const SampleReader &in, int64_t expectedSamples, qkd::EncoderMode mode, int effort,
                               const ByteWriter &out, const ProgressFn &progress = {});

// Decodes through the engine itself in the given mode, as the decoder stream
// drives it (warp, comfort noise over the gaps). The plug-in's decoder is the
// reference mode; the enhanced mode exists only here. The reader, writer and
// report as for Codec::decode.
std::string decode_with_engine(const ByteReader &in, int64_t expectedBytes, const DecodeOptions &options,
                               qkd::DecoderMode mode, const SampleWriter &out, DecodeReport *report,
                               const ProgressFn &progress = {});

// A plug-in named by the user: a bare name is the file in the current folder.
std::string plugin_file(const std::string &path);

// The plug-in path the tool uses: $QKD_PLUGIN when set, else the installed module.
std::string plugin_path();

// Sorts the gaps and merges the ones that touch or overlap. Returns an error text
// (a gap reaching past the last of frameCount frames; -1: not known yet) or "".
std::string normalize_gaps(std::vector<Gap> *gaps, int64_t frameCount);

// The stream's "Comfort noise frames" counts the blocks it makes, one per refill,
// and a frame takes more than one refill above warp 1: the count that stands in
// for `frames` frames at that warp.
int32_t comfort_noise_blocks(int64_t frames, float warp);

// At most this many 8000 Hz samples decode from `frames` frames at that warp.
int64_t max_decoded_samples(int64_t frames, float warp);

}  // namespace qkdtool
