// The tool as a host: loads the plug-in through the host stand-in and runs
// its encoder and decoder streams over whole buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/frame_geometry.h"
#include "host/host_api.h"

namespace qkdtool {

using qkd::kFrameBytes;
using qkd::kFrameSamples;
using qkd::kSampleRate;

// Called with the stream's "Percent done" after every process call.
using ProgressFn = std::function<void(float percent)>;

// Comfort noise in place of frames [first, first + count) of the input.
struct Gap {
  long first = 0;
  long count = 0;
};

struct DecodeOptions {
  float warp = 1.0f;
  std::vector<Gap> gaps;  // sorted, disjoint, inside the input (see normalize_gaps)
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

  // Encodes 8000 Hz mono samples; frames go to *out. Returns an error text or "".
  std::string encode(const std::vector<int16_t> &pcm, std::vector<uint8_t> *out,
                     const ProgressFn &progress = {}) const;
  // Decodes whole frames (a trailing piece is ignored) to 8000 Hz mono samples.
  std::string decode(const std::vector<uint8_t> &frames, const DecodeOptions &options,
                     std::vector<int16_t> *out, const ProgressFn &progress = {}) const;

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

// The plug-in path the tool uses: $QKD_PLUGIN when set, else the installed module.
std::string plugin_path();

// Sorts the gaps and merges the ones that touch or overlap. Returns an error text
// (a gap reaching past the last of frameCount frames) or "".
std::string normalize_gaps(std::vector<Gap> *gaps, long frameCount);

}  // namespace qkdtool
