// A loudness distance between two short stretches of speech: short-time
// spectra on a Mel band grid, band power compressed by a loudness law, squared
// differences with added loudness (distortion that was not in the input)
// weighted more than lost loudness.
#pragma once

#include <array>
#include <cstdint>

namespace qkd {

inline constexpr int kLoudFft = 256;
inline constexpr int kLoudHop = 64;
inline constexpr int kLoudBands = 24;
inline constexpr int kLoudWindow = 540;  // three 180-sample calls
inline constexpr int kLoudFrames = (kLoudWindow - kLoudFft) / kLoudHop + 1;

struct LoudnessTables {
  std::array<float, kLoudFft> hann;
  // Bin k feeds band lowBand[k] with weight lowWeight[k] and band lowBand[k] + 1
  // with 1 - lowWeight[k]; lowBand[k] = -1 or kLoudBands - 1 at the edges, where
  // only the band inside the grid takes its share.
  std::array<int8_t, kLoudFft / 2 + 1> lowBand;
  std::array<float, kLoudFft / 2 + 1> lowWeight;
};

using LoudnessMap = std::array<float, kLoudFrames * kLoudBands>;

// The quick look of the prescreen: three frames over the first two calls alone.
inline constexpr int kQuickFrames = 3;
inline constexpr int kQuickHop = 52;
using QuickLoudnessMap = std::array<float, kQuickFrames * kLoudBands>;

void loudness_tables_init(LoudnessTables *t);
// x: kLoudWindow samples; work: kLoudFft + 2 floats of scratch.
void loudness_map(const float *x, const LoudnessTables &t, float *work, LoudnessMap *out);
// Added loudness counts three times; frames ending in the window's newest
// third count once, the rest twice (see the .cpp).
double loudness_distance(const LoudnessMap &input, const LoudnessMap &output);
// The same on the first 2 x 180 samples of x, every frame once.
void loudness_map_quick(const float *x, const LoudnessTables &t, float *work, QuickLoudnessMap *out);
double loudness_distance_quick(const QuickLoudnessMap &input, const QuickLoudnessMap &output);

}  // namespace qkd
