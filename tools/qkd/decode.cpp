// qkd decode: .qkd frames to WAV or raw PCM through the decoder provider's
// registered stream functions, with time warp, comfort noise in place of lost
// frames and resampling of the result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tools/qkd/audio_io.h"
#include "tools/qkd/batch.h"
#include "tools/qkd/cli.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/commands.h"
#include "tools/qkd/input_file.h"
#include "tools/qkd/options.h"
#include "tools/qkd/output_file.h"
#include "tools/qkd/progress.h"

namespace {

using namespace qkdtool;

constexpr const char *kCommand = "decode";

// One set of choices for the whole command. Each conversion works on its own copy, in which only
// `quiet` may differ.
struct Settings {
  float warp = 1.0f;
  std::vector<Gap> gaps;  // as given; checked against each input's frame count
  int rate = kSampleRate;
  AudioType type = AudioType::Auto;  // of the output; Auto: by its name
  bool quiet = false;
  qkd::DecoderMode mode = qkd::DECODER_MODE_REFERENCE;
  uint32_t enhanceStages = qkd::ENHANCE_STAGES_ALL;
};

// The enhanced decoding's stages by name, as --enhance-stages takes them.
constexpr std::pair<const char *, uint32_t> kStageNames[] = {{"noise", qkd::ENHANCE_STAGE_NOISE},
                                                             {"learned", qkd::ENHANCE_STAGE_LEARNED}};

// Names come in the table's order and in the form parse_stages accepts, so 0 gives "none".
std::string stage_list(uint32_t stages) {
  std::string text;
  for (const auto &[name, bit] : kStageNames)
    if ((stages & bit) != 0) text += (text.empty() ? "" : ",") + std::string(name);
  return text.empty() ? "none" : text;
}

// Stores the stages in *out only on success. "none" counts only when it is the whole text, so
// "noise,none" is refused. Naming a stage twice changes nothing.
std::string parse_stages(const std::string &text, uint32_t *out) {
  uint32_t stages = 0;
  if (text == "none") {
    *out = 0;
    return "";
  }
  std::size_t start = 0;
  // The comparison includes the end of the text, so an empty name is seen and refused: both an
  // empty list and the trailing comma of "noise," fail. For "noise,learned" the names end at 5 and
  // 13, and start then becomes 14, which ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, end - start);
    uint32_t bit = 0;
    for (const auto &[known, b] : kStageNames)
      if (name == known) bit = b;
    if (bit == 0) return "--enhance-stages: unknown stage '" + name + "' (known: noise, learned, or none)";
    stages |= bit;
    start = end + 1;
  }
  *out = stages;
  return "";
}

std::string trailing_warning(int64_t bytes) {
  // With 9-byte frames, 20 bytes are two frames and 2 ignored bytes.
  const int64_t extra = bytes % kFrameBytes;
  return "warning: " + count_of(bytes, "byte", "bytes") + " is not a whole number of " + std::to_string(kFrameBytes) +
         "-byte frames; the last " + count_of(extra, "byte is", "bytes are") + " ignored";
}

