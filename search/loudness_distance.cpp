#include "search/loudness_distance.h"

#include <algorithm>
#include <cmath>

#include "dsp/elementary.h"
#include "dsp/real_fft.h"

namespace qkd {

namespace {

constexpr double kLowHz = 80.0;
constexpr double kHighHz = 3900.0;
constexpr double kBinHz = 8000.0 / kLoudFft;
// About the band power of the input's own 16-bit rounding noise: below it
// nothing in the input is real. A higher floor (one near -70 dBFS once) hides
// the upper bands of quiet speech, and the search then gains least where the
// input is quietest (measured on the training part of the corpus).
constexpr double kPowerFloor = 1.0e2;
constexpr double kAddedWeight = 3.0;
// Weights of the band-course and spectral-shape errors, set on the training
// part of the corpus: intelligibility follows the band envelopes' correlation
// over time more than their level.
constexpr double kCourseWeight = 10.0;
constexpr double kShapeWeight = 10.0;
// The drift's weight and its step per call (about 17 calls, 380 ms, to
// follow a change by two thirds), set on the training part of the corpus.
constexpr double kDriftWeight = 10.0;
constexpr double kDriftRate = 0.06;
// The envelope term's weight, and the history it needs before it counts (four
// calls), set on the training part of the corpus: higher weights raise the
// intelligibility measures further and the Bark distortion with them.
constexpr double kEnvelopeWeight = 4.0;
constexpr int kEnvelopeMinHistory = 8;

double mel(double hz) { return 2595.0 * cr::log10(1.0 + hz / 700.0); }

}  // namespace

void loudness_tables_init(LoudnessTables *t) {
  for (int i = 0; i < kLoudFft; ++i)
    t->hann[i] = static_cast<float>(0.5 - 0.5 * cr::cos(2.0 * M_PI * (i + 0.5) / kLoudFft));
  // kLoudBands triangles on kLoudBands + 2 equally spaced Mel points; neighbouring
  // triangles overlap by half, so each bin lies on the rising edge of one band
  // and the falling edge of the one below.
  const double m0 = mel(kLowHz);
  const double step = (mel(kHighHz) - m0) / (kLoudBands + 1);
  for (int k = 0; k <= kLoudFft / 2; ++k) {
    const double pos = (mel(k * kBinHz) - m0) / step;  // 1 .. kLoudBands at the band peaks
    if (pos <= 0.0 || pos >= kLoudBands + 1) {
      t->lowBand[k] = -2;  // outside every band
      t->lowWeight[k] = 0.0f;
      continue;
    }
    const int peak = static_cast<int>(std::floor(pos));  // band peak at or below: band index peak - 1
    t->lowBand[k] = static_cast<int8_t>(peak - 1);
    t->lowWeight[k] = static_cast<float>(1.0 - (pos - peak));
  }
  t->firstBin = 0;
  while (t->firstBin < kLoudFft / 2 && t->lowBand[t->firstBin] == -2) ++t->firstBin;
  t->lastBin = kLoudFft / 2;
  while (t->lastBin > t->firstBin && t->lowBand[t->lastBin] == -2) --t->lastBin;
  for (int k = 0; k <= kLoudFft / 2; ++k) {
    t->lowShare[k] = t->lowWeight[k];
    t->highShare[k] = 1.0 - t->lowShare[k];
  }
}

namespace {

// Band loudness of count frames, frame f starting at x + f * hop.
void frames_loudness(const float *x, int count, int hop, const LoudnessTables &t, float *work, float *out) {
  for (int f = 0; f < count; ++f) {
    const float *frame = x + f * hop;
    for (int i = 0; i < kLoudFft; ++i) work[i] = frame[i] * t.hann[i];
    real_fft_forward(work, 8, FFT_FORWARD);
    std::array<double, kLoudFft / 2 + 1> binPower;
    for (int k = t.firstBin; k <= t.lastBin; ++k) {
      const double re = work[2 * k];
      const double im = work[2 * k + 1];
      binPower[k] = re * re + im * im;
    }
    // Band b sums into padded[b + 1]; the shares of the edge bins outside the
    // grid go to the two ends and are dropped. Each band still adds its bins
    // in ascending order.
    std::array<double, kLoudBands + 2> padded{};
    for (int k = t.firstBin; k <= t.lastBin; ++k) {
      const int b = t.lowBand[k] + 1;
      padded[b] += binPower[k] * t.lowShare[k];
      padded[b + 1] += binPower[k] * t.highShare[k];
    }
    const double *power = padded.data() + 1;
    // Loudness grows as power^0.25 here, close to the 0.23 of loudness
    // models; two square roots are exact on every platform and cheap.
    for (int b = 0; b < kLoudBands; ++b)
      out[f * kLoudBands + b] = static_cast<float>(std::sqrt(std::sqrt(power[b] + kPowerFloor)));
  }
}

double frame_distance(const float *input, const float *output) {
  double sum = 0.0;
  for (int b = 0; b < kLoudBands; ++b) {
    const double d = static_cast<double>(output[b]) - input[b];
    sum += d > 0.0 ? kAddedWeight * d * d : d * d;
  }
  return sum;
}

double frame_weight(int f) {
  // The newest call is decoded with the candidate held in place of the frame
  // that will follow it, so the frames mostly inside it count half.
  return f * kLoudHop + kLoudFft > 2 * 180 + kLoudFft / 2 ? 1.0 : 2.0;
}

}  // namespace

void loudness_map_frames(const float *x, const LoudnessTables &t, float *work, int first, int count, LoudnessMap *out) {
  frames_loudness(x + first * kLoudHop, count, kLoudHop, t, work, out->data() + first * kLoudBands);
}

double loudness_distance_frames(double total, const LoudnessMap &input, const LoudnessMap &output, int first,
                                int count) {
  for (int f = first; f < first + count; ++f)
    total += frame_weight(f) * frame_distance(&input[f * kLoudBands], &output[f * kLoudBands]);
  return total;
}

namespace {

// The squared deviations of count values, stride apart, from their mean.
double centred_energy(const double *d, int count, int stride) {
  double mean = 0.0;
  for (int k = 0; k < count; ++k) mean += d[k * stride];
  mean /= count;
  double sum = 0.0;
  for (int k = 0; k < count; ++k) {
    const double e = d[k * stride] - mean;
    sum += e * e;
  }
  return sum;
}

}  // namespace

double loudness_shape_distance(const LoudnessMap &input, const LoudnessMap &output) {
  std::array<double, kLoudFrames * kLoudBands> d{};
  for (int i = 0; i < kLoudFrames * kLoudBands; ++i) d[i] = static_cast<double>(output[i]) - input[i];
  double course = 0.0;
  for (int b = 0; b < kLoudBands; ++b) course += centred_energy(d.data() + b, kLoudFrames, kLoudBands);
  double shape = 0.0;
  for (int f = 0; f < kLoudFrames; ++f) shape += centred_energy(d.data() + f * kLoudBands, kLoudBands, 1);
  return kCourseWeight * course + kShapeWeight * shape;
}

namespace {

// Mean of output minus input over frames [0, frames) of band b.
double band_error(const LoudnessMap &input, const LoudnessMap &output, int frames, int b) {
  double sum = 0.0;
  for (int f = 0; f < frames; ++f) sum += static_cast<double>(output[f * kLoudBands + b]) - input[f * kLoudBands + b];
  return sum / frames;
}

}  // namespace

double loudness_drift_distance(const LoudnessMap &input, const LoudnessMap &output, const LoudnessDrift &drift) {
  double sum = 0.0;
  for (int b = 0; b < kLoudBands; ++b) {
    const double e = band_error(input, output, kLoudFrames, b) - drift[b];
    sum += e * e;
  }
  // As the course's squared deviations from a mean, over every frame.
  return kDriftWeight * kLoudFrames * sum;
}

void loudness_drift_update(const LoudnessMap &input, const LoudnessMap &output, int frames, LoudnessDrift *drift) {
  for (int b = 0; b < kLoudBands; ++b) (*drift)[b] += kDriftRate * (band_error(input, output, frames, b) - (*drift)[b]);
}

void envelope_history_clear(EnvelopeHistory *h) {
  h->input.fill(0.0f);
  h->output.fill(0.0f);
  h->count = 0;
  h->next = 0;
}

void envelope_history_push(const LoudnessMap &input, const LoudnessMap &output, int frames, EnvelopeHistory *h) {
  for (int f = 0; f < frames; ++f) {
    std::copy_n(&input[f * kLoudBands], kLoudBands, &h->input[h->next * kLoudBands]);
    std::copy_n(&output[f * kLoudBands], kLoudBands, &h->output[h->next * kLoudBands]);
    h->next = (h->next + 1) % kEnvelopeHistory;
    h->count = std::min(h->count + 1, kEnvelopeHistory);
  }
}

void envelope_target_init(const LoudnessMap &input, const EnvelopeHistory &h, EnvelopeTarget *t) {
  t->columns = 0;
  if (h.count < kEnvelopeMinHistory) return;
  const int n = h.count + kLoudFrames;
  t->columns = n;
  auto &x = t->input;  // band after band
  const int oldest = (h.next - h.count + kEnvelopeHistory) % kEnvelopeHistory;
  t->sum.fill(0.0);
  t->squares.fill(0.0);
  for (int i = 0; i < h.count; ++i) {
    const int r = (oldest + i) % kEnvelopeHistory;
    for (int b = 0; b < kLoudBands; ++b) {
      const double u = h.input[r * kLoudBands + b];
      const double v = h.output[r * kLoudBands + b];
      x[b * kEnvelopeColumns + i] = u * u;
      t->output[b * kEnvelopeHistory + i] = v * v;
      t->sum[b] += v * v;
      t->squares[b] += v * v * v * v;
    }
  }
  double level = 0.0;
  for (int f = 0; f < kLoudFrames; ++f)
    for (int b = 0; b < kLoudBands; ++b) {
      const double u = input[f * kLoudBands + b];
      x[b * kEnvelopeColumns + h.count + f] = u * u;
      level += u * u;
    }
  t->scale = kEnvelopeWeight * level / (kLoudFrames * kLoudBands);
  // Each band's course to mean 0 and norm 1, then each column the same.
  for (int b = 0; b < kLoudBands; ++b) {
    double *row = &x[b * kEnvelopeColumns];
    double mean = 0.0;
    for (int f = 0; f < n; ++f) mean += row[f];
    mean /= n;
    double e = 0.0;
    for (int f = 0; f < n; ++f) {
      row[f] -= mean;
      e += row[f] * row[f];
    }
    const double g = 1.0 / std::sqrt(e + 1e-9);
    for (int f = 0; f < n; ++f) row[f] *= g;
  }
  for (int f = 0; f < n; ++f) {
    double mean = 0.0;
    for (int b = 0; b < kLoudBands; ++b) mean += x[b * kEnvelopeColumns + f];
    mean /= kLoudBands;
    double e = 0.0;
    for (int b = 0; b < kLoudBands; ++b) {
      double &c = x[b * kEnvelopeColumns + f];
      c -= mean;
      e += c * c;
    }
    const double g = e > 0.0 ? 1.0 / std::sqrt(e) : 0.0;
    for (int b = 0; b < kLoudBands; ++b) x[b * kEnvelopeColumns + f] *= g;
  }
}

double envelope_distance(const EnvelopeTarget &t, const LoudnessMap &output) {
  if (t.columns == 0) return 0.0;
  const int n = t.columns;
  const int committed = n - kLoudFrames;
  // Per column: the sum, the squares and the product with the input of the
  // output's normalized course. The input's column has mean 0, so its inner
  // product with the output's centred column is the one with the uncentred.
  // Bands outside, columns inside: each column still sums its bands in order.
  std::array<double, kEnvelopeColumns> sz{};
  std::array<double, kEnvelopeColumns> zz{};
  std::array<double, kEnvelopeColumns> xz{};
  for (int b = 0; b < kLoudBands; ++b) {
    std::array<double, kLoudFrames> window;
    double sum = t.sum[b];
    double squares = t.squares[b];
    for (int f = 0; f < kLoudFrames; ++f) {
      const double v = output[f * kLoudBands + b];
      window[f] = v * v;
      sum += window[f];
      squares += window[f] * window[f];
    }
    const double mean = sum / n;
    const double gain = 1.0 / std::sqrt(std::max(squares - sum * mean, 0.0) + 1e-9);
    const double *x = &t.input[b * kEnvelopeColumns];
    const double *y = &t.output[b * kEnvelopeHistory];
    for (int f = 0; f < committed; ++f) {
      const double z = (y[f] - mean) * gain;
      sz[f] += z;
      zz[f] += z * z;
      xz[f] += x[f] * z;
    }
    for (int f = 0; f < kLoudFrames; ++f) {
      const double z = (window[f] - mean) * gain;
      sz[committed + f] += z;
      zz[committed + f] += z * z;
      xz[committed + f] += x[committed + f] * z;
    }
  }
  double total = 0.0;
  for (int f = 0; f < n; ++f) {
    const double e = zz[f] - sz[f] * sz[f] / kLoudBands;
    total += 1.0 - (e > 0.0 ? xz[f] / std::sqrt(e) : 0.0);
  }
  return t.scale * total;
}

void loudness_map(const float *x, const LoudnessTables &t, float *work, LoudnessMap *out) {
  loudness_map_frames(x, t, work, 0, kLoudFrames, out);
}

double loudness_distance(const LoudnessMap &input, const LoudnessMap &output) {
  return loudness_distance_frames(0.0, input, output, 0, kLoudFrames);
}

}  // namespace qkd
