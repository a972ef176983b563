// qkd encode: any audio file libsndfile reads, or raw PCM, to .qkd frames,
// through the encoder provider's registered stream functions.
#include <algorithm>
#include <cmath>
#include <cstdio>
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

constexpr const char *kCommand = "encode";

// The choices shared by all inputs of one run. An effort of 0 means that --effort was not given,
// as the option itself admits 1 to 4; encode_one hands the number on in perceptual mode only.
struct Settings {
  AudioType type = AudioType::Auto;
  bool quiet = false;
  bool flush = true;
  qkd::EncoderMode mode = qkd::ENCODER_MODE_REFERENCE;
  int effort = 0;
};

using qkd::kFlushFrames;

// Samples of the first block, read before the output is opened: an input that
// fails at once leaves nothing behind.
constexpr std::size_t kFirstBlock = 4096;

// The percentage needs no conversion, because clipped and samples are both counted after
// resampling. The clipped count does: 10 clipped samples from a 48000 Hz input are told as 10 *
// 48000 / 8000 = 60, with "about" since the scaling is an estimate. An audio.samples of 0 gives 0
// %, not a division by zero.
std::string clip_warning(const AudioSource &audio) {
  const double share =
      audio.samples > 0 ? 100.0 * static_cast<double>(audio.clipped) / static_cast<double>(audio.samples) : 0.0;
  char text[200];
  if (audio.sourceRate == kSampleRate) {
    std::snprintf(text, sizeof text, "warning: %lld of %lld samples clipped to the 16-bit range (%.3f%%)",
                  static_cast<long long>(audio.clipped), static_cast<long long>(audio.sourceFrames), share);
  } else {
    // Counted at 8000 Hz; told in the input's own samples.
    const auto inInput =
        static_cast<long long>(std::llround(static_cast<double>(audio.clipped) * audio.sourceRate / kSampleRate));
    std::snprintf(text, sizeof text, "warning: about %lld of %lld input samples clipped to the 16-bit range (%.3f%%)",
                  inInput, static_cast<long long>(audio.sourceFrames), share);
  }
  return text;
}

// Converts one input and returns 0 or 1, each failure reported before the return. The steps run
// from the cheapest refusal to the last: open and read a first block, open the output, encode,
// look for errors, and commit only when there were none.
int encode_one(const Codec &codec, const std::string &in, const std::string &out, const Settings &s) {
  AudioSource audio;
  if (std::string e = audio.open(in, s.type); !e.empty()) {
    report(kCommand, shown_input(in), e);
    return 1;
  }
  std::vector<int16_t> first(kFirstBlock);
  // Shrunk to what was really read, so that first.size() is the count the reader below replays and
  // an empty vector means an input without samples.
  first.resize(audio.read(first.data(), first.size()));
  if (!audio.error().empty()) {
    report(kCommand, shown_input(in), audio.error());
    return 1;
  }
  if (first.empty()) {
    report(kCommand, shown_input(in), "empty input: no samples to encode");
    return 1;
  }
  OutputFile file;
  if (std::string e = file.open(out, in); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }

  // The input, then (with the flush) silence to a whole frame and two frames more.
  std::size_t firstTaken = 0;
  // Samples handed out by earlier calls, silence included. It is updated at the end of a call, so
  // within one the samples just read must be added to it.
  int64_t given = 0;
  // Below 0 the end of the input has not been seen; 0 means that nothing is left to give.
  int64_t silence = -1;  // samples of silence still to come once the input has ended
  // Serves the block already read, then the rest of the input, then the silence, and one call may
  // cross from one to the next. It returns fewer than n samples only when all three are used up or
  // the input failed.
  const SampleReader reader = [&](int16_t *dest, std::size_t n) {
    std::size_t done = 0;
    if (firstTaken < first.size()) {
      done = std::min(n, first.size() - firstTaken);
      std::copy_n(first.begin() + static_cast<std::ptrdiff_t>(firstTaken), done, dest);
      firstTaken += done;
    }
    if (done < n && silence < 0) {
      done += audio.read(dest + done, n - done);
      // A short read without an error is the end of the input. After an error silence stays
      // negative, so a broken input is not padded as if it had ended.
      if (done < n && audio.error().empty()) {
        const int64_t total = given + static_cast<int64_t>(done);
        // With 180 samples to a frame and a flush of two frames, an input of 1000 samples is
        // rounded up to 1080 and gets 80 + 360 = 440 samples of silence, 8 whole frames in all. An
        // input of exactly 1080 gets just the 360. Without the flush nothing is added, not even to
        // fill the last frame.
        silence =
            s.flush ? (total + kFrameSamples - 1) / kFrameSamples * kFrameSamples - total + kFlushFrames * kFrameSamples
                    : 0;
      }
    }
    if (done < n && silence > 0) {
      // The silence may be longer than the room left in dest; what does not fit stays in silence
      // for the next call.
      const auto pad = static_cast<std::size_t>(std::min<int64_t>(silence, static_cast<int64_t>(n - done)));
      std::fill_n(dest + done, pad, int16_t{0});
      done += pad;
      silence -= static_cast<int64_t>(pad);
    }
    given += static_cast<int64_t>(done);
    return done;
  };
  const ByteWriter writer = [&](const uint8_t *data, std::size_t n) { return file.write(data, n); };

  std::string error;
  {
    // The bar lives in this inner block, so it is destroyed before any of the messages below are
    // printed.
    Progress bar(!s.quiet, "encoding " + shown_input(in));
    const ProgressFn update = [&](float p) { bar.update(p); };
    // Both encoders take the same reader, writer and progress callbacks, so the padding above
    // applies to either. The effort has a meaning for the engine's search alone.
    error = s.mode == qkd::ENCODER_MODE_REFERENCE
                ? codec.encode(reader, audio.expected, writer, update)
                : encode_with_engine(reader, audio.expected, s.mode, s.effort, writer, update);
  }
  // Looked at before the encoder's own result: the reader can only answer a failed read with a
  // short count, which looks like the end of the input, so the encoder may well have succeeded on
  // part of it.
  if (!audio.error().empty()) {
    report(kCommand, shown_input(in), audio.error());
    return 1;
  }
  if (!error.empty()) {
    report(kCommand, shown_output(out), error);
    return 1;
  }
  if (audio.droppedBytes != 0) {
    report(kCommand, shown_input(in), "warning: odd length; the last byte, half a sample, is ignored");
  }
  if (audio.clipped != 0) report(kCommand, shown_input(in), clip_warning(audio));
  // The last step, after the input's and the encoder's errors have been ruled out. The warnings
  // above do not stop it or change the exit code.
  if (std::string e = file.commit(); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  return 0;
}

}  // namespace

