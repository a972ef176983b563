// qkd info: what a .qkd file holds, and with --frames the decoded parameters
// of every frame, as CSV or JSON.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qkd/cli.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/commands.h"
#include "tools/qkd/frame_info.h"
#include "tools/qkd/input_file.h"
#include "tools/qkd/options.h"
#include "tools/qkd/output_file.h"

namespace {

using namespace qkdtool;
using nlohmann::ordered_json;

constexpr const char *kCommand = "info";
// 180 / 8000 = 0.0225 s. The double keeps this from being an integer division, which would give 0.
constexpr double kFrameSeconds = double{kFrameSamples} / kSampleRate;
// 67 * 8000 / 180 = 2977.8 bit/s, counting the bits a frame uses.
constexpr double kCodedBitRate = double{qkd::kFrameBits} * kSampleRate / kFrameSamples;
// 9 * 8 * 8000 / 180 = 3200 bit/s, counting the whole bytes a frame takes in the file.
constexpr double kStoredBitRate = double{kFrameBytes} * 8.0 * kSampleRate / kFrameSamples;

// In the order of FrameRow::indices, since both outputs pair name and value by position: as CSV
// columns with "i_" in front, as JSON keys without it.
constexpr const char *kIndexNames[16] = {"pv",   "pitch", "lsf1", "lsf2",  "lsf3", "lsf4", "lsf5", "lsf6",
                                         "lsf7", "lsf8",  "lsf9", "lsf10", "amp1", "amp2", "amp3", "energy"};

std::string number(double v, const char *format) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Rounded to `decimals` places, so that JSON shows the digits that mean something.
double rounded(double v, int decimals) {
  // rounded(2977.78, 1) scales to 29777.8, rounds to 29778 and gives 2977.8.
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Unvoiced frames have no pitch: the decoder's pitch there is a placeholder.
bool voiced(const FrameRow &r) { return r.voicing > 0.0f; }

// The columns must stay in the order in which csv_row writes its values: the frame, 16 indices,
// pitch, voicing, energy and 10 line spectral frequencies, 30 in all.
std::string csv_header() {
  std::string header = "frame";
  for (const char *n : kIndexNames) header += std::string(",i_") + n;
  header += ",pitch_hz,voicing,energy_db";
  for (int i = 1; i <= 10; ++i) header.append(",lsf").append(std::to_string(i)).append("_hz");
  return header;
}

std::string csv_row(std::size_t f, const FrameRow &r) {
  std::string line = std::to_string(f);
  for (uint16_t i : r.indices) line.append(",").append(std::to_string(i));
  // An unvoiced frame leaves the pitch field empty but keeps both commas, so the later columns do
  // not shift.
  line += "," + (voiced(r) ? number(r.pitchHz, "%.3f") : std::string()) + "," + number(r.voicing, "%.4f") + "," +
          number(r.energyDb, "%.3f");
  for (float l : r.lsfHz) line.append(",").append(number(l, "%.2f"));
  return line;
}

// ordered_json keeps the keys in the order they are added here; the plain json type would sort
// them by name.
ordered_json json_frame(std::size_t f, const FrameRow &r) {
  ordered_json indices = ordered_json::object();
  for (int i = 0; i < 16; ++i) indices[kIndexNames[i]] = r.indices[static_cast<std::size_t>(i)];
  ordered_json lsf = ordered_json::array();
  for (float l : r.lsfHz) lsf.push_back(rounded(l, 2));
  ordered_json row;
  row["frame"] = f;
  row["indices"] = std::move(indices);
  // null, not 0, tells a reader that there is no pitch. Both branches are wrapped because the
  // conditional needs one common type.
  row["pitch_hz"] = voiced(r) ? ordered_json(rounded(r.pitchHz, 3)) : ordered_json(nullptr);
  row["voicing"] = rounded(r.voicing, 4);
  row["energy_db"] = rounded(r.energyDb, 3);
  row["lsf_hz"] = std::move(lsf);
  return row;
}

}  // namespace

// Reads the input to its end before printing any results, because the counts come first in the
// summary and the JSON. The plain summary needs only the number of bytes; --frames also keeps the
// bytes and decodes them afterwards.
int run_info(int argc, char **argv) {
  CLI::App app{
      "usage: qkd info [OPTIONS] FILE.qkd\n\n"
      "Shows what a .qkd file holds: its frame count, duration, bit rate and trailing bytes.\n"
      "With --frames, one row per frame (numbered from 0): the sixteen quantization indices\n"
      "and the decoded pitch (Hz; empty for unvoiced frames), voicing (0..1), residual\n"
      "energy (dB) and the ten line spectral frequencies (Hz), as CSV, or with --json as JSON.",
      "qkd info"};
  use_own_usage(app);
  std::string path;
  bool frames = false;
  bool json = false;
  app.add_option("file", path, "the .qkd file ('-' for standard input)")->required();
  app.add_flag("--frames", frames, "the decoded parameters of every frame");
  app.add_flag("--json", json, "JSON in place of text (or of CSV with --frames)");
  int code = 0;
  if (!parse_command_line(app, kCommand, argc, argv, &code)) return code;

  // The rows would be appended to the file they describe.
  if (same_file(path, "-")) {
    report(kCommand, shown_output("-"), "is the input file too: writing onto it would destroy it");
    return 1;
  }
  InputFile input;
  if (std::string e = input.open(path); !e.empty()) {
    report(kCommand, shown_input(path), e);
    return 1;
  }
  // The frames carry no header to check, so another kind of file would otherwise be counted as
  // frames. head() goes back to where it started, so these 12 bytes are still part of the total
  // below.
  if (const std::string what = container_of(input.head(12)); !what.empty()) {
    report(kCommand, shown_input(path), "this looks like " + what + ", not .qkd frames");
    return 1;
  }
  // Counted as it is read; kept only when every frame is shown.
  std::vector<uint8_t> bytes;
  int64_t total = 0;
  std::vector<uint8_t> block(1 << 16);
  // A count of 0 ends the loop at the end of the input and after a failure alike, which is why
  // input.error() is checked next.
  for (std::size_t n; (n = input.read(block.data(), block.size())) > 0;) {
    total += static_cast<int64_t>(n);
    if (frames) bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (!input.error().empty()) {
    report(kCommand, shown_input(path), input.error());
    return 1;
  }
  if (total == 0) {
    report(kCommand, shown_input(path), "empty input: no frames");
    return 1;
  }
  // 100 bytes are 11 frames and 1 trailing byte, lasting 11 * 0.0225 = 0.2475 s. Fewer than 9
  // bytes are not an error: they give 0 frames and the warning.
  const int64_t count = total / kFrameBytes;
  const int64_t trailing = total % kFrameBytes;
  if (trailing != 0) {
    report(kCommand, shown_input(path),
           "warning: the last " + count_of(trailing, "byte is", "bytes are") + " not a whole frame and ignored");
  }
  const double duration = static_cast<double>(count) * kFrameSeconds;
  // Every value through the JSON library; with --frames the rows follow one by one.
  const auto dump = [](const ordered_json &j) {
    // An indent of -1 puts everything on one line. The replace handler matters for the file name:
    // by default dump() throws on bytes that are not UTF-8.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  if (json) {
    ordered_json doc;
    doc["file"] = path;  // a name that is not UTF-8 gets U+FFFD where its bytes do not decode
    doc["frame_count"] = count;
    doc["duration_s"] = rounded(duration, 4);
    doc["bit_rate"] = rounded(kCodedBitRate, 1);
    doc["stored_bit_rate"] = rounded(kStoredBitRate, 0);
    doc["trailing_bytes"] = trailing;
    std::string text = dump(doc);
    if (!frames) {
      std::puts(text.c_str());
      return finish_standard_output(kCommand);
    }
    text.pop_back();  // the closing brace: the rows come first
    // Leaves the object open after `"frames":[`, so the rows can be streamed into it without one
    // document holding them all. The "]}" after the loop closes both.
    std::fputs((text + "," + dump("frames") + ":[").c_str(), stdout);
  } else if (frames) {
    std::puts(csv_header().c_str());
  }
  if (frames) {
    // The rows a slice at a time (each frame is dequantized on its own).
    constexpr std::size_t kSlice = 4096;
    std::vector<FrameRow> rows;
    // Bounds the decoded rows held at a time: 10000 frames go in slices of 4096, 4096 and 1808.
    // With no whole frame the loop does not run, and JSON shows an empty array.
    for (std::size_t first = 0; first < static_cast<std::size_t>(count); first += kSlice) {
      const std::size_t n = std::min<std::size_t>(kSlice, static_cast<std::size_t>(count) - first);
      // count leaves out the trailing bytes, so the end of a slice cannot pass the end of bytes.
      const std::vector<uint8_t> slice(bytes.begin() + static_cast<std::ptrdiff_t>(first * kFrameBytes),
                                       bytes.begin() + static_cast<std::ptrdiff_t>((first + n) * kFrameBytes));
      if (std::string e = frame_parameters(slice, &rows); !e.empty()) {
        report(kCommand, shown_input(path), e);
        return 1;
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t f = first + i;
        if (json) {
          // The comma goes before a row, and the test is on the frame number in the file, not in
          // the slice; otherwise the first row of each later slice would lack its comma.
          std::fputs(((f == 0 ? "\n" : ",\n") + dump(json_frame(f, rows[i]))).c_str(), stdout);
        } else {
          std::puts(csv_row(f, rows[i]).c_str());
        }
      }
    }
    if (json) std::puts("]}");
    return finish_standard_output(kCommand);
  }
  // The summary goes to stdout, while the warning about trailing bytes was a report of its own;
  // the count is shown here even when it is 0.
  std::printf("file:      %s\n", shown_input(path).c_str());
  std::printf("frames:    %lld (22.5 ms, 67 bits in 9 bytes each)\n", static_cast<long long>(count));
  std::printf("duration:  %.3f s\n", duration);
  std::printf("bit rate:  %.1f bit/s coded, %.0f bit/s as stored\n", kCodedBitRate, kStoredBitRate);
  std::printf("trailing:  %s%s\n", count_of(trailing, "byte", "bytes").c_str(), trailing ? " (ignored)" : "");
  return finish_standard_output(kCommand);
}
