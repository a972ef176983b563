// A deterministic vowel-like test signal at 8000 Hz, shared by tests and benchmarks:
// a slowly moving pitch, two formant bumps over 20 harmonics, a syllable
// envelope and a little noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<int16_t> speech_like(int frames) {
  std::vector<int16_t> out(static_cast<std::size_t>(frames) * 180);
  uint32_t noise = 12345;
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    const double f0 = 140.0 - 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
    phase += 2.0 * M_PI * f0 / 8000.0;
    double v = 0.0;
    for (int k = 1; k <= 20; ++k) {
      const double f = k * f0;
      const double formant =
          std::exp(-std::pow((f - 700.0) / 300.0, 2)) + 0.6 * std::exp(-std::pow((f - 1200.0) / 400.0, 2)) + 0.05;
      v += formant * std::sin(k * phase) / std::sqrt(static_cast<double>(k));
    }
    noise = noise * 1664525u + 1013904223u;
    const double env = 0.55 + 0.45 * std::sin(2.0 * M_PI * 3.0 * t);
    v = env * 5000.0 * v + (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 400.0;
    out[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}
