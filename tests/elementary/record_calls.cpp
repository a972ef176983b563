// Runs the golden vectors' encodings and decodings (and any further 8000 Hz
// 16-bit raw files given) through libqkd with the elementary functions'
// recorder on, and writes every distinct call as "function x y ours libm"
// (hex floats), libm being the C library's value for the same arguments.
// tests/elementary_check.py then judges both against the exact values.
//
//   record_calls OUT [speech.raw ...]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/elementary.h"
#include "qkd/qkd.h"

namespace {

using Call = std::tuple<std::string, double, double, double>;
std::set<Call> calls;

void record(const char *function, double x, double y, double result) { calls.emplace(function, x, y, result); }

double libm(std::string f, double x, double y) {
  if (f.ends_with("_f")) f.resize(f.size() - 2);
  if (f == "sin") return std::sin(x);
  if (f == "cos") return std::cos(x);
  if (f == "acos") return std::acos(x);
  if (f == "exp") return std::exp(x);
  if (f == "sinh") return std::sinh(x);
  if (f == "log") return std::log(x);
  if (f == "log2") return std::log2(x);
  if (f == "log10") return std::log10(x);
  return std::pow(x, y);
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "record_calls: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> read_pcm(const std::string &path) {
  const std::vector<uint8_t> bytes = read_file(path);
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return pcm;
}

std::vector<uint8_t> encode(const std::vector<int16_t> &pcm, int mode) {
  qkd_encoder *enc = qkd_encoder_create(mode, nullptr);
  std::vector<uint8_t> frames;
  std::vector<int16_t> block(QKD_FRAME_SAMPLES);
  uint8_t frame[QKD_FRAME_BYTES];
  // Two frames of zeros flush the stream, as the plug-in's encoder does.
  const std::size_t total = (pcm.size() + QKD_FRAME_SAMPLES - 1) / QKD_FRAME_SAMPLES + 2;
  for (std::size_t f = 0; f < total; ++f) {
    for (int i = 0; i < QKD_FRAME_SAMPLES; ++i) {
      const std::size_t at = f * QKD_FRAME_SAMPLES + i;
      block[i] = at < pcm.size() ? pcm[at] : 0;
    }
    qkd_encode(enc, block.data(), QKD_FRAME_SAMPLES, frame, sizeof frame);
    frames.insert(frames.end(), frame, frame + QKD_FRAME_BYTES);
  }
  qkd_encoder_destroy(enc);
  return frames;
}

// Frames lost_from .. lost_to - 1 are concealed.
void decode(const std::vector<uint8_t> &frames, unsigned flags, float warp, int lost_from = -1, int lost_to = -1) {
  qkd_decoder *dec = qkd_decoder_create_flags(flags, nullptr);
  qkd_decoder_set_warp(dec, warp);
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  for (std::size_t f = 0; f * QKD_FRAME_BYTES < frames.size(); ++f) {
    const int i = static_cast<int>(f);
    if (i >= lost_from && i < lost_to) {
      qkd_conceal(dec, pcm, QKD_MAX_DECODE_SAMPLES);
    } else {
      qkd_decode(dec, &frames[f * QKD_FRAME_BYTES], QKD_FRAME_BYTES, pcm, QKD_MAX_DECODE_SAMPLES);
    }
  }
  qkd_decoder_destroy(dec);
}

void run(const std::vector<int16_t> &pcm, const std::vector<uint8_t> &reference_frames) {
  const std::vector<uint8_t> perceptual = encode(pcm, QKD_MODE_PERCEPTUAL);
  for (const auto *frames : {&reference_frames, &perceptual}) {
    for (const float warp : {0.5f, 1.0f, 1.7f, 2.5f}) {
      decode(*frames, 0, warp);
      decode(*frames, QKD_DECODE_ENHANCED, warp);
    }
    decode(*frames, 0, 1.0f, 40, 46);
    decode(*frames, QKD_DECODE_ENHANCED, 1.7f, 60, 62);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: record_calls OUT [speech.raw ...]\n");
    return 2;
  }
  qkd::cr::set_call_recorder(record);
  const std::string golden = std::string(QKD_SOURCE_DIR) + "/tests/data/golden/";
  const std::vector<int16_t> glide = read_pcm(golden + "glide-input.raw");
  run(glide, encode(glide, QKD_MODE_REFERENCE));
  for (int i = 2; i < argc; ++i) {
    const std::vector<int16_t> pcm = read_pcm(argv[i]);
    run(pcm, encode(pcm, QKD_MODE_REFERENCE));
  }
  qkd::cr::set_call_recorder(nullptr);

  std::FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "record_calls: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out, "# function x y own libm\n");
  for (const auto &[f, x, y, r] : calls) std::fprintf(out, "%s %a %a %a %a\n", f.c_str(), x, y, r, libm(f, x, y));
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "record_calls: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
