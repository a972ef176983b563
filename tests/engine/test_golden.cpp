// Golden vectors: a fixed synthetic input must encode to exactly the stored
// .qkd bytes, and those bytes must decode to exactly the stored PCM, through
// the encoder and decoder streams as a host uses them.
//
// The stored files change only on purpose (retrained codebooks, a deliberate
// change of the algorithm), never to make this test pass. To rewrite them:
//
//   QKD_REGENERATE_GOLDEN=1 build/bin/test_engine --gtest_filter='Golden*'
//
// then listen to / inspect the result and commit tests/data/golden/ with a
// note saying why the bits changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/qkd_engine.h"
#include "host/host_api.h"
#include "plugin/streams.h"

using namespace qkd;

namespace {

constexpr int kFrame = 180;
const std::string kGoldenDir = std::string(QKD_SOURCE_DIR) + "/tests/data/golden/";

// The input is made with integer arithmetic only, so it is the same on every
// platform: silence, a vowel-like pulse train gliding from a period of 50 to
// 100 samples, a noise burst, a second glide from 80 down to 60, silence.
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
  const std::vector<uint8_t> decoded = run_stream(decoder_stream_open, decoder_stream_process, decoder_stream_close,
                                                  haveCoded ? expectedCoded : coded, 360 * 3);
  ASSERT_EQ(decoded.size(), 140u * 360u);

  if (regenerating()) {
    const std::vector<uint8_t> freshDecoded =
        run_stream(decoder_stream_open, decoder_stream_process, decoder_stream_close, coded, 360 * 3);
    ASSERT_TRUE(write_file(kGoldenDir + "glide.qkd", coded));
    ASSERT_TRUE(write_file(kGoldenDir + "glide.raw", freshDecoded));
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
    if (regenerating()) {
      ASSERT_TRUE(write_file(kGoldenDir + c.file, decoded));
      continue;
    }
    std::vector<uint8_t> expected;
    ASSERT_TRUE(read_file(kGoldenDir + c.file, &expected)) << "missing " << kGoldenDir << c.file;
    const long at = first_difference(decoded, expected);
    EXPECT_EQ(at, -1) << "decoded PCM differs first at sample " << at / 2;
  }
  if (regenerating()) GTEST_SKIP() << "enhanced golden vectors rewritten in " << kGoldenDir;
}

}  // namespace
