/*
 * Filters decoded speech by rescaling its spectrum, with two half-overlapping windows per
 * 180-sample frame. The frame's decoded parameters are turned once into network inputs and a
 * harmonic comb; each window then adds its own band log-energies, runs the dilated network and
 * applies the resulting gains before the inverse transform and overlap-add. The state carries the
 * last 180 samples, the output tail owed to the next window and a ring of past inputs per layer,
 * all rings being addressed from one window count. Frames must therefore arrive in order, with one
 * state per stream.
 */
#include "synthesis/postfilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/frame_geometry.h"
#include "dsp/elementary.h"
#include "dsp/real_fft.h"
#include "dsp/simd.h"
#include "quant/frame_params.h"
#include "synthesis/postfilter_weights.h"

namespace qkd {

namespace {

constexpr int kHop = 90;
constexpr int kWindow = 2 * kHop;
constexpr int kFftOrder = 8;
constexpr int kFft = 1 << kFftOrder;
constexpr int kBins = kPostfilterBins;
constexpr int kBands = kPostfilterBands;
constexpr int kChannels = kPostfilterChannels;
constexpr int kLayers = kPostfilterLayers;
constexpr double kEnergyFloor = 1e-9;
// Natural-log limits on a bin's gain: exp(-4) is about 0.018 and exp(1.5) about 4.5, so a large
// network output can neither erase a bin nor boost it without bound.
constexpr double kLogGainMin = -4.0;
constexpr double kLogGainMax = 1.5;

constexpr int layer_width(int i) { return i == 0 ? kPostfilterInputs : kChannels; }

// Ring of the last dilation + 1 inputs of every layer, widest first.
constexpr int ring_floats() {
  // The first layer keeps 2 slots of 37 inputs, the others 3, 5, 9, 17 and 33 slots of 48
  // channels: 74 + 3216 = 3290 floats.
  int n = 0;
  for (int i = 0; i < kLayers; ++i) n += (kPostfilterDilation[i] + 1) * layer_width(i);
  return n;
}

}  // namespace

struct PostfilterState {
  const SimdKernels *kernels;
  float window[kWindow];  // the last 180 input samples, full scale 1
  float sine[kWindow];
  float spectrum[kFft + 2];
  float overlap[kHop];  // second half of the last window's output
  float comb[kBins];    // cos(2 pi f / f0) of the current frame, 0 unvoiced
  float input[kPostfilterInputs];
  float params[kPostfilterParams];
  float activation[kChannels];
  float pair[2 * kChannels];  // a layer's delayed and current inputs, side by side
  float outputs[kPostfilterOutputs];
  // These point into this state's own storage, so a bytewise copy of the state would still use the
  // original's rings.
  float *ring[kLayers];
  int32_t windows;  // windows processed since create
  float storage[ring_floats()];
};

int postfilter_create(PostfilterState **out) {
  auto *st = static_cast<PostfilterState *>(engine_alloc(sizeof(PostfilterState)));
  *out = st;
  if (st == nullptr) return 1;
  st->kernels = &simd_kernels();
  // The same sine is applied before the forward and after the inverse transform. Samples 90 apart
  // get the sine and cosine of one angle, whose squares sum to 1, so with unit gains the
  // overlap-add gives back the input.
  for (int n = 0; n < kWindow; ++n) st->sine[n] = static_cast<float>(cr::sin(M_PI * (n + 0.5) / kWindow));
  float *p = st->storage;
  for (int i = 0; i < kLayers; ++i) {
    st->ring[i] = p;
    p += (kPostfilterDilation[i] + 1) * layer_width(i);
  }
  return 0;
}

void postfilter_destroy(PostfilterState **p) {
  if (p == nullptr || *p == nullptr) return;
  engine_free(*p);
  *p = nullptr;
}

void postfilter_set_kernels(PostfilterState *st, const SimdKernels *kernels) { st->kernels = kernels; }

namespace {

// The frame's share of the network's input and its harmonic comb, as
// tools/postfilter/train.py computes them from qkd info's rows.
void frame_features(PostfilterState *st, const FrameParams *fp) {
  const bool voiced = fp->pv > 0.0f;
  const double f0 = voiced ? kSampleRate / static_cast<double>(std::max(fp->pitch, 1.0f)) : 1.0;
  const double energyDb = fp->resEnergy > 0 ? 10.0 * cr::log10(static_cast<double>(fp->resEnergy)) : -999.0;
  // Unvoiced frames store 0 here, the same as a voiced frame at 100 Hz; params[1] tells the two
  // apart.
  st->params[0] = voiced ? static_cast<float>(cr::log2_f(std::max(f0, 1.0) / 100.0)) : 0.0f;
  st->params[1] = fp->pv;
  st->params[2] = static_cast<float>(std::max(energyDb, -40.0) / 20.0);
  for (int i = 0; i < kLpcOrder; ++i) st->params[3 + i] = static_cast<float>(fp->lsf[i] / 4000.0);
  // The comb is 1 on multiples of f0 and -1 midway between them: with f0 at four bin spacings, bin
  // 4 gets 1 and bin 2 gets -1.
  for (int k = 0; k < kBins; ++k)
    st->comb[k] = voiced ? static_cast<float>(cr::cos_f(2.0 * M_PI * (k * (kSampleRate / double(kFft))) / f0)) : 0.0f;
}

// Value of a per-band output at bin k, interpolated between its two bands.
double at_bin(const float *bandValues, int k) {
  const int b = kPostfilterBandLow[k];
  const double w = kPostfilterBandWeight[k];
  return bandValues[b] * w + bandValues[b + 1] * (1.0 - w);
}

void run_network(PostfilterState *st) {
  const float *x = st->input;
  for (int i = 0; i < kLayers; ++i) {
    const int width = layer_width(i);
    const int slots = kPostfilterDilation[i] + 1;
    float *ring = st->ring[i];
    // The slot after the one being written is the oldest. With dilation 2 there are 3 slots: at
    // window 7 the input goes to slot 1, and slot 2 still holds that of window 5.
    const int now = st->windows % slots;
    const int then = (st->windows + 1) % slots;  // the input kPostfilterDilation[i] windows back
    std::memcpy(ring + now * width, x, sizeof(float) * static_cast<std::size_t>(width));
    // Both inputs are copied out before the channel loop, because from the second layer on x is
    // the activation array that the loop updates in place.
    std::memcpy(st->pair, ring + then * width, sizeof(float) * static_cast<std::size_t>(width));
    std::memcpy(st->pair + width, x, sizeof(float) * static_cast<std::size_t>(width));
    const float *w = kPostfilterConv[i];
    for (int c = 0; c < kChannels; ++c) {
      const double y = st->kernels->dot(w + c * 2 * width, st->pair, 2 * width) + kPostfilterBias[i][c];
      const float relu = static_cast<float>(std::max(y, 0.0));
      // The first layer widens 37 inputs to 48 channels and has nothing to add to; later layers
      // add their result to their input.
      st->activation[c] = i == 0 ? relu : st->activation[c] + relu;
    }
    x = st->activation;
  }
  for (int o = 0; o < kPostfilterOutputs; ++o)
    st->outputs[o] = static_cast<float>(st->kernels->dot(kPostfilterOut + o * kChannels, st->activation, kChannels) +
                                        kPostfilterOutBias[o]);
}

// One window over st->window; adds its output into out[0 .. 90) (with the
// overlap carried from the window before) and keeps its second half.
void run_window(PostfilterState *st, float *out) {
  float *X = st->spectrum;
  for (int n = 0; n < kWindow; ++n) X[n] = st->window[n] * st->sine[n];
  std::fill(X + kWindow, X + kFft + 2, 0.0f);
  real_fft_forward(X, kFftOrder, FFT_FORWARD);

  double bands[kBands] = {};
  for (int k = 0; k < kBins; ++k) {
    const double p = static_cast<double>(X[2 * k]) * X[2 * k] + static_cast<double>(X[2 * k + 1]) * X[2 * k + 1];
    const double w = kPostfilterBandWeight[k];
    // A bin's power is split between two adjacent bands with the weights that at_bin later uses to
    // spread band gains back over the bins.
    bands[kPostfilterBandLow[k]] += w * p;
    bands[kPostfilterBandLow[k] + 1] += (1.0 - w) * p;
  }
  for (int b = 0; b < kBands; ++b)
    st->input[b] = static_cast<float>((cr::log(bands[b] + kEnergyFloor) - kPostfilterMean[b]) * kPostfilterInvStd[b]);
  for (int j = 0; j < kPostfilterParams; ++j)
    st->input[kBands + j] = static_cast<float>((st->params[j] - static_cast<double>(kPostfilterMean[kBands + j])) *
                                               kPostfilterInvStd[kBands + j]);
  run_network(st);

  const float *gain = st->outputs;
  const float *harmonic = st->outputs + kBands;
  const float *binGain = st->outputs + 2 * kBands;
  for (int k = 0; k < kBins; ++k) {
    const double lg = at_bin(gain, k) + at_bin(harmonic, k) * st->comb[k] + binGain[k];
    const auto g = static_cast<float>(cr::exp_f(std::clamp(lg, kLogGainMin, kLogGainMax)));
    X[2 * k] *= g;
    X[2 * k + 1] *= g;
  }
  real_fft_inverse(X, kFftOrder, 0);
  constexpr float kScale = 1.0f / kFft;
  for (int n = 0; n < kHop; ++n) {
    out[n] = st->overlap[n] + X[n] * kScale * st->sine[n];
    st->overlap[n] = X[kHop + n] * kScale * st->sine[kHop + n];
  }
  // Advanced only after the network has run, since the layers all derive their slots from this
  // count.
  ++st->windows;
}

}  // namespace

void postfilter_run_float(PostfilterState *st, const FrameParams *fp, const int16_t *in, float *out) {
  frame_features(st, fp);
  float block[kFrameSamples];
  for (int n = 0; n < kFrameSamples; ++n) block[n] = in[n] * (1.0f / 32768.0f);
  for (int half = 0; half < 2; ++half) {
    std::memmove(st->window, st->window + kHop, sizeof(float) * kHop);
    std::memcpy(st->window + kHop, block + half * kHop, sizeof(float) * kHop);
    run_window(st, out + half * kHop);
  }
  for (int n = 0; n < kFrameSamples; ++n) out[n] *= 32768.0f;
}

void postfilter_run(PostfilterState *st, const FrameParams *fp, const int16_t *in, int16_t *out) {
  float y[kFrameSamples];
  postfilter_run_float(st, fp, in, y);
  // Filtering into y first lets out be the same buffer as in; false selects rounding rather than
  // truncation.
  st->kernels->to_pcm(y, kFrameSamples, false, out);
}

}  // namespace qkd
