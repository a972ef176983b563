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

// The decoder's time warp: above 1 slower and longer, below 1 faster and shorter.
inline constexpr float kMinWarp = 0.2f;
inline constexpr float kMaxWarp = 5.0f;

// Sub-frames, and so decode calls, one frame takes at a warp: ceil(warp) from 1
// up; below 1 one call per frame, some of which make no samples.
constexpr int frame_subframes(float warp) {
  if (warp <= 1.0f) return 1;
  const int whole = static_cast<int>(warp);
  return static_cast<float>(whole) < warp ? whole + 1 : whole;
}

}  // namespace qkd
