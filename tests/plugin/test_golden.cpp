// Golden vectors: a fixed synthetic input must encode to exactly the stored
// .qkd bytes, and those bytes must decode to exactly the stored PCM, through
// the encoder and decoder streams as a host uses them: at warp 1, 0.5 and 2.5,
// across a comfort-noise gap, and in the perceptual mode. tests/model_golden.py
// holds the Python models to the same files.
//
// The stored files change only on purpose (retrained codebooks, a deliberate
// change of the algorithm), never to make this test pass. To rewrite them:
//
//   QKD_REGENERATE_GOLDEN=1 build/bin/test_plugin --gtest_filter='Golden*'
//
// (the perceptual files alone: --gtest_filter='Golden.Perceptual*'), then
// listen to / inspect the result and commit tests/data/golden/ with a note
// saying why the bits changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/qkd_engine.h"
#include "host/host_api.h"
#include "plugin/codec_stream.h"
#include "plugin/streams.h"

using namespace qkd;

namespace {

constexpr int kFrame = 180;
const std::string kGoldenDir = std::string(QKD_SOURCE_DIR) + "/tests/data/golden/";

// The input is made with integer arithmetic only, so it is the same on every
// platform (and stored as glide-input.raw for the Python models): silence, a vowel-like pulse train gliding from a
// period of 50 to 100 samples, a noise burst, a second glide from 80 down to 60, silence.
std::vector<int16_t> golden_input() {
  struct Section {
    int frames;
    int kind;  // 0 silence, 1 pulses, 2 noise
    int fromPeriod, toPeriod;
  };
  const Section sections[] = {{10, 0, 0, 0}, {70, 1, 50, 100}, {20, 2, 0, 0}, {30, 1, 80, 60}, {10, 0, 0, 0}};
  // Two resonators (500 Hz and 1500 Hz formants) with coefficients in Q14.
  const int64_t a1[2] = {29337, 11963};
  const int64_t a2[2] = {-15386, -14910};
  int64_t y1[2] = {0, 0}, y2[2] = {0, 0};
  uint32_t seed = 20251222u;
  std::vector<int16_t> out;
  for (const Section &s : sections) {
    const int n = s.frames * kFrame;
    int64_t nextPulse = 0;  // in 1/256 sample
    for (int i = 0; i < n; ++i) {
      int64_t x = 0;
      if (s.kind == 1 && static_cast<int64_t>(i) * 256 >= nextPulse) {
        x = 3000;
        const int64_t period = 256 * s.fromPeriod + 256 * (s.toPeriod - s.fromPeriod) * i / n;
        nextPulse += period;
      }
      for (int r = 0; r < 2; ++r) {
        const int64_t y = x + ((a1[r] * y1[r] + a2[r] * y2[r]) >> 14);
        y2[r] = y1[r];
        y1[r] = y;
        x = y;
      }
      int64_t v = x / 2;
      if (s.kind == 2) {
        seed = seed * 1664525u + 1013904223u;
        v = (static_cast<int64_t>(seed >> 16) - 32768) / 6;
      }
      if (v > 32000) v = 32000;
      if (v < -32000) v = -32000;
      out.push_back(static_cast<int16_t>(v));
    }
  }
  return out;
}

std::vector<uint8_t> le_bytes(const std::vector<int16_t> &pcm) {
  std::vector<uint8_t> out;
  for (int16_t s : pcm) {
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

using OpenFn = OrvStream *(KESTA_CALL *)(ZulWord, OrvReadCallback, int32_t);
using ProcessFn = int32_t(KESTA_CALL *)(OrvStream *, void *, int32_t);
using CloseFn = int32_t(KESTA_CALL *)(OrvStream *);

std::vector<uint8_t> run_stream(OpenFn open, ProcessFn process, CloseFn close, const std::vector<uint8_t> &in,
                                int32_t chunk) {
  kesta::MemoryReader reader{in.data(), in.size(), 0};
  OrvStream *stream =
      open(reinterpret_cast<ZulWord>(&reader), kesta::memory_read_callback, static_cast<int32_t>(in.size()));
  EXPECT_NE(stream, nullptr);
  std::vector<uint8_t> out;
  if (stream == nullptr) return out;
  std::vector<uint8_t> buf(static_cast<std::size_t>(chunk));
  for (int32_t n; (n = process(stream, buf.data(), chunk)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  close(stream);
  return out;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// Index of the first differing byte, or -1.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

bool regenerating() {
  const char *regen = std::getenv("QKD_REGENERATE_GOLDEN");
  return regen != nullptr && std::strcmp(regen, "1") == 0;
}

// How a host drives the decoding stream: a warp, and comfort noise for
// gapCount calls from the first refill after gapStart frames were read.
struct Decoding {
  float warp = 1.0f;
  long gapStart = -1;
  int32_t gapCount = 0;
};

struct GapReader {
  kesta::MemoryReader memory;
  OrvStream *stream;
  long framesRead;
  Decoding how;
};

int32_t KESTA_CALL gap_read(ZulWord user, void *dest, int32_t bytes, int32_t offset) {
  auto *r = reinterpret_cast<GapReader *>(user);
  const int32_t n = kesta::memory_read_callback(reinterpret_cast<ZulWord>(&r->memory), dest, bytes, offset);
  if (n == bytes && ++r->framesRead == r->how.gapStart)
    decoder_stream_set_preference(r->stream, kTokenComfortNoiseFrames, &r->how.gapCount);
  return n;
}

std::vector<uint8_t> decode(const std::vector<uint8_t> &frames, const Decoding &how) {
  GapReader r{{frames.data(), frames.size(), 0}, nullptr, 0, how};
  OrvStream *stream = decoder_stream_open(reinterpret_cast<ZulWord>(&r), gap_read, static_cast<int32_t>(frames.size()));
  EXPECT_NE(stream, nullptr);
  std::vector<uint8_t> out;
  if (stream == nullptr) return out;
  r.stream = stream;
  const int32_t warp = float_bits(how.warp);
  decoder_stream_set_preference(stream, kTokenWarpFactor, &warp);
  if (how.gapStart == 0) decoder_stream_set_preference(stream, kTokenComfortNoiseFrames, &r.how.gapCount);
  std::vector<uint8_t> buf(360 * 3);
  for (int32_t n; (n = decoder_stream_process(stream, buf.data(), static_cast<int32_t>(buf.size()))) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  decoder_stream_close(stream);
  return out;
}

// Compares with the stored file, or rewrites it when regenerating.
void expect_golden(const std::string &name, const std::vector<uint8_t> &bytes, int unit, const char *what) {
  const std::string path = kGoldenDir + name;
  if (regenerating()) {
    ASSERT_TRUE(write_file(path, bytes)) << path;
    return;
  }
  std::vector<uint8_t> expected;
  ASSERT_TRUE(read_file(path, &expected)) << "missing " << path;
  const long at = first_difference(bytes, expected);
  EXPECT_EQ(at, -1) << name << ": " << bytes.size() << " bytes against " << expected.size() << ", first difference in "
                    << what << " " << at / unit << " (byte " << at << ")";
}

TEST(Golden, EncodesAndDecodesBitExactly) {
  const std::vector<uint8_t> pcm = le_bytes(golden_input());
  ASSERT_EQ(pcm.size(), 140u * 360u);
  const std::vector<uint8_t> coded =
      run_stream(encoder_stream_open, encoder_stream_process, encoder_stream_close, pcm, 9 * 7);
  ASSERT_EQ(coded.size(), 140u * 9u);
  // The decoder gets the stored bytes when they exist, so a decoder fault is
  // reported on its own and not hidden behind an encoder difference.
  std::vector<uint8_t> expectedCoded;
  const bool haveCoded = read_file(kGoldenDir + "glide.qkd", &expectedCoded);
  const std::vector<uint8_t> decoded = decode(haveCoded ? expectedCoded : coded, {});
  ASSERT_EQ(decoded.size(), 140u * 360u);
  // The input the Python models encode from: this generator is its one source.
  expect_golden("glide-input.raw", pcm, 360, "block");

  if (regenerating()) {
    ASSERT_TRUE(write_file(kGoldenDir + "glide.qkd", coded));
    ASSERT_TRUE(write_file(kGoldenDir + "glide.raw", decode(coded, {})));
    GTEST_SKIP() << "golden vectors rewritten in " << kGoldenDir;
  }

  ASSERT_TRUE(haveCoded) << "missing " << kGoldenDir << "glide.qkd";
  std::vector<uint8_t> expectedDecoded;
  ASSERT_TRUE(read_file(kGoldenDir + "glide.raw", &expectedDecoded)) << "missing " << kGoldenDir << "glide.raw";

  const long codedAt = first_difference(coded, expectedCoded);
  EXPECT_EQ(codedAt, -1) << "encoded bytes differ first in frame " << codedAt / 9 << " (byte " << codedAt << ")";
  const long decodedAt = first_difference(decoded, expectedDecoded);
  EXPECT_EQ(decodedAt, -1) << "decoded PCM differs first at sample " << decodedAt / 2 << " (block " << decodedAt / 360
                           << ")";
}

// The stored frames under the other ways a host decodes: each stretches,
// drops or replaces calls along another path of the decoder.
TEST(Golden, DecodesWarpsAndAComfortNoiseGapBitExactly) {
  std::vector<uint8_t> frames;
  ASSERT_TRUE(read_file(kGoldenDir + "glide.qkd", &frames)) << "missing " << kGoldenDir << "glide.qkd";
  struct Case {
    const char *file;
    Decoding how;
  };
  // The gap falls into the first glide: voiced frames on both sides, so the
  // fade-in after it shows as well.
  const Case cases[] = {
      {"glide-warp0.5.raw", {0.5f, -1, 0}},
      {"glide-warp2.5.raw", {2.5f, -1, 0}},
      {"glide-gap.raw", {1.0f, 40, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    expect_golden(c.file, decode(frames, c.how), 360, "block");
  }
  if (regenerating()) GTEST_SKIP() << "golden vectors rewritten in " << kGoldenDir;
}

// The perceptual mode's frames from the same input, and their decoding.
TEST(Golden, PerceptualModeEncodesAndDecodesBitExactly) {
  const std::vector<int16_t> input = golden_input();
  EngineHandle *enc = nullptr;
  ASSERT_EQ(engine_create_encoder_mode(&enc, ENCODER_MODE_PERCEPTUAL), ENGINE_OK);
  std::vector<uint8_t> coded;
  std::vector<int16_t> block(kFrame);
  uint8_t frame[9];
  for (std::size_t at = 0; at + kFrame <= input.size(); at += kFrame) {
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), kFrame, block.begin());
    BitstreamDescriptor d{block.data(), 0, frame, 9, 0, 0, 0, 0};
    ASSERT_EQ(engine_encode_frame(enc, &d), ENGINE_OK);
    coded.insert(coded.end(), frame, frame + 9);
  }
  engine_destroy_encoder(&enc);
  ASSERT_EQ(coded.size(), 140u * 9u);
  expect_golden("glide-perceptual.qkd", coded, 9, "frame");
  // The stored frames when they exist, so that a search change does not show as a decoder fault too.
  std::vector<uint8_t> stored;
  const bool haveStored = !regenerating() && read_file(kGoldenDir + "glide-perceptual.qkd", &stored);
  expect_golden("glide-perceptual.raw", decode(haveStored ? stored : coded, {}), 360, "block");
  if (regenerating()) GTEST_SKIP() << "golden vectors rewritten in " << kGoldenDir;
}

// The enhanced decoding of the stored frames, frame by frame through the
// engine, at warp 1 and at a warp with two frames lost: its own vectors, which
// change only with the enhanced mode and never touch the reference ones.
TEST(Golden, EnhancedDecodingBitExactly) {
  std::vector<uint8_t> frames;
  ASSERT_TRUE(read_file(kGoldenDir + "glide.qkd", &frames)) << "missing " << kGoldenDir << "glide.qkd";
  ASSERT_EQ(frames.size(), 140u * 9u);
  const struct {
    const char *file;
    float warp;
    std::size_t lostFrom, lostTo;  // frames [lostFrom, lostTo) become comfort noise
  } cases[] = {{"glide_enhanced.raw", 1.0f, 0, 0}, {"glide_enhanced_warp1.7_lost60-62.raw", 1.7f, 60, 62}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    EngineHandle *h = nullptr;
    ASSERT_EQ(engine_create_decoder_mode(&h, DECODER_MODE_ENHANCED), ENGINE_OK);
    ASSERT_EQ(engine_set_warp(h, c.warp), ENGINE_OK);
    std::vector<uint8_t> decoded;
    int16_t pcm[kFrameSamples * frame_subframes(kMaxWarp)];
    for (std::size_t f = 0; f < 140; ++f) {
      const bool lost = f >= c.lostFrom && f < c.lostTo;
      int n = 0;
      ASSERT_EQ(engine_run_frame(h, lost ? nullptr : frames.data() + 9 * f, pcm, &n), ENGINE_OK);
      for (int i = 0; i < n; ++i) {
        decoded.push_back(static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) & 0xFF));
        decoded.push_back(static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8));
      }
    }
    engine_destroy_decoder(&h);
    expect_golden(c.file, decoded, 2, "sample");
  }
  if (regenerating()) GTEST_SKIP() << "enhanced golden vectors rewritten in " << kGoldenDir;
}

}  // namespace
