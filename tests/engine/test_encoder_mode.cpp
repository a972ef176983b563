// The encoder's modes: the reference mode is the plain encoder bit for bit; the
// perceptual mode writes valid frames, differs where it should, is the same
// on every run and thread, allocates only at creation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/alloc_sweep.h"
#include "common/engine_frames.h"
#include "common/fixture_speech.h"
#include "core/alloc.h"
#include "engine/bitpack.h"
#include "engine/qkd_engine.h"
#include "quant/quant_tables.h"

using namespace qkd;

namespace {

using qkdtest::encode_frames;

// Effort 0 is this helper's own marker for "no effort given" and selects the call without that
// argument. Each call creates and destroys its own encoder, so no state carries over between
// results that are compared.
std::vector<uint8_t> encode_with(EncoderMode mode, const std::vector<int16_t> &pcm, int effort = 0) {
  EngineHandle *enc = nullptr;
  const EngineStatus st =
      effort == 0 ? engine_create_encoder_mode(&enc, mode) : engine_create_encoder_effort(&enc, mode, effort);
  EXPECT_EQ(st, ENGINE_OK);
  // The expectation above has already failed the test by now; the empty result only avoids
  // encoding with a null handle.
  if (enc == nullptr) return {};
  std::vector<uint8_t> bytes = encode_frames(enc, pcm);
  EXPECT_EQ(engine_destroy_encoder(&enc), ENGINE_OK);
  return bytes;
}

std::vector<uint8_t> encode_plain(const std::vector<int16_t> &pcm) {
  EngineHandle *enc = nullptr;
  EXPECT_EQ(engine_create_encoder(&enc), ENGINE_OK);
  std::vector<uint8_t> bytes = encode_frames(enc, pcm);
  engine_destroy_encoder(&enc);
  return bytes;
}

TEST(EncoderMode, ReferenceModeIsThePlainEncoderAndUnknownModesAreRefused) {
  const std::vector<int16_t> speech = held_out_speech();
  // More than 222 frames of 180 samples, which also keeps two empty results from passing as equal.
  ASSERT_GT(speech.size(), 40000u);
  EXPECT_EQ(encode_with(ENCODER_MODE_REFERENCE, speech), encode_plain(speech));

  // A non-null marker: a refused mode must still clear the output pointer.
  EngineHandle *enc = reinterpret_cast<EngineHandle *>(uintptr_t{1});
  EXPECT_EQ(engine_create_encoder_mode(&enc, static_cast<EncoderMode>(2)), ENGINE_BAD_MODE);
  EXPECT_EQ(enc, nullptr);
  EXPECT_EQ(engine_create_encoder_mode(nullptr, ENCODER_MODE_PERCEPTUAL), ENGINE_NULL_ARGUMENT);
  EXPECT_STREQ(engine_status_text(ENGINE_BAD_MODE), "Unknown encoder or decoder mode");
}

// Every effort: each frame carries indices the tables hold, decodes to a full
// block, and the search really chose other frames than the reference.
TEST(EncoderMode, PerceptualFramesAreValidAndDecode) {
  const std::vector<int16_t> speech = held_out_speech();
  const std::vector<uint8_t> reference = encode_plain(speech);
  for (int effort = 1; effort <= 4; ++effort) {
    SCOPED_TRACE(effort);
    std::vector<uint8_t> bytes = encode_with(ENCODER_MODE_PERCEPTUAL, speech, effort);
    // The loop below reads both streams at the same offsets, so different sizes must end the test
    // here.
    ASSERT_EQ(bytes.size(), reference.size());
    EXPECT_NE(bytes, reference);
    std::size_t changed = 0;
    for (std::size_t f = 0; f < bytes.size(); f += kFrameBytes) {
      // Adds 1 for a frame in which at least one of its bytes differs from the reference.
      changed += !std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(f),
                             bytes.begin() + static_cast<std::ptrdiff_t>(f + kFrameBytes),
                             reference.begin() + static_cast<std::ptrdiff_t>(f));
      FrameIndices x{};
      uint16_t byte = 0;
      uint8_t bit = 0;
      frame_unpack(x, bytes.data() + f, byte, bit, kFrameBytes);
      for (int i = 0; i < kLpcOrder; ++i) ASSERT_LE(x.lsfIndex[i], LsfMaxIndex[i]) << "frame " << f / kFrameBytes;
      // A frame fills 67 of its 72 bits, so the last byte carries three bits and its upper five
      // are padding.
      EXPECT_EQ(bytes[f + 8] >> 3, 0) << "bits beyond the 67th are zero";
    }
    // Most speech frames change; silence and near-silence may keep theirs.
    EXPECT_GT(changed, bytes.size() / kFrameBytes / 3);

    EngineHandle *dec = nullptr;
    ASSERT_EQ(engine_create_decoder(&dec), ENGINE_OK);
    std::array<int16_t, kFrameSamples> pcm{};
    double energy = 0.0;
    for (std::size_t f = 0; f < bytes.size(); f += kFrameBytes) {
      // Reading starts at (0, 0) and the write position is byte 8, bit 7. That makes 71 bits
      // available, enough for the one 67-bit frame.
      BitstreamDescriptor d{pcm.data(), 0, bytes.data() + f, kFrameBytes, 0, 0, 8, 7};
      ASSERT_EQ(engine_decode_frame(dec, &d), ENGINE_OK);
      // The block went in with a count of 0. It must come back full, or the sum below would count
      // samples left in pcm by the previous frame.
      ASSERT_EQ(d.sampleCount, kFrameSamples);
      for (int16_t s : pcm) energy += static_cast<double>(s) * s;
    }
    engine_destroy_decoder(&dec);
    // Both sums are squares, so the bounds 0.25 and 4 on energy stand for a factor of two in
    // amplitude.
    double inputEnergy = 0.0;
    for (int16_t s : speech) inputEnergy += static_cast<double>(s) * s;
    // The level survives within a factor of two either way.
    EXPECT_GT(energy, 0.25 * inputEnergy);
    EXPECT_LT(energy, 4.0 * inputEnergy);
  }
}

