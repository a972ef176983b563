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
  // The same shares as doubles, as the band sums use them, for the bins
  // [firstBin, lastBin] that feed any band.
  std::array<double, kLoudFft / 2 + 1> lowShare;
  std::array<double, kLoudFft / 2 + 1> highShare;
  int firstBin;
  int lastBin;
};

using LoudnessMap = std::array<float, kLoudFrames * kLoudBands>;

void loudness_tables_init(LoudnessTables *t);
// x: kLoudWindow samples; work: kLoudFft + 2 floats of scratch.
void loudness_map(const float *x, const LoudnessTables &t, float *work, LoudnessMap *out);
// Added loudness counts three times; frames ending in the window's newest
// third count once, the rest twice (see the .cpp).
double loudness_distance(const LoudnessMap &input, const LoudnessMap &output);
// Frames [first, first + count) alone, for a distance built up frame by frame
// and given up once it passes a bound: continuing a running total over every
// frame in order gives the whole distance bit for bit.
void loudness_map_frames(const float *x, const LoudnessTables &t, float *work, int first, int count, LoudnessMap *out);
double loudness_distance_frames(double total, const LoudnessMap &input, const LoudnessMap &output, int first,
                                int count);
// What the loudness distance does not single out: errors in each band's course
// over the window and in each frame's spectral shape, each with its mean
// removed. Never negative, so a partial loudness distance stays a lower bound.
double loudness_shape_distance(const LoudnessMap &input, const LoudnessMap &output);

// Each band's mean loudness error, output minus input, followed over the
// committed output: intelligibility follows the band envelopes over a few
// hundred milliseconds, where the shape distance's course over one window
// lets a band's level wander from window to window.
using LoudnessDrift = std::array<double, kLoudBands>;
// How far each band's mean error over the window strays from the drift; never negative.
double loudness_drift_distance(const LoudnessMap &input, const LoudnessMap &output, const LoudnessDrift &drift);
// Moves the drift towards the mean error of the first `frames` frames of the map, which are final.
void loudness_drift_update(const LoudnessMap &input, const LoudnessMap &output, int frames, LoudnessDrift *drift);

// The intelligibility measures compare band envelopes over a few hundred
// milliseconds, each band's course normalized in mean and size and then each
// moment's spectrum, whatever the levels. The committed output's newest frames
// (two per call) and the window's are compared so; the loudness maps' values
// squared stand for the envelopes' magnitudes.
inline constexpr int kEnvelopeHistory = 16;  // 180 ms
inline constexpr int kEnvelopeColumns = kEnvelopeHistory + kLoudFrames;
struct EnvelopeHistory {
  std::array<float, kEnvelopeHistory * kLoudBands> input;  // a ring: frame `next` is written next
  std::array<float, kEnvelopeHistory * kLoudBands> output;
  int count;
  int next;
};
// What a window's candidates share: the input's normalized columns and the
// committed output's sums per band.
struct EnvelopeTarget {
  // Band after band, column after column: the input's each column of mean 0
  // and norm 1 (or 0), the committed output's magnitudes oldest first.
  std::array<double, kLoudBands * kEnvelopeColumns> input;
  std::array<double, kLoudBands * kEnvelopeHistory> output;
  std::array<double, kLoudBands> sum;
  std::array<double, kLoudBands> squares;
  int columns;  // 0 while too little output is committed
  double scale;
};
void envelope_history_clear(EnvelopeHistory *h);
// The first `frames` frames of the maps, which are final, join the history.
void envelope_history_push(const LoudnessMap &input, const LoudnessMap &output, int frames, EnvelopeHistory *h);
void envelope_target_init(const LoudnessMap &input, const EnvelopeHistory &h, EnvelopeTarget *t);
// One minus each column's correlation, summed, times a weight relative to
// the window's loudness (as the loudness distance scales with it). Never negative.
double envelope_distance(const EnvelopeTarget &t, const LoudnessMap &output);

}  // namespace qkd
