// qkd info: what a .qkd file holds, and with --frames the decoded parameters
// of every frame, as CSV or JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/qkd/audio_io.h"
#include "tools/qkd/cli.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/commands.h"
#include "tools/qkd/frame_info.h"

namespace {

using namespace qkdtool;

constexpr const char *kCommand = "info";
constexpr double kFrameSeconds = 0.0225;
constexpr double kCodedBitRate = 67.0 * 8000.0 / 180.0;
constexpr double kStoredBitRate = 9.0 * 8.0 * 8000.0 / 180.0;

constexpr const char *kIndexNames[16] = {"pv",    "pitch", "lsf1", "lsf2", "lsf3", "lsf4", "lsf5", "lsf6",
                                         "lsf7",  "lsf8",  "lsf9", "lsf10", "amp1", "amp2", "amp3", "energy"};

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string number(double v, const char *format) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void print_csv(const std::vector<FrameRow> &rows) {
  std::string header = "frame";
  for (const char *n : kIndexNames) header += std::string(",i_") + n;
  header += ",pitch_hz,voicing,energy_db";
  for (int i = 1; i <= 10; ++i) header.append(",lsf").append(std::to_string(i)).append("_hz");
  std::puts(header.c_str());
  for (std::size_t f = 0; f < rows.size(); ++f) {
    const FrameRow &r = rows[f];
    std::string line = std::to_string(f);
    for (uint16_t i : r.indices) line.append(",").append(std::to_string(i));
    line += "," + number(r.pitchHz, "%.3f") + "," + number(r.voicing, "%.4f") + "," + number(r.energyDb, "%.3f");
    for (float l : r.lsfHz) line.append(",").append(number(l, "%.2f"));
    std::puts(line.c_str());
  }
}

std::string json_frame(std::size_t f, const FrameRow &r) {
  std::string s = "{\"frame\": " + std::to_string(f) + ", \"indices\": {";
  for (int i = 0; i < 16; ++i) s += (i ? ", " : "") + json_text(kIndexNames[i]) + ": " + std::to_string(r.indices[i]);
  s += "}, \"pitch_hz\": " + number(r.pitchHz, "%.3f") + ", \"voicing\": " + number(r.voicing, "%.4f") +
       ", \"energy_db\": " + number(r.energyDb, "%.3f") + ", \"lsf_hz\": [";
  for (int i = 0; i < 10; ++i) s += (i ? ", " : "") + number(r.lsfHz[i], "%.2f");
  return s + "]}";
}

}  // namespace

int run_info(int argc, char **argv) {
  CLI::App app{
      "usage: qkd info [OPTIONS] FILE.qkd\n\n"
      "Shows what a .qkd file holds: its frame count, duration, bit rate and trailing bytes.\n"
      "With --frames, one row per frame (numbered from 0): the sixteen quantization indices\n"
      "and the decoded pitch (Hz), voicing (0..1), residual energy (dB) and the ten line\n"
      "spectral frequencies (Hz), as CSV, or with --json as JSON.",
      "qkd info"};
  std::string path;
  bool frames = false;
  bool json = false;
  app.add_option("file", path, "the .qkd file ('-' for standard input)")->required();
  app.add_flag("--frames", frames, "the decoded parameters of every frame");
  app.add_flag("--json", json, "JSON in place of text (or of CSV with --frames)");
  int code = 0;
  if (!parse_command_line(app, argc, argv, &code)) return code;

  std::vector<uint8_t> bytes;
  if (std::string e = read_file(path, &bytes); !e.empty()) {
    report(kCommand, shown_input(path), e);
    return 1;
  }
  if (bytes.empty()) {
    report(kCommand, shown_input(path), "empty input: no frames");
    return 1;
  }
  const std::size_t count = bytes.size() / kFrameBytes;
  const std::size_t trailing = bytes.size() % kFrameBytes;
  if (trailing != 0) {
    report(kCommand, shown_input(path),
           "warning: the last " + std::to_string(trailing) + " bytes are not a whole frame and are ignored");
  }
  std::vector<FrameRow> rows;
  if (frames) {
    if (std::string e = frame_parameters(bytes, &rows); !e.empty()) {
      report(kCommand, shown_input(path), e);
      return 1;
    }
  }
  const double duration = static_cast<double>(count) * kFrameSeconds;

  if (json) {
    std::printf("{\"file\": %s, \"frames\": %zu, \"duration_s\": %s, \"bit_rate\": %s, \"stored_bit_rate\": %s, "
                "\"trailing_bytes\": %zu",
                json_text(path).c_str(), count, number(duration, "%.4f").c_str(), number(kCodedBitRate, "%.1f").c_str(),
                number(kStoredBitRate, "%.0f").c_str(), trailing);
    if (frames) {
      std::fputs(", \"frame_parameters\": [", stdout);
      for (std::size_t f = 0; f < rows.size(); ++f) std::printf("%s\n  %s", f ? "," : "", json_frame(f, rows[f]).c_str());
      std::fputs("]", stdout);
    }
    std::puts("}");
    return 0;
  }
  if (frames) {
    print_csv(rows);
    return 0;
  }
  std::printf("file:      %s\n", shown_input(path).c_str());
  std::printf("frames:    %zu (22.5 ms, 67 bits in 9 bytes each)\n", count);
  std::printf("duration:  %.3f s\n", duration);
  std::printf("bit rate:  %.1f bit/s coded, %.0f bit/s as stored\n", kCodedBitRate, kStoredBitRate);
  std::printf("trailing:  %zu bytes%s\n", trailing, trailing ? " (ignored)" : "");
  return 0;
}
