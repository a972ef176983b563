// Excitation synthesis: one harmonic spectrum per segment (voiced harmonics with
// fixed phases, noise above the voicing cut-off), turned into one period of a
// waveform by a 256-point inverse FFT and read out at the pitch rate with cubic
// B-spline interpolation, cross-fading from the previous segment's table.
#pragma once

#include <cstdint>

namespace qkd {

inline constexpr int kWaveTable = 256;

struct EnhanceSettings;

struct WaveformState {
  // One period in wave[0 .. 255], guards and FFT scratch in wave[-1] and
  // wave[256 .. 258]: points one float into its 260-float block.
  float *wave;
  float step;         // table entries per output sample of the current table, 256 / T
  float tablePhase;   // read position in table periods, where the next segment continues
  float pitchPhase;   // pitch phase at the start of the next segment, in cycles
  std::int32_t seed;  // noise generator state, 1 at creation
};

int waveform_state_create(WaveformState **out);
void waveform_state_destroy(WaveformState **p);

// Adds n excitation samples into out (zeroed by the caller); n / segments is
// the segment length, 60 .. 119. With enhance null, the reference excitation.
void excitation_synthesize(WaveformState *ws, const float amplitudes[90], const float prevAmplitudes[90], float pitch,
                           float prevPitch, float pv, float prevPv, std::int16_t n, std::int16_t segments, float *out,
                           const EnhanceSettings *enhance = nullptr);

// One segment of L samples: finish the previous table, build the new one from
// amps/phase (count bins of period T), cross-fade into out.
void waveform_segment(const float *amps, const std::uint8_t *phase, int count, float T, float P, float lastPitch,
                      WaveformState *ws, float *out, int L, int Le);

// wave[0 .. 255] = one period with bin j + 1 at amplitude amps[j], phase index phase[j].
void waveform_build(const float *amps, const std::uint8_t *phase, int count, float *wave);

// Reads count samples of ws->wave from phase (table periods) with increment
// step (entries per sample) into out; returns the end phase.
float waveform_read(WaveformState *ws, int count, float step, float phase, float *out);

// Adds old, cross-faded over X samples into fresh, to out[0 .. L-1].
void crossfade_add(const float *old, const float *fresh, int X, int L, float *out);

// Minimal standard generator: seed = 16807 * seed mod (2^31 - 1); returns it.
std::int32_t random_next(std::int32_t *seed);

}  // namespace qkd
