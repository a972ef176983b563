// Runs the golden vectors' encodings and decodings (and any further 8000 Hz
// 16-bit raw files given) through libqkd, and arguments next to float
// boundaries through the float functions, with the elementary functions'
// recorder on, and writes every distinct call as "function x y ours libm"
// (hex floats), libm being the C library's value for the same arguments.
// tests/elementary_check.py then judges both against the exact values.
//
//   record_calls OUT [speech.raw ...]
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "dsp/elementary.h"
#include "qkd/qkd.h"

namespace {

// The function's name is a literal of the engine's: one pointer per function.
struct Call {
  const char *function;
  double x, y, result;
  bool operator==(const Call &o) const {
    return function == o.function && std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(o.x) &&
           std::bit_cast<uint64_t>(y) == std::bit_cast<uint64_t>(o.y);
  }
};

struct CallHash {
  std::size_t operator()(const Call &c) const {
    const auto h = std::hash<uint64_t>();
    return h(std::bit_cast<uint64_t>(c.x)) ^ (h(std::bit_cast<uint64_t>(c.y)) * 31) ^
           reinterpret_cast<std::uintptr_t>(c.function);
  }
};

std::unordered_set<Call, CallHash> calls;

void record(const char *function, double x, double y, double result) { calls.insert({function, x, y, result}); }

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

// Arguments whose exact value lies within about 2^-53 of a midpoint between two
// floats: the float functions' fast evaluation cannot settle them, so these
// reach the double-double fallback and its tie handling.
void near_float_boundaries() {
  uint64_t s = 1;
  auto midpoint = [&s](double lo, double hi) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    const auto f = static_cast<float>(lo + (hi - lo) * (static_cast<double>(s >> 11) * 0x1p-53));
    const float g = std::bit_cast<float>(std::bit_cast<uint32_t>(f) + 1);
    return (static_cast<double>(f) + static_cast<double>(g)) * 0.5;
  };
  for (int i = 0; i < 64; ++i) {
    qkd::cr::cos_f(qkd::cr::acos(midpoint(-1.0, 1.0)));
    qkd::cr::acos_f(qkd::cr::cos(midpoint(0.01, 3.1)));
    qkd::cr::exp_f(qkd::cr::log(midpoint(1e-30, 1e30)));
    qkd::cr::pow_f(10.0, qkd::cr::log10(midpoint(1e-20, 1e20)));
    qkd::cr::log2_f(qkd::cr::pow(2.0, midpoint(-30.0, 30.0)));
    qkd::cr::log10_f(qkd::cr::pow(10.0, midpoint(-20.0, 20.0)));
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
  near_float_boundaries();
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
  for (const Call &c : calls) {
    std::fprintf(out, "%s %a %a %a %a\n", c.function, c.x, c.y, c.result, libm(c.function, c.x, c.y));
  }
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "record_calls: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
