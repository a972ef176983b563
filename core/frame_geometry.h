// The frame geometry and model orders every layer shares: one definition each.
#pragma once

namespace qkd {

inline constexpr int kSampleRate = 8000;     // Hz, in and out
inline constexpr int kFrameSamples = 180;    // 22.5 ms
inline constexpr int kFrameBits = 67;        // coded bits per frame
inline constexpr int kFrameBytes = 9;        // as stored: 67 bits and 5 zero bits
inline constexpr int kLpcOrder = 10;         // LPC coefficients and line spectral frequencies
inline constexpr int kHarmonics = 90;        // harmonic amplitudes, voicing bands
inline constexpr int kFrameIndexCount = 16;  // quantization indices per frame

}  // namespace qkd
