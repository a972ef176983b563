// Whole-codec quality measurement shared by the training tool and the
// codebook quality test: PCM through a fresh encoder and decoder, the codec's
// delay, a log-spectral distance between input and decoded output, and a
// harmonic-level distance on voiced frames.
//
// Internal to the training tool and its test: it swaps codebooks and taps the
// amplitude targets inside engine handles, which no outside caller may do.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/harmonic_grid.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_params.h"
#include "quant/quant_tables.h"
#include "quant/quantizer_state.h"

namespace qkdtrain {

using namespace qkd;

// 16 rows of 3 codebooks, the layout of AmpShapeCodebooks.
using CodebookTable = const float *const (*)[kAmpStages];

namespace detail {

inline void use_codebooks(EngineHandle *h, CodebookTable books) {
  if (books == nullptr) return;
  for (int c = 0; c < kAmpClassCount; ++c)
    for (int s = 0; s < kAmpStages; ++s) h->quantizer->ampCodebooks[c][s] = books[c][s];
}

inline void fft(std::vector<std::complex<double>> &a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / static_cast<double>(len);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w(std::cos(angle * static_cast<double>(k)),
                                     std::sin(angle * static_cast<double>(k)));
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

inline int32_t record_frame(RegistryUserData userData, Node *);

}  // namespace detail

// The decoded pitch and voicing of one coded frame, as the encoder's
// quantizer sees them at "post quan" (the decoder dequantizes the same).
struct CodedFrame {
  float pitch = 0.0f;
  float pv = 0.0f;
};

namespace detail {

struct FrameRecorder {
  Node *pitch = nullptr, *pv = nullptr;
  CodedFrame last;
  bool fired = false;
};

inline int32_t record_frame(RegistryUserData userData, Node *) {
  auto *r = reinterpret_cast<FrameRecorder *>(userData);
  value_read(r->pitch, &r->last.pitch);
  value_read(r->pv, &r->last.pv);
  r->fired = true;
  return 0;
}

}  // namespace detail

// Encodes pcm frame by frame with a fresh encoder, decodes every frame with a
// fresh decoder at warp 1 and returns the decoded samples: as many as the
// input plus `tail` (rounded up to whole frames) so that the delayed end is
// kept. books null: the compiled-in codebooks; otherwise both instances use
// `books` instead. frames (if given) receives per encoder call the decoded
// pitch and voicing; call f describes the input centred on f * 180 - 90.
// Returns an empty vector when an instance cannot be made.
inline std::vector<int16_t> codec_roundtrip(const std::vector<int16_t> &pcm, CodebookTable books = nullptr,
                                            std::size_t tail = 720, std::vector<CodedFrame> *frames = nullptr) {
  EngineHandle *enc = nullptr;
  EngineHandle *dec = nullptr;
  std::vector<int16_t> out;
  if (engine_create_encoder(&enc) != ENGINE_OK || engine_create_decoder(&dec) != ENGINE_OK) {
    if (enc != nullptr) engine_destroy_encoder(&enc);
    if (dec != nullptr) engine_destroy_decoder(&dec);
    return out;
  }
  detail::use_codebooks(enc, books);
  detail::use_codebooks(dec, books);
  detail::FrameRecorder recorder;
  if (frames != nullptr) {
    frames->clear();
    recorder.pitch = value_find(enc->registry, kValuePitch);
    recorder.pv = value_find(enc->registry, kValuePv);
    Node *hook = hook_find(enc->registry, kHookPostQuan);
    Node *cb = callback_create(enc->registry->lists, "coded frame", detail::record_frame, nullptr,
                               reinterpret_cast<RegistryUserData>(&recorder));
    if (!recorder.pitch || !recorder.pv || !hook || !cb || callback_attach(hook, cb, 0) != 0) {
      engine_destroy_encoder(&enc);
      engine_destroy_decoder(&dec);
      return out;
    }
  }
  const std::size_t count = (pcm.size() + tail + kFrameSamples - 1) / kFrameSamples;
  out.reserve(count * kFrameSamples);
  if (frames != nullptr) frames->reserve(count);
  int16_t in[kFrameSamples];
  int16_t decoded[kFrameSamples];
  uint8_t bits[kFrameBytes];
  uint8_t pending[kFrameBytes];
  for (std::size_t f = 0; f < count; ++f) {
    for (int i = 0; i < kFrameSamples; ++i) {
      const std::size_t at = f * kFrameSamples + i;
      in[i] = at < pcm.size() ? pcm[at] : 0;
    }
    std::fill(bits, bits + kFrameBytes, 0);
    BitstreamDescriptor e{in, kFrameSamples, bits, kFrameBytes, 0, 0, 0, 0};
    recorder.fired = false;
    engine_encode_frame(enc, &e);
    if (frames != nullptr) frames->push_back(recorder.fired ? recorder.last : CodedFrame{});
    uint8_t wants = 0;
    engine_get_new_frame_flag(dec, &wants);
    if (wants) std::copy(bits, bits + kFrameBytes, pending);
    BitstreamDescriptor d{decoded, kFrameSamples, pending, kFrameBytes, 0, 0, 8, 7};
    engine_decode_frame(dec, &d);
    out.insert(out.end(), decoded, decoded + d.sampleCount);
  }
  engine_destroy_encoder(&enc);
  engine_destroy_decoder(&dec);
  return out;
}

struct SpectralDistance {
  double sumDb = 0.0;  // sum over active frames of the per-frame distance
  long frames = 0;
  double mean() const { return frames > 0 ? sumDb / static_cast<double>(frames) : 0.0; }
  void add(const SpectralDistance &o) {
    sumDb += o.sumDb;
    frames += o.frames;
  }
};

// Log-spectral distance in dB between ref and test delayed by each of
// `delays` samples: 256-sample Hann frames every 128 samples, power summed
// into 31 bands of 125 Hz from 62.5 to 3937.5 Hz (so that the random-phase
// harmonic fine structure does not dominate), each band floored 40 dB below
// the frame's strongest band; per frame the RMS over bands of the difference
// of the two log spectra. Only frames of ref within 20 dB of its loudest
// frame count.
inline std::vector<SpectralDistance> log_spectral_distances(const std::vector<int16_t> &ref,
                                                            const std::vector<int16_t> &test,
                                                            const std::vector<int> &delays) {
  constexpr int kLen = 256, kHop = 128, kBands = 31, kBinsPerBand = 4, kFirstBin = 2;
  constexpr double kActive = 1e-2, kFloor = 1e-4;
  std::vector<double> window(kLen);
  for (int i = 0; i < kLen; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / kLen);
  auto bands = [&](const std::vector<int16_t> &x, std::size_t start, double *out) {
    std::vector<std::complex<double>> a(kLen);
    double energy = 0.0;
    for (int i = 0; i < kLen; ++i) {
      const std::size_t at = start + i;
      const double v = at < x.size() ? x[at] : 0.0;
      a[i] = v * window[i];
      energy += v * v;
    }
    detail::fft(a);
    double top = 0.0;
    for (int b = 0; b < kBands; ++b) {
      double p = 0.0;
      for (int k = 0; k < kBinsPerBand; ++k) p += std::norm(a[kFirstBin + b * kBinsPerBand + k]);
      out[b] = p;
      top = std::max(top, p);
    }
    const double floor = std::max(top * kFloor, 1e-3);
    for (int b = 0; b < kBands; ++b) out[b] = 10.0 * std::log10(std::max(out[b], floor));
    return energy;
  };
  std::vector<SpectralDistance> result(delays.size());
  if (ref.size() < static_cast<std::size_t>(kLen)) return result;
  const std::size_t count = (ref.size() - kLen) / kHop + 1;
  std::vector<double> energy(count);
  std::vector<double> refBands(count * kBands);
  double loudest = 0.0;
  for (std::size_t f = 0; f < count; ++f) {
    energy[f] = bands(ref, f * kHop, &refBands[f * kBands]);
    loudest = std::max(loudest, energy[f]);
  }
  double testBands[kBands];
  for (std::size_t f = 0; f < count; ++f) {
    if (!(energy[f] > loudest * kActive)) continue;
    for (std::size_t k = 0; k < delays.size(); ++k) {
      bands(test, f * kHop + static_cast<std::size_t>(delays[k]), testBands);
      double s = 0.0;
      for (int b = 0; b < kBands; ++b) {
        const double d = refBands[f * kBands + b] - testBands[b];
        s += d * d;
      }
      result[k].sumDb += std::sqrt(s / kBands);
      ++result[k].frames;
    }
  }
  return result;
}

inline SpectralDistance log_spectral_distance(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                                              int delay) {
  return log_spectral_distances(ref, test, {delay})[0];
}

struct HarmonicDistance {
  double sumSq = 0.0;  // sum over harmonics of the squared level difference, dB^2
  long harmonics = 0;
  long frames = 0;
  double rms() const { return harmonics > 0 ? std::sqrt(sumSq / static_cast<double>(harmonics)) : 0.0; }
  void add(const HarmonicDistance &o) {
    sumSq += o.sumSq;
    harmonics += o.harmonics;
    frames += o.frames;
  }
};

// Level difference at the harmonics, where the amplitude shapes act. For each
// voiced coded frame (pv > 0, at least 3 voiced harmonics, the input frame
// within 20 dB of its loudest) whose decoded pitch is P: a 256-sample Hann
// frame of ref centred on the frame's analysis centre and the same frame of
// test `delay` samples later, zero-padded to 1024 points; the log magnitude
// at k * 8000 / P Hz for the voiced harmonics k, linearly interpolated in dB
// between bins, floored 40 dB below the frame's strongest harmonic; the
// frame's mean difference removed. Result: the RMS over all those harmonics.
inline HarmonicDistance harmonic_level_distance(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                                                const std::vector<CodedFrame> &frames, int delay) {
  constexpr int kLen = 256, kFft = 1024, kHalf = kLen / 2, kMinHarmonics = 3;
  constexpr double kActive = 1e-2, kFloor = 1e-4;
  HarmonicDistance result;
  std::vector<double> window(kLen);
  for (int i = 0; i < kLen; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / kLen);
  // Frame f (f >= 1) describes the input centred on f * 180 - 90.
  auto start_of = [](std::size_t f) { return static_cast<long>(f) * kFrameSamples - kFrameSamples / 2 - kHalf; };
  auto energy_at = [&](long start) {
    double e = 0.0;
    for (int i = 0; i < kLen; ++i) {
      const long at = start + i;
      const double v = at >= 0 && at < static_cast<long>(ref.size()) ? ref[at] : 0.0;
      e += v * v;
    }
    return e;
  };
  double loudest = 0.0;
  for (std::size_t f = 1; f < frames.size(); ++f) loudest = std::max(loudest, energy_at(start_of(f)));
  std::vector<std::complex<double>> a(kFft);
  std::vector<double> power(kFft / 2 + 1);
  auto levels = [&](const std::vector<int16_t> &x, long start, float pitch, int count, double *out) {
    std::fill(a.begin(), a.end(), std::complex<double>());
    for (int i = 0; i < kLen; ++i) {
      const long at = start + i;
      a[i] = (at >= 0 && at < static_cast<long>(x.size()) ? x[at] : 0.0) * window[i];
    }
    detail::fft(a);
    for (int b = 0; b <= kFft / 2; ++b) power[b] = 10.0 * std::log10(std::norm(a[b]) + 1e-3);
    double top = -1e300;
    for (int k = 1; k <= count; ++k) {
      const double bin = k * static_cast<double>(kFft) / static_cast<double>(pitch);
      const int lo = std::min(static_cast<int>(bin), kFft / 2 - 1);
      const double t = bin - lo;
      out[k - 1] = power[lo] + t * (power[lo + 1] - power[lo]);
      top = std::max(top, out[k - 1]);
    }
    for (int k = 0; k < count; ++k) out[k] = std::max(out[k], top + 10.0 * std::log10(kFloor));
  };
  double refLevels[kHarmonics], testLevels[kHarmonics];
  for (std::size_t f = 1; f < frames.size(); ++f) {
    const CodedFrame &c = frames[f];
    if (!(c.pv > 0.0f) || !(c.pitch > 0.0f)) continue;
    const int count = std::min<int>({voiced_harmonic_count(c.pitch, c.pv), harmonic_count(c.pitch), kHarmonics});
    if (count < kMinHarmonics) continue;
    const long start = start_of(f);
    if (start < 0 || start + kLen > static_cast<long>(ref.size())) continue;
    if (!(energy_at(start) > loudest * kActive)) continue;
    levels(ref, start, c.pitch, count, refLevels);
    levels(test, start + delay, c.pitch, count, testLevels);
    double mean = 0.0;
    for (int k = 0; k < count; ++k) mean += refLevels[k] - testLevels[k];
    mean /= count;
    for (int k = 0; k < count; ++k) {
      const double d = refLevels[k] - testLevels[k] - mean;
      result.sumSq += d * d;
    }
    result.harmonics += count;
    ++result.frames;
  }
  return result;
}

}  // namespace qkdtrain
