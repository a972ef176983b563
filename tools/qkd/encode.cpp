// qkd encode: any audio file libsndfile reads, or raw PCM, to .qkd frames,
// through the encoder provider's registered stream functions.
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

struct Settings {
  AudioType type = AudioType::Auto;
  bool quiet = false;
  bool flush = true;
  qkd::EncoderMode mode = qkd::ENCODER_MODE_REFERENCE;
  int effort = 0;
};

// The encoder codes each frame one call late and the decoder's synthesis lags by
// about 120 samples more (300 in all): two frames of silence after the input bring
// its last samples out of the decoder.
constexpr std::size_t kFlushFrames = 2;

void add_flush(std::vector<int16_t> *pcm) {
  const std::size_t whole = (pcm->size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
  pcm->resize(whole + kFlushFrames * kFrameSamples, 0);
}

int encode_one(const Codec &codec, const std::string &in, const std::string &out, const Settings &s) {
  OutputFile file;
  if (std::string e = file.open(out); !e.empty()) {
    report(kCommand, shown_output(out), e);
    return 1;
  }
  InputAudio audio;
  if (std::string e = read_audio(in, s.type, &audio); !e.empty()) {
    report(kCommand, shown_input(in), e);
    return 1;
  }
  if (audio.pcm.empty()) {
    report(kCommand, shown_input(in), "empty input: no samples to encode");
    return 1;
  }
  if (audio.droppedBytes != 0) {
    report(kCommand, shown_input(in), "warning: odd length; the last byte, half a sample, is ignored");
  }
  if (audio.clipped != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "warning: %ld of %zu samples clipped to the 16-bit range (%.3f%%)",
                  audio.clipped, audio.pcm.size(), 100.0 * static_cast<double>(audio.clipped) /
                                                       static_cast<double>(audio.pcm.size()));
    report(kCommand, shown_input(in), text);
  }
  if (s.flush) add_flush(&audio.pcm);

  std::vector<uint8_t> frames;
  std::string error;
  {
    Progress bar(!s.quiet, "encoding " + shown_input(in));
    auto update = [&](float p) { bar.update(p); };
    error = s.mode == qkd::ENCODER_MODE_REFERENCE ? codec.encode(audio.pcm, &frames, update)
                                             : encode_with_engine(audio.pcm, s.mode, s.effort, &frames, update);
  }
  if (error.empty()) error = file.commit(frames);
  if (!error.empty()) {
    report(kCommand, shown_output(out), error);
    return 1;
  }
  return 0;
}

}  // namespace

int run_encode(int argc, char **argv) {
  CLI::App app{
      "usage: qkd encode [OPTIONS] IN OUT.qkd\n       qkd encode [OPTIONS] IN... -d DIR\n\n"
      "Encodes speech to .qkd (2978 bit/s, 22.5 ms frames of 9 bytes).\n"
      "IN is any audio file libsndfile reads (WAV, FLAC, Ogg Vorbis, AIFF, ...), at any\n"
      "sample rate, channel count and sample format: it is mixed down to mono, resampled\n"
      "to 8000 Hz and converted to 16-bit (clipped samples are counted and reported).\n"
      "A .raw file is raw PCM: 8000 Hz, 16-bit signed little-endian, mono, no header.\n"
      "'-' is standard input or output. The output appears only when it is complete.",
      "qkd encode"};
  std::vector<std::string> files;
  std::string dir;
  int jobs = default_jobs();
  std::string type = "auto";
  Settings s;
  app.add_option("files", files, "IN OUT, or the inputs with -d")->required();
  app.add_option("-d,--dir", dir, "write DIR/<name>.qkd for every input");
  app.add_option("-j,--jobs", jobs, "conversions at a time with -d (default: the machine's cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("-t,--type", type, "input type: auto (by name and header), raw, or wav (any file libsndfile reads)")
      ->check(CLI::IsMember({"auto", "raw", "wav"}));
  app.add_flag("-q,--quiet", s.quiet, "no progress bar");
  std::string mode = "reference";
  app.add_option("--mode", mode,
                 "reference: the plug-in's encoder, the analysis' own frames (default);\n"
                 "perceptual: frames chosen by decoding candidates, clearer speech, slower")
      ->check(CLI::IsMember({"reference", "perceptual"}));
  app.add_option("--effort", s.effort,
                 "perceptual mode's search size, 1 (fastest) to 4 (most candidates); default 2")
      ->check(CLI::Range(1, 4));
  bool noFlush = false;
  app.add_flag("--no-flush", noFlush,
               "do not add the two frames of silence that bring the end of the input out of the codec's delay\n"
               "(the output is then exactly what the encoder stream makes of the input)");
  if (!audio_files_supported()) app.footer(kRawOnlyNote);
  int code = 0;
  if (!parse_command_line(app, argc, argv, &code)) return code;
  parse_audio_type(type, &s.type);
  s.flush = !noFlush;
  s.mode = mode == "perceptual" ? qkd::ENCODER_MODE_PERCEPTUAL : qkd::ENCODER_MODE_REFERENCE;

  std::vector<BatchItem> items;
  if (dir.empty()) {
    if (files.size() != 2) return usage_error(kCommand, "expected IN and OUT (or several inputs with -d DIR)");
    items.push_back({files[0], files[1]});
  } else if (std::string e = plan_batch(files, dir, ".qkd", &items); !e.empty()) {
    return usage_error(kCommand, e);
  }

  return convert_items(kCommand, "encoding", items, jobs, s.quiet,
                       [&](const Codec &codec, const BatchItem &item, bool quiet) {
                         Settings one = s;
                         one.quiet = quiet;
                         return encode_one(codec, item.input, item.output, one);
                       });
}
