/*
 * Tests the encoder through its public calls: synthetic PCM goes in, one 9-byte frame comes out
 * per 180 samples, and the unpacked indices are checked for pitch, voicing and energy. The fixture
 * creates one encoder per test and destroys it afterwards, so frames encoded within a test share
 * its running state. Hand-filled decoder records test the refusals, and an allocation sweep tests
 * creation without the fixture.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "common/alloc_sweep.h"
#include "core/alloc.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_params.h"
#include "quant/quantizer_state.h"
#include "quant/scalar_quant.h"

using namespace qkd;

namespace {

constexpr int kFrame = 180;

// Impulses every `period` samples through two fixed formant resonators
// (500 Hz and 1500 Hz): a steady vowel-like sound.
std::vector<int16_t> pulse_vowel(int frames, int period) {
  std::vector<int16_t> out(static_cast<std::size_t>(frames) * kFrame);
  const double pi = 3.14159265358979323846;
  const double f[2] = {500.0, 1500.0};
  const double bw[2] = {80.0, 120.0};
  double a1[2], a2[2], y1[2] = {0, 0}, y2[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // Each resonator is y = x + a1*y1 + a2*y2, with pole radius r set by the bandwidth: 80 Hz
    // gives exp(-pi * 80 / 8000), about 0.969. As r stays below 1, the ringing dies out between
    // pulses.
    const double r = std::exp(-pi * bw[i] / 8000.0);
    a1[i] = 2.0 * r * std::cos(2.0 * pi * f[i] / 8000.0);
    a2[i] = -r * r;
  }
  for (std::size_t n = 0; n < out.size(); ++n) {
    double x = (n % static_cast<std::size_t>(period)) == 0 ? 3000.0 : 0.0;
    // The resonators run in series: the output of the first becomes the input x of the second.
    for (int i = 0; i < 2; ++i) {
      const double y = x + a1[i] * y1[i] + a2[i] * y2[i];
      y2[i] = y1[i];
      y1[i] = y;
      x = y;
    }
    // The limit must come before the cast, since a value outside the int16_t range would not
    // survive it.
    out[n] = static_cast<int16_t>(std::lround(std::fmax(-32000.0, std::fmin(32000.0, x * 0.5))));
  }
  return out;
}

std::vector<int16_t> white_noise(int frames, int amplitude) {
  std::vector<int16_t> out(static_cast<std::size_t>(frames) * kFrame);
  uint32_t seed = 12345;
  for (int16_t &s : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top 16 bits, centred on zero, are scaled by the amplitude: 8000 gives samples from -8000
    // to 7999. The product has to fit in int32_t, which holds for amplitudes up to 32767.
    s = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) * amplitude / 32768);
  }
  return out;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine_create_encoder(&handle_), ENGINE_OK); }
  // Destroying must also null the handle. A test must not destroy handle_ itself, because a null
  // handle is answered with ENGINE_BAD_HANDLE and would fail here.
  void TearDown() override {
    EXPECT_EQ(engine_destroy_encoder(&handle_), ENGINE_OK);
    EXPECT_EQ(handle_, nullptr);
  }

  // Encodes every frame of pcm; returns the indices of each packed frame.
  std::vector<FrameIndices> encode(std::vector<int16_t> pcm) {
    std::vector<FrameIndices> frames;
    // Samples after the last whole frame are dropped.
    for (std::size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
      std::array<uint8_t, 9> bytes{};
      BitstreamDescriptor d{};
      d.pcm = pcm.data() + at;
      d.buffer = bytes.data();
      d.bufferSize = 9;
      EXPECT_EQ(engine_encode_frame(handle_, &d), ENGINE_OK);
      // A frame is 67 bits, so writing from (0, 0) ends at byte 8, bit 3; the upper five bits of
      // the last byte stay zero.
      EXPECT_EQ(d.writeByteOffset, 8);
      EXPECT_EQ(d.writeBitOffset, 3);
      EXPECT_EQ(bytes[8] & 0xF8, 0);
      FrameIndices indices{};
      uint16_t byte = 0;
      uint8_t bit = 0;
      frame_unpack(indices, bytes.data(), byte, bit, 9);
      frames.push_back(indices);
    }
    return frames;
  }

  EngineHandle *handle_ = nullptr;
};

TEST_F(EncoderTest, VowelAt125HzCodesItsPitchAndVoicing) {
  const std::vector<FrameIndices> frames = encode(pulse_vowel(40, 64));
  // One step of the pitch index is 109 / 255, about 0.43 samples, so the decoded pitch must lie
  // between about 63.57 and 64.43.
  const float step = 109.0f / 255.0f;
  for (std::size_t f = 6; f < frames.size(); ++f) {
    EXPECT_NEAR(pitch_dequantize(frames[f].pitchIndex), 64.0f, step) << "frame " << f;
    EXPECT_GE(frames[f].pvIndex, 12) << "frame " << f;
  }
}

TEST_F(EncoderTest, WhiteNoiseIsUnvoiced) {
  const std::vector<FrameIndices> frames = encode(white_noise(40, 8000));
  ASSERT_EQ(frames.size(), 40u);
  for (std::size_t f = 2; f < frames.size(); ++f) EXPECT_EQ(frames[f].pvIndex, 0) << "frame " << f;
}

TEST_F(EncoderTest, SilenceHasTheLowestEnergyAndLevel) {
  // Starts away from zero so that reading 0 proves the call wrote it.
  int16_t level = 5;
  EXPECT_EQ(engine_get_level(handle_, &level), ENGINE_OK);
  EXPECT_EQ(level, 0);
  const std::vector<FrameIndices> silent = encode(std::vector<int16_t>(10 * kFrame, 0));
  ASSERT_EQ(silent.size(), 10u);
  for (const FrameIndices &f : silent) {
    EXPECT_EQ(f.energyIndex, 0);
    EXPECT_EQ(f.pvIndex, 0);
  }
  encode(white_noise(3, 8000));
  EXPECT_EQ(engine_get_level(handle_, &level), ENGINE_OK);
  EXPECT_GT(level, 50);  // mean square of a few million: 28.3 * log10 about 180
}

TEST_F(EncoderTest, EncodingAllocatesNothing) {
  std::vector<int16_t> pcm = pulse_vowel(30, 64);
  // Counted after the PCM is built. The vectors that encode() grows are the test's own and must
  // not show in this count.
  const long before = engine_alloc_count();
  encode(pcm);
  EXPECT_EQ(engine_alloc_count(), before);
}

TEST_F(EncoderTest, RejectedCallsChangeNothing) {
  std::array<uint8_t, 9> bytes{};
  std::array<int16_t, kFrame> pcm{};
  BitstreamDescriptor d{};
  d.pcm = pcm.data();
  d.buffer = bytes.data();
  d.bufferSize = 9;
  // Equal to bufferSize, the first offset out of range; 0 to 8 are valid.
  d.writeByteOffset = 9;
  EXPECT_EQ(engine_encode_frame(handle_, &d), ENGINE_BAD_WRITE_BYTE);
  EXPECT_EQ(engine_encode_frame(handle_, nullptr), ENGINE_NULL_ARGUMENT);
  EXPECT_EQ(engine_encode_frame(nullptr, &d), ENGINE_BAD_HANDLE);
  EXPECT_EQ(d.writeByteOffset, 9);

  // A record that claims to be a decoder.
  QuantizerState quantizer{};
  quantizer.energyIndex = 17;
  EngineHandle decoder{};
  decoder.tag = kEngineTag;
  decoder.codecId = kCodecId;
  decoder.kind = kEngineKindDecoder;
  decoder.quantizer = &quantizer;
  // A good offset again, leaving the handle's kind as the only fault.
  d.writeByteOffset = 0;
  EXPECT_EQ(engine_encode_frame(&decoder, &d), ENGINE_NOT_ENCODER);
  EngineHandle *decoderPtr = &decoder;
  // The record lives on the stack, so the refusal has to come before anything is freed, and the
  // pointer and tag must stay as they were.
  EXPECT_EQ(engine_destroy_encoder(&decoderPtr), ENGINE_NOT_ENCODER);
  EXPECT_EQ(decoderPtr, &decoder);
  EXPECT_EQ(decoder.tag, kEngineTag);

  int16_t level = 0;
  // For a decoder the level is the energy index of its quantizer, here 17. An unknown codec
  // overwrites the output with -1.
  EXPECT_EQ(engine_get_level(&decoder, &level), ENGINE_OK);
  EXPECT_EQ(level, 17);
  decoder.codecId = 0x1234;
  EXPECT_EQ(engine_get_level(&decoder, &level), ENGINE_UNKNOWN_CODEC);
  EXPECT_EQ(level, -1);
  EXPECT_EQ(engine_get_level(nullptr, &level), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_get_level(handle_, nullptr), ENGINE_NULL_ARGUMENT);

  EXPECT_EQ(engine_destroy_encoder(nullptr), ENGINE_NULL_ARGUMENT);
  EngineHandle *none = nullptr;
  EXPECT_EQ(engine_destroy_encoder(&none), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_create_encoder(nullptr), ENGINE_NULL_ARGUMENT);
}

// Every allocation a create makes fails in turn: "Out of memory" and nothing
// left, or (a named value it could not publish) an encoder that works.
TEST(EncoderCreate, EachOfItsAllocationsFailingInTurnLeavesNothing) {
  const qkdtest::SweepResult r = qkdtest::sweep_engine_allocations([](long k) {
    // A non-null marker, so finding nullptr after a failure proves that create cleared the output.
    EngineHandle *partial = reinterpret_cast<EngineHandle *>(uintptr_t{1});
    const EngineStatus status = engine_create_encoder(&partial);
    if (status != ENGINE_OK) {
      EXPECT_EQ(status, ENGINE_OUT_OF_MEMORY) << k;
      EXPECT_EQ(partial, nullptr) << k;
      return false;
    }
    // Only a failed publish of a named value may pass: the encoder works without it.
    EXPECT_NE(partial, nullptr) << k;
    std::array<int16_t, kFrame> pcm{};
    std::array<uint8_t, 9> bytes{};
    BitstreamDescriptor d{pcm.data(), kFrame, bytes.data(), 9, 0, 0, 0, 0};
    EXPECT_EQ(engine_encode_frame(partial, &d), ENGINE_OK) << k;
    EXPECT_EQ(engine_destroy_encoder(&partial), ENGINE_OK) << k;
    return true;
  });
  EXPECT_GT(r.allocations, 10);
  // With 12 allocations, for example, at most 5 of the failures may still yield an encoder.
  EXPECT_LT(r.succeeded, r.allocations / 2);
}

}  // namespace
