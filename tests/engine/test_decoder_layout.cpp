// How the decoder lays out its sub-frames for each warp, as an instance sets it
// up on the first frame.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "quant/frame_params.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"
#include "synthesis/decoder_state.h"

using namespace qkd;

namespace {

// The bytes of one speech-like frame: fully voiced, period near 80, mid energy.
std::array<uint8_t, 9> speech_frame() {
  float lsf[10] = {250, 450, 800, 1100, 1500, 1900, 2400, 2800, 3200, 3600};
  uint16_t lsfIndex[10];
  lsf_quantize(lsf, lsfIndex, LsfStepTables, LsfMaxIndex);
  FrameIndices f{};
  f.pvIndex = 15;
  // The pitch is a period in samples, and the nearest quantizer step is what the decoder sees.
  f.pitchIndex = pitch_quantize(80.0f);
  for (int i = 0; i < 10; ++i) f.lsfIndex[i] = lsfIndex[i];
  f.energyIndex = 16;
  std::array<uint8_t, 9> bytes{};
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_pack(f, bytes.data(), byte, bit, 9);
  return bytes;
}

// In each row effectiveWarp is warp * (skip + 1), subframes is that value rounded up, and n is
// segments * segmentLength. For 0.2: 0.2 * 4 = 0.8, one sub-frame of 180 * 0.8 = 144 = 2 * 72.
struct Layout {
  float warp;
  int skip;
  float effectiveWarp;
  int subframes;
  int n;
  int segments;
  int segmentLength;
};

TEST(DecoderLayout, SubframeLayoutForEveryWarp) {
  // Lengths are cut to a multiple of the segment count: 1.5 gives 270 / 2 = 135, stored as 134 = 2
  // * 67. The rows 0.3 and 0.9 differ (162 and 160) because 0.9f lies just below 0.9, while 3 *
  // 0.3f lies just above.
  const Layout table[] = {
      {0.2f, 3, 0.8f, 1, 144, 2, 72},  {0.3f, 2, 0.9f, 1, 162, 2, 81},   {0.5f, 1, 1.0f, 1, 180, 3, 60},
      {0.6f, 0, 0.6f, 1, 108, 1, 108}, {0.75f, 0, 0.75f, 1, 134, 2, 67}, {0.9f, 0, 0.9f, 1, 160, 2, 80},
      {1.0f, 0, 1.0f, 1, 180, 3, 60},  {1.01f, 0, 1.01f, 2, 90, 1, 90},  {1.5f, 0, 1.5f, 2, 134, 2, 67},
      {2.5f, 0, 2.5f, 3, 150, 2, 75},  {5.0f, 0, 5.0f, 5, 180, 3, 60},
  };
  const auto frame = speech_frame();
  for (const Layout &row : table) {
    SCOPED_TRACE(row.warp);
    EngineHandle *h = nullptr;
    ASSERT_EQ(engine_create_decoder(&h), ENGINE_OK);
    std::array<uint8_t, 9> bytes = frame;
    std::array<int16_t, 180> pcm{};
    BitstreamDescriptor d{pcm.data(), 180, bytes.data(), 9, 0, 0, 8, 7};
    ASSERT_EQ(engine_set_warp(h, row.warp), ENGINE_OK);
    // The layout is read after one decode call, since setting the warp alone is not what this test
    // relies on.
    ASSERT_EQ(engine_decode_frame(h, &d), ENGINE_OK);
    const DecoderState *s = h->decoder;
    EXPECT_EQ(s->skipCount, row.skip);
    EXPECT_NEAR(s->effectiveWarp, row.effectiveWarp, 1e-6);
    EXPECT_EQ(s->subframe->subframeCount, row.subframes);
    EXPECT_EQ(s->subframe->length, row.n);
    EXPECT_EQ(s->subframe->segments, row.segments);
    // Integer division; the length and segment checks above make it exact for these rows.
    EXPECT_EQ(s->subframe->length / s->subframe->segments, row.segmentLength);
    engine_destroy_decoder(&h);
  }
}

}  // namespace
