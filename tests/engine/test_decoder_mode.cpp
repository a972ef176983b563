// The decoder's modes: the reference mode is the plain decoder bit for bit;
// the enhanced mode plays the same frames differently, is the same on every
// run and instance, keeps warp and comfort noise as the reference has them and
// allocates only at creation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/alloc_sweep.h"
#include "common/engine_frames.h"
#include "common/fixture_speech.h"
#include "core/alloc.h"
#include "engine/qkd_engine.h"
#include "synthesis/enhance.h"

using namespace qkd;

namespace {

std::vector<uint8_t> encoded_speech() {
  EngineHandle *enc = nullptr;
  EXPECT_EQ(engine_create_encoder(&enc), ENGINE_OK);
  std::vector<uint8_t> bytes = qkdtest::encode_frames(enc, held_out_speech());
  engine_destroy_encoder(&enc);
  return bytes;
}

// Drives a decoder as the decoding stream does: a new frame whenever it asks
// for one, comfort noise for the calls from lostFrom on while lostCalls last.
struct DecodeRun {
  EngineHandle *h = nullptr;
  std::size_t next = 0;  // byte offset of the next frame
  std::array<uint8_t, kFrameBytes> frame{};
  std::vector<int16_t> out;
  std::size_t calls = 0;

  explicit DecodeRun(DecoderMode mode, float warp = 1.0f) {
    EXPECT_EQ(engine_create_decoder_mode(&h, mode), ENGINE_OK);
    EXPECT_EQ(engine_set_warp(h, warp), ENGINE_OK);
  }
  // The enhanced mode with only these stages.
  explicit DecodeRun(uint32_t stages) { EXPECT_EQ(engine_create_decoder_stages(&h, stages), ENGINE_OK); }
  ~DecodeRun() { engine_destroy_decoder(&h); }

  // One call; false once the frames have run out.
  bool step(const std::vector<uint8_t> &bytes, bool lost = false) {
    uint8_t wants = 0;
    engine_get_new_frame_flag(h, &wants);
    if (lost) {
      engine_request_comfort_noise(h);
    } else if (wants == 1) {
      if (next + kFrameBytes > bytes.size()) return false;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), kFrameBytes, frame.begin());
      next += kFrameBytes;
    }
    std::array<int16_t, kFrameSamples> pcm{};
    BitstreamDescriptor d{pcm.data(), 0, frame.data(), kFrameBytes, 0, 0, kFrameBytes - 1, 7};
    EXPECT_EQ(engine_decode_frame(h, &d), ENGINE_OK);
    out.insert(out.end(), pcm.begin(), pcm.begin() + d.sampleCount);
    ++calls;
    return true;
  }

  std::vector<int16_t> all(const std::vector<uint8_t> &bytes) {
    while (step(bytes)) {
    }
    return out;
  }
};

std::vector<int16_t> decode_plain(const std::vector<uint8_t> &bytes) {
  EngineHandle *h = nullptr;
  EXPECT_EQ(engine_create_decoder(&h), ENGINE_OK);
  std::vector<int16_t> out;
  std::array<int16_t, kFrameSamples> pcm{};
  std::array<uint8_t, kFrameBytes> frame{};
  for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kFrameBytes, frame.begin());
    BitstreamDescriptor d{pcm.data(), 0, frame.data(), kFrameBytes, 0, 0, kFrameBytes - 1, 7};
    EXPECT_EQ(engine_decode_frame(h, &d), ENGINE_OK);
    out.insert(out.end(), pcm.begin(), pcm.begin() + d.sampleCount);
  }
  engine_destroy_decoder(&h);
  return out;
}

double energy(const std::vector<int16_t> &x) {
  double e = 0;
  for (int16_t v : x) e += double(v) * v;
  return e;
}

TEST(DecoderMode, ReferenceModeIsThePlainDecoderAndUnknownModesAreRefused) {
  const std::vector<uint8_t> bytes = encoded_speech();
  ASSERT_GT(bytes.size(), 2000u);
  EXPECT_EQ(DecodeRun(DECODER_MODE_REFERENCE).all(bytes), decode_plain(bytes));

  EngineHandle *h = reinterpret_cast<EngineHandle *>(uintptr_t{1});
  EXPECT_EQ(engine_create_decoder_mode(&h, static_cast<DecoderMode>(2)), ENGINE_BAD_MODE);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(engine_create_decoder_mode(nullptr, DECODER_MODE_ENHANCED), ENGINE_NULL_ARGUMENT);
}