// Converts one file and reports its own errors, returning 0 or 1. It checks the output type, then
// the input, and opens the output only after those pass. It may run on several threads at once, so
// it keeps its state in locals and takes the codec and settings as const.
int decode_one(const Codec &codec, const std::string &in, const std::string &out, const Settings &s) {
  AudioType type = s.type;
  // Standard output has no extension to go by, so it gets raw PCM unless a type was given. A name
  // that leaves the type at Auto is refused below.
  if (type == AudioType::Auto) type = out == "-" ? AudioType::Raw : audio_type_of(out);
  if (type == AudioType::Auto) {
    report(kCommand, shown_output(out), "unsupported output type: name it .wav or .raw, or give --type");
    return 1;
  }
  if (std::string e = check_audio_type(type); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  InputFile input;
  if (std::string e = input.open(in); !e.empty()) {
    report(kCommand, shown_input(in), e);
    return 1;
  }
  const std::string head = input.head(12);
  // Looked at before the test for emptiness, so that a file which could not be read is not called
  // empty.
  if (!input.error().empty()) {
    report(kCommand, shown_input(in), input.error());
    return 1;
  }
  if (head.empty()) {
    report(kCommand, shown_input(in), "empty input: no frames to decode");
    return 1;
  }
  if (const std::string what = container_of(head); !what.empty()) {
    report(kCommand, shown_input(in), "this looks like " + what + ", not .qkd frames (qkd encode makes .qkd of it)");
    return 1;
  }
  // Negative when the length is not known beforehand. The checks on whole frames and trailing
  // bytes are then made after decoding, from the bytes actually read.
  const int64_t size = input.size();
  const int64_t whole = size >= 0 ? size / kFrameBytes : -1;
  if (size >= 0 && size % kFrameBytes != 0) report(kCommand, shown_input(in), trailing_warning(size));
  if (whole == 0) {
    report(kCommand, shown_input(in), "no whole frame to decode");
    return 1;
  }
  DecodeOptions options;
  options.warp = s.warp;
  options.gaps = s.gaps;
  options.enhanceStages = s.enhanceStages;
  // Works on this file's copy, because the limit depends on its own frame count. When that is
  // unknown the gaps are only sorted and merged, and the decoder finds one that reaches too far.
  if (std::string e = normalize_gaps(&options.gaps, whole); !e.empty()) {
    report(kCommand, shown_input(in), e);
    return 1;
  }

  OutputFile file;
  if (std::string e = file.open(out, in, type == AudioType::Wav); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  AudioSink sink;
  // The sink gets an upper bound on the decoded samples, or -1 when the input's length is unknown.
  if (std::string e = sink.open(&file, type, s.rate, whole >= 0 ? max_decoded_samples(whole, s.warp) : -1);
      !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  const ByteReader reader = [&](uint8_t *dest, std::size_t n) { return input.read(dest, n); };
  const SampleWriter writer = [&](const int16_t *pcm, std::size_t n) { return sink.write(pcm, n); };
  DecodeReport seen;
  std::string error;
  {
    const bool enhanced = s.mode == qkd::DECODER_MODE_ENHANCED;
    // The bar lives only in this block, so it is gone before the messages below are printed.
    Progress bar(!s.quiet, "decoding " + shown_input(in) + (enhanced ? " (enhanced)" : ""));
    const ProgressFn update = [&](float p) { bar.update(p); };
    error = s.mode == qkd::DECODER_MODE_REFERENCE
                ? codec.decode(reader, size, options, writer, &seen, update)
                : decode_with_engine(reader, size, options, s.mode, writer, &seen, update);
  }
  // Comes before the decoder's error: a failed read reaches the decoder only as a short count,
  // which it takes for the end of the input. It could then report success, or blame a gap.
  if (!input.error().empty()) {
    report(kCommand, shown_input(in), input.error());
    return 1;
  }
  if (!error.empty()) {
    report(kCommand, seen.inputFault ? shown_input(in) : shown_output(out), error);
    return 1;
  }
  // The checks put off above for an input of unknown length, now that seen.bytes tells how much
  // there was.
  if (size < 0) {
    if (seen.bytes % kFrameBytes != 0) report(kCommand, shown_input(in), trailing_warning(seen.bytes));
    if (seen.bytes < kFrameBytes) {
      report(kCommand, shown_input(in), "no whole frame to decode");
      return 1;
    }
  }
  if (std::string e = sink.finish(); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  // At 48000 Hz, 600 clipped output samples are reported as 600 * 8000 / 48000 = 100 decoded ones.
  if (sink.clipped != 0) {
    // Counted at the output rate; told in decoded samples.
    const auto decoded = static_cast<long long>(
        std::llround(static_cast<double>(sink.clipped) * kSampleRate / static_cast<double>(s.rate)));
    report(kCommand, shown_output(out),
           "warning: about " + count_of(decoded, "decoded sample", "decoded samples") + " of " +
               std::to_string(sink.received) + " clipped to the 16-bit range by resampling");
  }
  // More than half must be at the limit: of 100 samples, 50 give no warning and 51 do. The file is
  // still written and the exit status is unchanged.
  if (sink.received > 0 && 2 * sink.at_limit > sink.received) {
    report(kCommand, shown_input(in),
           "warning: most of the output is at the +-32000 limit: this is probably not speech coded by qkd");
  }
  // The last step that can fail. Each error return above leaves the output uncommitted.
  if (std::string e = file.commit(); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  // The reference samples are the default and go unsaid.
  if (s.mode == qkd::DECODER_MODE_ENHANCED && !s.quiet)
    report(
        kCommand, shown_output(out),
        s.enhanceStages == qkd::ENHANCE_STAGES_ALL
            ? "enhanced decoding, not the reference samples"
            : "enhanced decoding with only the stages " + stage_list(s.enhanceStages) + ", not the reference samples");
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
  use_own_usage(app);
  std::vector<std::string> files;
  std::string dir;
  int jobs = default_jobs();
  // Warp and rate stay text here, so parse_warp and parse_rate check them and word the errors.
  std::string warp = "1";
  std::string rate = "8000";
  std::vector<std::string> gaps;
  std::string type = "auto";
  Settings s;
  app.add_option("files", files, "IN.qkd OUT, or the inputs with -d")->required();
  app.add_option("-d,--dir", dir, "write DIR/<name>.wav (or .raw with --type raw) for every input");
  app.add_option("-j,--jobs", jobs, "conversions at a time with -d (default: the machine's cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("--warp", warp,
                 "time warp, 0.2 to 5.0: above 1 slower and longer, below 1 faster and shorter (default 1)")
      ->type_name("FLOAT");
  // A vector option would otherwise go on taking the arguments after it, and `--gap 3:2 in.qkd
  // out.wav` would lose its file names.
  app.add_option("--gap", gaps,
                 "FRAME:COUNT: comfort noise in place of COUNT frames from frame FRAME, as a host conceals "
                 "lost frames (repeatable)")
      ->allow_extra_args(false)
      ->type_name("FRAME:COUNT");
  app.add_option("--rate", rate,
                 "sample rate of the output in Hz, a whole number from 1000 to 384000 (default 8000); other rates "
                 "than 8000 are resampled")
      ->type_name("HZ");
  app.add_option("-t,--type", type, "output type: wav or raw (default: by the output's name)")
      ->check(CLI::IsMember({"auto", "raw", "wav"}));
  bool enhance = false;
  app.add_flag("--enhance", enhance,
               "enhanced decoding: the same frames heard clearer, not the reference samples (default: reference)");
  std::string stages;
  // Kept so that its count can tell an option given from one left out.
  const CLI::Option *stagesOption =
      app.add_option(
             "--enhance-stages", stages,
             "the enhanced decoding with only these of its stages, to measure what each does: a comma-separated "
             "list of noise, learned, or none (implies --enhance)")
          ->type_name("LIST");
  app.add_flag("-q,--quiet", s.quiet, "no progress bar");
  if (!audio_files_supported()) app.footer(kRawOnlyNote);
  int code = 0;
  if (!parse_command_line(app, kCommand, argc, argv, &code)) return code;
  if (enhance || stagesOption->count() > 0) s.mode = qkd::DECODER_MODE_ENHANCED;

  // Every setting is checked before any file is touched.
  if (std::string e = parse_warp(warp, &s.warp); !e.empty()) return usage_error(kCommand, e);
  // Without the option all stages stay on, as Settings has them.
  if (stagesOption->count() > 0) {
    if (std::string e = parse_stages(stages, &s.enhanceStages); !e.empty()) return usage_error(kCommand, e);
  }
  for (const std::string &g : gaps) {
    Gap gap;
    if (std::string e = parse_gap(g, &gap); !e.empty()) return usage_error(kCommand, e);
    s.gaps.push_back(gap);
  }
  if (std::string e = parse_rate(rate, &s.rate); !e.empty()) return usage_error(kCommand, e);
  // The parser has already admitted only auto, raw and wav, so the result is not looked at.
  parse_audio_type(type, &s.type);
  if (s.rate != kSampleRate && !audio_files_supported()) {
    return usage_error(
        kCommand, "--rate " + std::to_string(s.rate) + ": this qkd was built without libsoxr: it writes 8000 Hz only");
  }

  std::vector<BatchItem> items;
  if (dir.empty()) {
    if (files.size() != 2) return usage_error(kCommand, "expected IN.qkd and OUT (or several inputs with -d DIR)");
    items.push_back({files[0], files[1]});
  } else {
    // The type must be settled before planning, since it decides the extension of the output
    // names.
    if (s.type == AudioType::Auto) s.type = audio_files_supported() ? AudioType::Wav : AudioType::Raw;
    if (std::string e = plan_batch(files, dir, s.type == AudioType::Raw ? ".raw" : ".wav", &items); !e.empty()) {
      return usage_error(kCommand, e);
    }
  }

  return convert_items(kCommand, "decoding", items, jobs, s.quiet,
                       [&](const Codec &codec, const BatchItem &item, bool quiet) {
                         // A copy for each item: conversions can run on several threads, and
                         // whether to stay quiet is decided by convert_items.
                         Settings one = s;
                         one.quiet = quiet;
                         return decode_one(codec, item.input, item.output, one);
                       });
}
