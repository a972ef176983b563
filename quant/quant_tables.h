// The constant quantizer tables. They define the bitstream: encoder and
// decoder must use the same values.
#pragma once

#include <cstdint>

#include "core/frame_geometry.h"

namespace qkd {

constexpr int kPvLevelCount = 16;
constexpr int kEnergyLevelCount = 32;
constexpr int kAmpClassCount = 16;
constexpr int kAmpStages = 3;
constexpr int kAmpEntries = 8;
constexpr int kAmpMaxDim = 15;
constexpr int kAmpCodebookValueCount = 4440;

// Voicing levels i/15 as stored.
extern const float PvLevels[kPvLevelCount];
// log10 of the residual energy, ascending.
extern const float EnergyLevels[kEnergyLevelCount];
// Step tables in Hz, each ascending: table 0 holds the first LSF itself,
// table i > 0 the distance from LSF i-1 to LSF i. Table i has LsfMaxIndex[i] + 1 entries.
extern const float *const LsfStepTables[kLpcOrder];
extern const int32_t LsfMaxIndex[kLpcOrder];

// One amplitude class: shape dimension (stored as float), warp constant, top frequency in Hz.
struct AmpClass {
  float dim;
  float warp;
  float top;
};
extern const AmpClass AmpClassTable[kAmpClassCount];

// Shape dimension of a class as an integer.
inline int amp_class_dim(int cls) { return static_cast<int>(AmpClassTable[cls].dim); }

// AmpShapeCodebooks[class][stage]: 8 code vectors of the class dimension,
// stored vector after vector.
extern const float *const AmpShapeCodebooks[kAmpClassCount][kAmpStages];
// All 4440 codebook values, class by class, stage by stage (quant/amp_codebooks.cpp).
extern const float AmpShapeCodebookData[kAmpCodebookValueCount];

}  // namespace qkd