// Two enhanced instances decoding in turn give each other's samples exactly
// (no state shared between them), the reference's count of them, and other
// samples than the reference at much the same level.
TEST(DecoderMode, EnhancedIsPerInstanceAndDeterministic) {
  const std::vector<uint8_t> bytes = encoded_speech();
  DecodeRun a(DECODER_MODE_ENHANCED), b(DECODER_MODE_ENHANCED);
  DecodeRun ref(DECODER_MODE_REFERENCE);
  while (a.step(bytes) && b.step(bytes) && ref.step(bytes)) {
  }
  EXPECT_EQ(a.out, b.out);
  ASSERT_EQ(a.out.size(), ref.out.size());
  EXPECT_NE(a.out, ref.out);
  const double ratio = energy(a.out) / energy(ref.out);
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 2.0);
}

// No stage is the reference bit for bit, all of them the enhanced mode, and
// each stage left out changes the samples (none is idle on speech that ends in
// a long hiss, an unvoiced stretch).
TEST(DecoderMode, StagesLeftOutActAsTheReference) {
  std::vector<int16_t> pcm = held_out_speech();
  uint32_t seed = 1;
  for (int n = 0; n < 8000; ++n) {
    seed = seed * 1664525u + 1013904223u;
    pcm.push_back(static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048));
  }
  EngineHandle *enc = nullptr;
  ASSERT_EQ(engine_create_encoder(&enc), ENGINE_OK);
  const std::vector<uint8_t> bytes = qkdtest::encode_frames(enc, pcm);
  engine_destroy_encoder(&enc);
  const std::vector<int16_t> reference = DecodeRun(DECODER_MODE_REFERENCE).all(bytes);
  const std::vector<int16_t> enhanced = DecodeRun(DECODER_MODE_ENHANCED).all(bytes);
  EXPECT_EQ(DecodeRun(0u).all(bytes), reference);
  EXPECT_EQ(DecodeRun(uint32_t{ENHANCE_STAGES_ALL}).all(bytes), enhanced);
  for (uint32_t stage : {ENHANCE_STAGE_NOISE, ENHANCE_STAGE_LEARNED}) {
    SCOPED_TRACE(stage);
    const std::vector<int16_t> without = DecodeRun(ENHANCE_STAGES_ALL & ~stage).all(bytes);
    EXPECT_NE(without, enhanced);
    EXPECT_NE(without, reference);
  }
  EngineHandle *h = reinterpret_cast<EngineHandle *>(uintptr_t{1});
  EXPECT_EQ(engine_create_decoder_stages(&h, ENHANCE_STAGES_ALL + 1), ENGINE_BAD_MODE);
  EXPECT_EQ(h, nullptr);
}

// Every warp gives as many samples as the reference, and comfort noise over
// lost frames sounds; nothing is allocated after the first frames.
TEST(DecoderMode, EnhancedKeepsWarpAndComfortNoiseWithoutAllocating) {
  const std::vector<uint8_t> bytes = encoded_speech();
  for (float warp : {0.2f, 0.3f, 0.75f, 1.0f, 1.5f, 2.5f, 5.0f}) {
    SCOPED_TRACE(warp);
    DecodeRun enh(DECODER_MODE_ENHANCED, warp), ref(DECODER_MODE_REFERENCE, warp);
    for (int k = 0; k < 20; ++k) enh.step(bytes);
    const long count = engine_alloc_count();
    for (;;) {
      // Calls 60 .. 89 lose their frames, as a host conceals a gap.
      const bool lost = enh.calls >= 60 && enh.calls < 90;
      if (!enh.step(bytes, lost)) break;
    }
    EXPECT_EQ(engine_alloc_count(), count);
    while (ref.step(bytes, ref.calls >= 60 && ref.calls < 90)) {
    }
    ASSERT_EQ(enh.out.size(), ref.out.size());
    EXPECT_GT(energy(enh.out), 0.5 * energy(ref.out));
  }
}

TEST(DecoderMode, EveryAllocationFailureAtCreateLeavesNothing) {
  const qkdtest::SweepResult r = qkdtest::sweep_engine_allocations([](long k) {
    EngineHandle *partial = reinterpret_cast<EngineHandle *>(uintptr_t{1});
    const EngineStatus status = engine_create_decoder_mode(&partial, DECODER_MODE_ENHANCED);
    if (status != ENGINE_OK) {
      EXPECT_EQ(status, ENGINE_OUT_OF_MEMORY) << k;
      EXPECT_EQ(partial, nullptr) << k;
      return false;
    }
    EXPECT_EQ(engine_destroy_decoder(&partial), ENGINE_OK) << k;
    return true;
  });
  EXPECT_GT(r.allocations, 10);
}

}  // namespace