// Parses the options into one Settings, rejects combinations the parser cannot check by itself,
// and turns both forms of the command line into a list of input and output pairs for
// convert_items, which calls encode_one through the lambda.
int run_encode(int argc, char **argv) {
  CLI::App app{
      "usage: qkd encode [OPTIONS] IN OUT.qkd\n       qkd encode [OPTIONS] IN... -d DIR\n\n"
      "Encodes speech to .qkd (2978 bit/s, 22.5 ms frames of 9 bytes).\n"
      "IN is any audio file libsndfile reads (WAV, FLAC, Ogg Vorbis, AIFF, ...), at any\n"
      "sample rate, channel count and sample format: it is mixed down to mono, resampled\n"
      "to 8000 Hz and converted to 16-bit (clipped samples are counted and reported).\n"
      "A .raw file is raw PCM: 8000 Hz, 16-bit signed little-endian, mono, no header;\n"
      "any other input must start with an audio file header (raw PCM on standard input\n"
      "needs -t raw). '-' is standard input or output. A file output appears only when\n"
      "it is complete.",
      "qkd encode"};
  use_own_usage(app);
  std::vector<std::string> files;
  std::string dir;
  int jobs = default_jobs();
  std::string type = "auto";
  Settings s;
  app.add_option("files", files, "IN OUT, or the inputs with -d")->required();
  app.add_option("-d,--dir", dir, "write DIR/<name>.qkd for every input");
  app.add_option("-j,--jobs", jobs, "conversions at a time with -d (default: the machine's cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("-t,--type", type,
                 "input type: auto (raw PCM for a .raw name, else by the file's header), raw, or wav (any file "
                 "libsndfile reads)")
      ->check(CLI::IsMember({"auto", "raw", "wav"}));
  app.add_flag("-q,--quiet", s.quiet, "no progress bar");
  // Kept as text while parsing, so that IsMember can check the spelling; it becomes the enum value
  // once the command line is accepted.
  std::string mode = "reference";
  app.add_option("--mode", mode,
                 "reference: the plug-in's encoder, the analysis' own frames (default);\n"
                 "perceptual: frames chosen by decoding candidates, clearer speech, slower")
      ->check(CLI::IsMember({"reference", "perceptual"}));
  app.add_option("--effort", s.effort,
                 "perceptual mode's search size, 1 (fastest) to 4 (every field, guarded); default 4")
      ->check(CLI::Range(1, 4));
  bool noFlush = false;
  app.add_flag("--no-flush", noFlush,
               "do not add the two frames of silence that bring the end of the input out of the codec's delay\n"
               "(the output is then exactly what the encoder stream makes of the input)");
  if (!audio_files_supported()) app.footer(kRawOnlyNote);
  int code = 0;
  if (!parse_command_line(app, kCommand, argc, argv, &code)) return code;
  parse_audio_type(type, &s.type);
  // Asks whether the option was typed, not what its value is, so that an explicit --effort in
  // reference mode is refused and not silently ignored.
  if (app.count("--effort") != 0 && mode != "perceptual") {
    return usage_error(kCommand, "--effort " + std::to_string(s.effort) + ": it sizes --mode perceptual's search only");
  }
  s.flush = !noFlush;
  s.mode = mode == "perceptual" ? qkd::ENCODER_MODE_PERCEPTUAL : qkd::ENCODER_MODE_REFERENCE;

  std::vector<BatchItem> items;
  if (dir.empty()) {
    // Without -d the two names are input and output by position, so one name or three are refused.
    if (files.size() != 2) return usage_error(kCommand, "expected IN and OUT (or several inputs with -d DIR)");
    items.push_back({files[0], files[1]});
  } else if (std::string e = plan_batch(files, dir, ".qkd", &items); !e.empty()) {
    return usage_error(kCommand, e);
  }

  return convert_items(kCommand, "encoding", items, jobs, s.quiet,
                       [&](const Codec &codec, const BatchItem &item, bool quiet) {
                         // Each conversion gets its own copy, as quiet is decided per call and s
                         // is captured by reference for all of them.
                         Settings one = s;
                         one.quiet = quiet;
                         return encode_one(codec, item.input, item.output, one);
                       });
}
