// The held-out recorded speech fixture (tests/data/codebook/), as samples.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#ifndef QKD_SOURCE_DIR
#error "QKD_SOURCE_DIR must name the source tree"
#endif

// Builds each sample from its low byte first, whatever the host's byte order. An odd last byte is
// dropped, and a file that cannot be opened gives an empty vector.
inline std::vector<int16_t> held_out_speech() {
  std::ifstream in(std::string(QKD_SOURCE_DIR) + "/tests/data/codebook/festvox_ru_holdout.raw", std::ios::binary);
  std::vector<int16_t> pcm;
  char b[2];
  while (in.read(b, 2))
    pcm.push_back(static_cast<int16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8)));
  return pcm;
}
