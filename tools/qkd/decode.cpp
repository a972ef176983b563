// qkd decode: .qkd frames to WAV or raw PCM through the decoder provider's
// registered stream functions, with time warp, comfort noise in place of lost
// frames and resampling of the result.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/qkd/audio_io.h"
#include "tools/qkd/batch.h"
#include "tools/qkd/cli.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/commands.h"
#include "tools/qkd/output_file.h"
#include "tools/qkd/progress.h"

namespace {

using namespace qkdtool;

constexpr const char *kCommand = "decode";
constexpr float kMinWarp = 0.2f;
constexpr float kMaxWarp = 5.0f;
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 384000;

struct Settings {
  float warp = 1.0f;
  std::vector<Gap> gaps;  // as given; checked against each input's frame count
  int rate = kSampleRate;
  AudioType type = AudioType::Auto;  // of the output; Auto: by its name
  bool quiet = false;
};

// The whole text must be a number.
bool parse_float(const std::string &text, float *out) {
  char *end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parse_count(const std::string &text, long *out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
  *out = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

int decode_one(const Codec &codec, const std::string &in, const std::string &out, const Settings &s) {
  AudioType type = s.type;
  if (type == AudioType::Auto) type = out == "-" ? AudioType::Raw : audio_type_of(out);
  if (type == AudioType::Auto) {
    report(kCommand, shown_output(out), "unsupported output type: name it .wav or .raw, or give --type");
    return 1;
  }
  if (std::string e = check_audio_type(type); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  std::vector<uint8_t> frames;
  if (std::string e = read_file(in, &frames); !e.empty()) {
    report(kCommand, shown_input(in), e);
    return 1;
  }
  if (frames.empty()) {
    report(kCommand, shown_input(in), "empty input: no frames to decode");
    return 1;
  }
  const long whole = static_cast<long>(frames.size() / kFrameBytes);
  if (frames.size() % kFrameBytes != 0) {
    report(kCommand, shown_input(in),
           "warning: " + std::to_string(frames.size()) + " bytes is not a whole number of " +
               std::to_string(kFrameBytes) + "-byte frames; the last " + std::to_string(frames.size() % kFrameBytes) +
               " bytes are ignored");
  }
  if (whole == 0) {
    report(kCommand, shown_input(in), "no whole frame to decode");
    return 1;
  }
  DecodeOptions options;
  options.warp = s.warp;
  options.gaps = s.gaps;
  if (std::string e = normalize_gaps(&options.gaps, whole); !e.empty()) {
    report(kCommand, shown_input(in), e);
    return 1;
  }

  OutputFile file;
  if (std::string e = file.open(out); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  std::vector<int16_t> pcm;
  std::string error;
  {
    Progress bar(!s.quiet, "decoding " + shown_input(in));
    error = codec.decode(frames, options, &pcm, [&](float p) { bar.update(p); });
  }
  if (!error.empty()) {
    report(kCommand, shown_input(in), error);
    return 1;
  }
  if (s.rate != kSampleRate) {
    std::vector<int16_t> resampled;
    long clipped = 0;
    if (std::string e = resample(pcm, kSampleRate, s.rate, &resampled, &clipped); !e.empty()) {
      report(kCommand, shown_output(out), e);
      return 1;
    }
    if (clipped != 0) {
      report(kCommand, shown_output(out),
             "warning: " + std::to_string(clipped) + " samples clipped to the 16-bit range by resampling");
    }
    pcm.swap(resampled);
  }
  std::vector<uint8_t> bytes;
  if (type == AudioType::Wav) {
    error = wav_bytes(pcm, s.rate, &bytes);
  } else {
    bytes = raw_bytes(pcm);
  }
  if (error.empty()) error = file.commit(bytes);
  if (!error.empty()) {
    report(kCommand, shown_output(out), error);
    return 1;
  }
  return 0;
}

}  // namespace

int run_decode(int argc, char **argv) {
  CLI::App app{
      "usage: qkd decode [OPTIONS] IN.qkd OUT\n       qkd decode [OPTIONS] IN.qkd... -d DIR\n\n"
      "Decodes .qkd speech to a 16-bit mono WAV file (.wav) or raw PCM (.raw: 16-bit signed\n"
      "little-endian, no header), 8000 Hz unless --rate says otherwise. '-' is standard input\n"
      "or output (raw unless --type wav). The output appears only when it is complete.\n"
      "Frames are numbered from 0; a file whose length is not a multiple of 9 bytes is\n"
      "decoded with a warning and its trailing bytes are ignored.",
      "qkd decode"};
  std::vector<std::string> files;
  std::string dir;
  int jobs = default_jobs();
  std::string warp = "1";
  std::vector<std::string> gaps;
  std::string type = "auto";
  Settings s;
  app.add_option("files", files, "IN.qkd OUT, or the inputs with -d")->required();
  app.add_option("-d,--dir", dir, "write DIR/<name>.wav (or .raw with --type raw) for every input");
  app.add_option("-j,--jobs", jobs, "conversions at a time with -d (default: the machine's cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("--warp", warp,
                 "time warp, 0.2 to 5.0: above 1 slower and longer, below 1 faster and shorter (default 1)");
  app.add_option("--gap", gaps,
                 "FRAME:COUNT: comfort noise in place of COUNT frames from frame FRAME, as a host conceals "
                 "lost frames (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--rate", s.rate, "sample rate of the output in Hz (default 8000); other rates are resampled")
      ->check(CLI::Range(kMinRate, kMaxRate));
  app.add_option("-t,--type", type, "output type: wav or raw (default: by the output's name)")
      ->check(CLI::IsMember({"auto", "raw", "wav"}));
  app.add_flag("-q,--quiet", s.quiet, "no progress bar");
  if (!audio_files_supported()) app.footer(kRawOnlyNote);
  int code = 0;
  if (!parse_command_line(app, argc, argv, &code)) return code;

  // Every setting is checked before any file is touched.
  if (!parse_float(warp, &s.warp)) return usage_error(kCommand, "--warp " + warp + ": not a number");
  if (!(s.warp >= kMinWarp && s.warp <= kMaxWarp)) {
    return usage_error(kCommand, "--warp " + warp + ": the warp factor must be between 0.2 and 5.0");
  }
  for (const std::string &g : gaps) {
    const std::size_t colon = g.find(':');
    Gap gap;
    if (colon == std::string::npos || !parse_count(g.substr(0, colon), &gap.first) ||
        !parse_count(g.substr(colon + 1), &gap.count) || gap.count < 1) {
      return usage_error(kCommand, "--gap " + g + ": expected FRAME:COUNT, two whole numbers, COUNT at least 1");
    }
    s.gaps.push_back(gap);
  }
  parse_audio_type(type, &s.type);
  if (s.rate != kSampleRate && !audio_files_supported()) {
    return usage_error(kCommand, "--rate " + std::to_string(s.rate) +
                                     ": this qkd was built without libsoxr: it writes 8000 Hz only");
  }

  std::vector<BatchItem> items;
  if (dir.empty()) {
    if (files.size() != 2) return usage_error(kCommand, "expected IN.qkd and OUT (or several inputs with -d DIR)");
    items.push_back({files[0], files[1]});
  } else {
    if (s.type == AudioType::Auto) s.type = audio_files_supported() ? AudioType::Wav : AudioType::Raw;
    if (std::string e = plan_batch(files, dir, s.type == AudioType::Raw ? ".raw" : ".wav", &items); !e.empty()) {
      return usage_error(kCommand, e);
    }
  }

  return convert_items(kCommand, "decoding", items, jobs, s.quiet,
                       [&](const Codec &codec, const BatchItem &item, bool quiet) {
                         Settings one = s;
                         one.quiet = quiet;
                         return decode_one(codec, item.input, item.output, one);
                       });
}
