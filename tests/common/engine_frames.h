// Whole frames through an engine encoder, one call per 180 samples as the
// encoder stream makes them; a short last block is left out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/qkd_engine.h"

namespace qkdtest {

inline std::vector<uint8_t> encode_frames(qkd::EngineHandle *enc, const std::vector<int16_t> &pcm) {
  using namespace qkd;
  std::vector<uint8_t> bytes;
  std::array<int16_t, kFrameSamples> block{};
  for (std::size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), kFrameSamples, block.begin());
    std::array<uint8_t, kFrameBytes> f{};
    BitstreamDescriptor d{block.data(), 0, f.data(), kFrameBytes, 0, 0, 0, 0};
    EXPECT_EQ(engine_encode_frame(enc, &d), ENGINE_OK);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  return bytes;
}

}  // namespace qkdtest
