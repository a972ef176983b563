// The decoded parameters of every frame, through the engine's public frame reader.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qkdtool {

// One row of `qkd info --frames` and of the web page's tracks: a frame in the
// units shown (Hz, dB), without the amplitudes.
struct FrameRow {
  std::array<uint16_t, 16> indices{};  // in frame order: pv, pitch, lsf 1..10, amp 1..3, energy
  float pitchHz = 0;
  float voicing = 0;
  float energyDb = 0;  // 10 log10 of the residual energy, qkd::kNoEnergyDb for none
  std::array<float, 10> lsfHz{};
};

// Decodes the whole frames of the stream with an engine decoder of the tool's own.
// Returns "" or the reason.
std::string frame_parameters(const std::vector<uint8_t> &frames, std::vector<FrameRow> *rows);

}  // namespace qkdtool
