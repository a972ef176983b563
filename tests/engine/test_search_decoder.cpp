// The search's own decoder against the engine's decoder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "common/fixture_speech.h"
#include "engine/bitpack.h"
#include "engine/qkd_engine.h"
#include "search/search_decoder.h"
#include "synthesis/decoder_state.h"

using namespace qkd;

namespace {

using Frame = std::array<uint8_t, kFrameBytes>;

std::vector<Frame> encode(const std::vector<int16_t> &pcm, EncoderMode mode) {
  EngineHandle *enc = nullptr;
  EXPECT_EQ(engine_create_encoder_mode(&enc, mode), ENGINE_OK);
  std::vector<Frame> frames;
  std::array<int16_t, kFrameSamples> block{};
  for (std::size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), kFrameSamples, block.begin());
    Frame f{};
    BitstreamDescriptor d{block.data(), 0, f.data(), kFrameBytes, 0, 0, 0, 0};
    EXPECT_EQ(engine_encode_frame(enc, &d), ENGINE_OK);
    frames.push_back(f);
  }
  engine_destroy_encoder(&enc);
  return frames;
}

FrameIndices indices_of(const Frame &f) {
  FrameIndices x{};
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_unpack(x, f.data(), byte, bit, kFrameBytes);
  return x;
}

std::vector<int16_t> engine_decode(const std::vector<Frame> &frames) {
  EngineHandle *dec = nullptr;
  EXPECT_EQ(engine_create_decoder(&dec), ENGINE_OK);
  std::vector<int16_t> out;
  std::array<int16_t, kFrameSamples> pcm{};
  for (Frame f : frames) {
    BitstreamDescriptor d{pcm.data(), 0, f.data(), kFrameBytes, 0, 0, 8, 7};
    EXPECT_EQ(engine_decode_frame(dec, &d), ENGINE_OK);
    EXPECT_EQ(d.sampleCount, kFrameSamples);
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  engine_destroy_decoder(&dec);
  return out;
}

class SearchDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames_ = encode(held_out_speech(), ENCODER_MODE_PERCEPTUAL);
    ASSERT_GT(frames_.size(), 200u);
    ASSERT_EQ(search_decoder_create(&a_), 0);
    ASSERT_EQ(search_decoder_create(&b_), 0);
  }
  void TearDown() override {
    search_decoder_destroy(&a_);
    search_decoder_destroy(&b_);
  }
  std::vector<Frame> frames_;
  SearchDecoder a_{};
  SearchDecoder b_{};
};

// The search judges candidates by what the real decoder will play: its
// decoder must give the engine's PCM sample for sample.
TEST_F(SearchDecoderTest, DecodesAsTheEngineDoes) {
  const std::vector<int16_t> expected = engine_decode(frames_);
  std::array<int16_t, kFrameSamples> pcm{};
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    search_decoder_run(&a_, indices_of(frames_[k]), pcm.data());
    for (int i = 0; i < kFrameSamples; ++i)
      ASSERT_EQ(pcm[i], expected[k * kFrameSamples + i]) << "frame " << k << " sample " << i;
  }
}

// A copy taken mid-stream continues exactly as the original, and what the
// original does afterwards does not reach into the copy.
TEST_F(SearchDecoderTest, CopyContinuesAsTheOriginalAndIsIndependent) {
  const std::vector<int16_t> expected = engine_decode(frames_);
  std::array<int16_t, kFrameSamples> pcm{};
  const std::size_t split = 120;
  for (std::size_t k = 0; k < split; ++k) search_decoder_run(&a_, indices_of(frames_[k]), pcm.data());
  search_decoder_copy(&b_, a_);
  // The original goes on with other frames (the stream backwards), which would
  // show in the copy through any shared buffer.
  for (std::size_t k = 0; k < 40; ++k) search_decoder_run(&a_, indices_of(frames_[frames_.size() - 1 - k]), pcm.data());
  for (std::size_t k = split; k < frames_.size(); ++k) {
    search_decoder_run(&b_, indices_of(frames_[k]), pcm.data());
    for (int i = 0; i < kFrameSamples; ++i)
      ASSERT_EQ(pcm[i], expected[k * kFrameSamples + i]) << "frame " << k << " sample " << i;
  }
}

// Trial frames from copies of one state, as the search makes them, through a
// shared cache and without one: the same samples, and the decoders go on alike
// (a cache hit leaves the state as the computation would). The trials repeat
// the LSFs, change only the amplitudes, voicing or pitch, and bring new LSFs.
TEST_F(SearchDecoderTest, SharedCacheChangesNothing) {
  SearchDecoder c{}, d{};
  ASSERT_EQ(search_decoder_create(&c), 0);
  ASSERT_EQ(search_decoder_create(&d), 0);
  auto cache = std::make_unique<SynthesisCache>();
  std::array<int16_t, kFrameSamples> with{}, without{};
  const std::size_t n = frames_.size();
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const FrameIndices real = indices_of(frames_[k]);
    std::vector<FrameIndices> trials = {real, real, real, real, indices_of(frames_[(k + 7) % n]), real};
    trials[1].ampIndex[1] = static_cast<uint16_t>((real.ampIndex[1] + 1) % 8);
    trials[2].pvIndex = static_cast<uint16_t>((real.pvIndex + 3) % 16);
    trials[3].pitchIndex = static_cast<uint16_t>((real.pitchIndex + 5) % 256);
    for (const FrameIndices &t : trials) {
      search_decoder_copy(&c, a_);
      search_decoder_copy(&d, a_);
      for (const FrameIndices &call : {t, indices_of(frames_[k + 1])}) {
        search_decoder_run(&c, call, with.data(), cache.get());
        search_decoder_run(&d, call, without.data());
        ASSERT_EQ(with, without) << "frame " << k;
      }
    }
    search_decoder_run(&a_, real, with.data());
  }
  search_decoder_destroy(&c);
  search_decoder_destroy(&d);
}

}  // namespace