TEST(EncoderMode, PerceptualModeIsTheSameOnEveryRunAndThread) {
  const std::vector<int16_t> speech = held_out_speech();
  const std::vector<uint8_t> once = encode_with(ENCODER_MODE_PERCEPTUAL, speech);
  EXPECT_EQ(encode_with(ENCODER_MODE_PERCEPTUAL, speech), once);
  // Four encoders at the same time, each on its own thread.
  std::array<std::vector<uint8_t>, 4> results;
  std::vector<std::thread> threads;
  // Each thread writes only its own element of results and shares just the constant speech, so no
  // lock is needed.
  for (auto &r : results) threads.emplace_back([&] { r = encode_with(ENCODER_MODE_PERCEPTUAL, speech); });
  // All threads must be joined before results is read.
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, once);
}

TEST(EncoderMode, PerceptualEncodingAllocatesNothing) {
  const std::vector<int16_t> speech = held_out_speech();
  EngineHandle *enc = nullptr;
  // Creation comes before the count is taken, because the search may allocate there but not while
  // encoding. Effort 4 is the highest value these tests use.
  ASSERT_EQ(engine_create_encoder_effort(&enc, ENCODER_MODE_PERCEPTUAL, 4), ENGINE_OK);
  const long before = engine_alloc_count();
  encode_frames(enc, speech);
  EXPECT_EQ(engine_alloc_count(), before);
  engine_destroy_encoder(&enc);
}

TEST(EncoderMode, EachPerceptualAllocationFailingInTurnLeavesNothing) {
  const std::vector<int16_t> speech(20 * kFrameSamples, 1000);
  const qkdtest::SweepResult r = qkdtest::sweep_engine_allocations([&](long k) {
    // Non-null on purpose, so the nullptr check below shows that a failed create cleared it.
    EngineHandle *partial = reinterpret_cast<EngineHandle *>(uintptr_t{1});
    const EngineStatus status = engine_create_encoder_mode(&partial, ENCODER_MODE_PERCEPTUAL);
    if (status != ENGINE_OK) {
      EXPECT_EQ(status, ENGINE_OUT_OF_MEMORY) << k;
      EXPECT_EQ(partial, nullptr) << k;
      return false;
    }
    // A create that reports success despite the failed allocation must give an encoder that still
    // codes all of this input. Returning true tells the sweep that the attempt succeeded, false
    // that it failed cleanly.
    EXPECT_FALSE(encode_frames(partial, speech).empty()) << k;
    EXPECT_EQ(engine_destroy_encoder(&partial), ENGINE_OK) << k;
    return true;
  });
  // The search's own decoders and buffers come on top of the encoder's.
  EXPECT_GT(r.allocations, 60);
}

}  // namespace
