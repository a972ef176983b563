// The learned post-filter's trained network and its band layout, generated
// into synthesis/postfilter_weights.cpp by tools/postfilter/train.py.
#pragma once

#include <cstdint>

namespace qkd {

inline constexpr int kPostfilterBands = 24;
inline constexpr int kPostfilterParams = 13;  // log2(f0 / 100), voicing, energy dB / 20, 10 LSFs / 4000
inline constexpr int kPostfilterInputs = kPostfilterBands + kPostfilterParams;
inline constexpr int kPostfilterChannels = 48;
inline constexpr int kPostfilterLayers = 6;
inline constexpr int kPostfilterDilation[kPostfilterLayers] = {1, 2, 4, 8, 16, 32};
inline constexpr int kPostfilterBins = 129;
// Per window: band gains, band harmonic emphasis, bin gains (natural log).
inline constexpr int kPostfilterOutputs = 2 * kPostfilterBands + kPostfilterBins;

extern const float kPostfilterMean[kPostfilterInputs];
extern const float kPostfilterInvStd[kPostfilterInputs];
// Layer i: one row per output channel, the delayed inputs then the current ones.
extern const float *const kPostfilterConv[kPostfilterLayers];
extern const float *const kPostfilterBias[kPostfilterLayers];
extern const float kPostfilterOut[kPostfilterOutputs * kPostfilterChannels];
extern const float kPostfilterOutBias[kPostfilterOutputs];
// Bin k lies between bands kPostfilterBandLow[k] and the next, with weight
// kPostfilterBandWeight[k] on the lower one.
extern const uint8_t kPostfilterBandLow[kPostfilterBins];
extern const float kPostfilterBandWeight[kPostfilterBins];

}  // namespace qkd
