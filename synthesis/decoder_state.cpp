#include "synthesis/decoder_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/harmonic_grid.h"
#include "dsp/lsf_convert.h"
#include "dsp/real_fft.h"
#include "quant/frame_params.h"
#include "synthesis/enhance.h"
#include "synthesis/excitation.h"
#include "synthesis/postfilter.h"
#include "synthesis/synth_filter.h"

namespace qkd {

namespace {

constexpr float kMinLsfSpacing = 45.0f;
constexpr float kMaxLsf = 3999.0f;
constexpr int kMaxSubframe = kFrameSamples;
constexpr float kLpcScale = 1.0f / static_cast<float>(kSampleRate);

float *alloc_floats(int n) { return static_cast<float *>(engine_alloc(sizeof(float) * static_cast<std::size_t>(n))); }

void free_floats(float *&p) {
  engine_free(p);
  p = nullptr;
}

int capped_harmonics(float pitch) { return std::min<int>(harmonic_count(pitch), kHarmonics); }

}  // namespace

int subframe_state_create(SubframeState **out) {
  auto *s = static_cast<SubframeState *>(engine_alloc(sizeof(SubframeState)));
  if (s == nullptr) return 1;
  *out = s;
  if ((s->amplitudes = alloc_floats(kHarmonics)) == nullptr) return 1;
  if ((s->lsf = alloc_floats(kLpcOrder)) == nullptr) return 1;
  if ((s->prevAmplitudes = alloc_floats(kHarmonics)) == nullptr) return 1;
  if ((s->lsfSmoothed = alloc_floats(kLpcOrder)) == nullptr) return 1;
  s->prevPitch = 50.0f;
  s->subframesLeft = 0;
  s->subframeCount = 1;
  s->length = kFrameSamples;
  s->segments = 3;
  s->smoothCount = 10;
  return 0;
}

void subframe_state_destroy(SubframeState **p) {
  if (p == nullptr || *p == nullptr) return;
  SubframeState *s = *p;
  free_floats(s->amplitudes);
  free_floats(s->lsf);
  free_floats(s->prevAmplitudes);
  free_floats(s->lsfSmoothed);
  engine_free(s);
  *p = nullptr;
}

int last_frame_create(LastFrameParams **out) {
  auto *last = static_cast<LastFrameParams *>(engine_alloc(sizeof(LastFrameParams)));
  if (last == nullptr) return 1;
  *out = last;
  last->pitch = 100.0f;
  if ((last->amplitudes = alloc_floats(kHarmonics)) == nullptr) return 1;
  if ((last->lsf = alloc_floats(kLpcOrder)) == nullptr) return 1;
  for (int i = 0; i < kLpcOrder; ++i) last->lsf[i] = 300.0f + 400.0f * static_cast<float>(i);
  return 0;
}

void last_frame_destroy(LastFrameParams **p) {
  if (p == nullptr || *p == nullptr) return;
  free_floats((*p)->amplitudes);
  free_floats((*p)->lsf);
  engine_free(*p);
  *p = nullptr;
}

int decoder_state_create(DecoderState **out, Registry *registry) {
  auto *d = static_cast<DecoderState *>(engine_alloc(sizeof(DecoderState)));
  if (d == nullptr) return 1;
  *out = d;
  if (waveform_state_create(&d->waveform) != 0) return 1;
  if (synth_filter_create(&d->synthFilter) != 0) return 1;
  if (output_buffer_create(&d->outputBuffer) != 0) return 1;
  if (subframe_state_create(&d->subframe) != 0) return 1;
  if (last_frame_create(&d->lastFrame) != 0) return 1;
  if (frame_params_create(&d->params, registry) != 0) return 1;

  d->reserved = 1;
  d->warp = 1.0f;
  d->newFrameFlag = 1;
  d->registry = registry;
  // The engine sets these again once the instance is complete; a state used on
  // its own must not start with a zero stretch factor.
  d->effectiveWarp = 1.0f;
  d->outputFlag = 1;

  d->preDecodeHook = hook_create(registry, kHookPreDecode);
  if (d->preDecodeHook == nullptr) return 1;
  d->postDecodeHook = hook_create(registry, kHookPostDecode);
  if (d->postDecodeHook == nullptr) return 1;

  // Observers only: the decoder works without its published names.
  value_publish_constant(registry, kSampleRate, kValueRate);
  value_publish_constant(registry, kFrameSamples, kValueFrameLength);
  value_publish_single(registry, &d->outputFlag, REG_ELEM_FLAG8, kValueWriteFlag);
  return 0;
}

void decoder_state_start(DecoderState *d) {
  d->warp = 1.0f;
  d->effectiveWarp = 1.0f;
  d->reserved = 1;
  d->outputFlag = 1;
  d->newFrameFlag = 1;
  d->skipCount = 0;
}

int decoder_state_destroy(DecoderState **p) {
  if (p == nullptr || *p == nullptr) return 0;
  DecoderState *d = *p;
  waveform_state_destroy(&d->waveform);
  synth_filter_destroy(&d->synthFilter);
  output_buffer_destroy(&d->outputBuffer);
  subframe_state_destroy(&d->subframe);
  last_frame_destroy(&d->lastFrame);
  frame_params_destroy(&d->params);
  decoder_enhancement_destroy(&d->enhance);
  engine_free(d);
  *p = nullptr;
  return 0;
}

void lsf_interpolate(const float cur[10], const float prev[10], float w, float out[10]) {
  for (int i = 0; i < kLpcOrder; ++i) out[i] = prev[i] + (cur[i] - prev[i]) * w;
  for (int i = 1; i < kLpcOrder; ++i)
    if (out[i - 1] + kMinLsfSpacing > out[i]) out[i] = out[i - 1] + kMinLsfSpacing;
  if (out[9] > kMaxLsf) out[9] = kMaxLsf;
}

void subframe_interpolate(const FrameParams *fp, SubframeState *s, LastFrameParams *last, float effectiveWarp,
                          uint8_t *newFrameFlag) {
  if (s->subframesLeft == 0) {
    s->subframeCount = static_cast<int16_t>(frame_subframes(effectiveWarp));
    s->subframesLeft = s->subframeCount;
    // In double: with the single-precision 0.9, 180 x e lies just below 162.
    const int n = static_cast<int>(double{kFrameSamples} * static_cast<double>(effectiveWarp) / s->subframeCount);
    s->segments = static_cast<int16_t>(std::max(n / 60, 1));
    s->length = static_cast<int16_t>(n / s->segments * s->segments);
  }

  const int i = s->subframeCount - s->subframesLeft;
  const bool onsetOrOffset = (last->pv == 0.0f && fp->pv > 0.0f) || (last->pv > 0.0f && fp->pv == 0.0f);
  float w;
  if (onsetOrOffset)
    w = i < s->subframeCount / 2 ? 0.0f : 1.0f;
  else
    w = static_cast<float>(i + 1) / static_cast<float>(s->subframeCount);

  s->pitch = last->pitch + (fp->pitch - last->pitch) * w;

  const int nh = capped_harmonics(s->pitch);
  std::array<float, kHarmonics> from{};
  std::array<float, kHarmonics> to{};
  resample_bands(last->pitch, s->pitch, nh, last->amplitudes, from.data(), kHarmonics);
  resample_bands(fp->pitch, s->pitch, nh, fp->amplitudes, to.data(), kHarmonics);
  for (int j = 0; j < kHarmonics; ++j) s->amplitudes[j] = j < nh ? from[j] + (to[j] - from[j]) * w : 0.0f;

  lsf_interpolate(fp->lsf, last->lsf, w, s->lsf);
  s->pv = w < 0.5f ? last->pv : fp->pv;

  --s->subframesLeft;
  if (s->subframesLeft == 0) {
    *newFrameFlag = 1;
    last->pitch = fp->pitch;
    last->pv = fp->pv;
    std::memcpy(last->amplitudes, fp->amplitudes, sizeof(float) * kHarmonics);
    std::memcpy(last->lsf, fp->lsf, sizeof(float) * kLpcOrder);
  } else {
    *newFrameFlag = 0;
  }
}

void lsf_smooth_unvoiced(float lsf[10], float smoothed[10], int32_t *count, float pv) {
  if (pv > 0.0f)
    *count = 10;
  else
    --*count;
  if (*count == 9) std::memcpy(smoothed, lsf, sizeof(float) * kLpcOrder);
  if (*count < 10)
    for (int i = 0; i < kLpcOrder; ++i) smoothed[i] = 0.8f * smoothed[i] + 0.2f * lsf[i];
  if (*count < 0) {
    *count = 0;
    std::memcpy(lsf, smoothed, sizeof(float) * kLpcOrder);
  }
}

void formant_postfilter(const float a[11], float pv, float pitch, int count, float amplitudes[90], double strength) {
  if (count <= 0) return;
  for (int k = 1; k <= 10; ++k)
    if (a[k] == 0.0f) return;

  constexpr int kBins = 32;
  std::array<float, 66> work{};
  std::copy(a, a + 11, work.begin());
  real_fft_forward(work.data(), 6, FFT_FORWARD);

  std::array<float, kBins> p{};
  for (int k = 0; k < kBins; ++k) {
    const float re = work[2 * k];
    const float im = work[2 * k + 1];
    p[k] = re * re + im * im + 0.000001f;
  }

  auto height = [&](int k) { return static_cast<float>(std::sqrt(static_cast<double>(1.0f / p[k]))); };
  // Envelope peaks (minima of |A|^2), with the two band edges as anchors.
  std::array<int, 17> anchorBin{};
  std::array<float, 17> anchorHeight{};
  int anchors = 0;
  anchorBin[anchors] = 0;
  anchorHeight[anchors++] = height(0);
  for (int k = 1; k <= kBins - 2; ++k) {
    if (p[k] < p[k - 1] && p[k] < p[k + 1]) {
      anchorBin[anchors] = k;
      anchorHeight[anchors++] = height(k);
      ++k;
    }
  }
  anchorBin[anchors] = kBins - 1;
  anchorHeight[anchors++] = height(kBins - 1);

  double beta;
  // Unvoiced frames and the middle pitch range share one exponent.
  // NOLINTBEGIN(bugprone-branch-clone)
  if (pv <= 0.25f)
    beta = -0.175;
  else if (pitch <= 53.33)
    beta = -0.1;
  else if (pitch <= 80.0f)
    beta = -0.175;
  else
    beta = -0.25;
  // NOLINTEND(bugprone-branch-clone)
  beta *= strength;

  // Harmonic positions in bins, 8.24 fixed point.
  constexpr int64_t kOne = int64_t{1} << 24;
  const auto h = static_cast<int64_t>(64.0f / pitch * 16777216.0f);
  int64_t q = h;
  int j = 0;
  for (int r = 0; r + 1 < anchors; ++r) {
    const int k0 = anchorBin[r];
    const int k1 = anchorBin[r + 1];
    const float e0 = anchorHeight[r];
    const float e1 = anchorHeight[r + 1];
    const float slope = (e1 - e0) / static_cast<float>(k1 - k0);
    while (j < count && (q >> 24) < k1) {
      const float x = static_cast<float>(q) / 16777216.0f;
      const float line = e0 + (x - static_cast<float>(k0)) * slope;
      // The bin comes from the exact position; a float x could round up to the next bin.
      const int b = static_cast<int>(q >> 24);
      const int bNext = std::min(b + 1, kBins - 1);
      const float f = static_cast<float>(q & (kOne - 1)) / 16777216.0f;
      const float pi = p[b] + (p[bNext] - p[b]) * f;
      const float D = line * line * pi;
      if (D > 1.0f) {
        float g = static_cast<float>(std::pow(static_cast<double>(D), beta));
        if (g < 0.3f) g = 0.3f;
        amplitudes[j] *= g;
      }
      q += h;
      ++j;
    }
  }
}

void subframe_finish(SubframeState *s) {
  std::memcpy(s->prevAmplitudes, s->amplitudes, sizeof(float) * kHarmonics);
  s->prevPv = s->pv;
  s->prevPitch = s->pitch;
}

int decoder_synthesize(int16_t *pcm, DecoderState *d) {
  SubframeState *s = d->subframe;
  hook_fire(d->preDecodeHook);

  const EnhanceSettings *es = d->enhance != nullptr ? &d->enhance->settings : nullptr;

  subframe_interpolate(d->params, s, d->lastFrame, d->effectiveWarp, &d->newFrameFlag);
  const int nh = capped_harmonics(s->pitch);
  if (es == nullptr) lsf_smooth_unvoiced(s->lsf, s->lsfSmoothed, &s->smoothCount, s->pv);

  std::array<float, 11> a{};
  lsf_to_lpc(s->lsf, kLpcOrder, kLpcScale, a.data());
  formant_postfilter(a.data(), s->pv, s->pitch, nh, s->amplitudes, es != nullptr ? es->postfilterStrength : 1.0);

  // Filter history in front, then the sub-frame's samples.
  std::array<float, kLpcOrder + kMaxSubframe> work{};
  const int16_t n = s->length;
  float *samples = work.data() + kLpcOrder;
  excitation_synthesize(d->waveform, s->amplitudes, s->prevAmplitudes, s->pitch, s->prevPitch, s->pv, s->prevPv, n,
                        s->segments, samples, es);
  synth_filter_run(s->lsf, work.data(), d->synthFilter, n);
  output_buffer_put(d->outputBuffer, n, samples);

  const OutputBuffer *ob = d->outputBuffer;
  if (ob->ready == 1 || ob->ready == 2) {
    std::memcpy(pcm, ob->ready == 1 ? ob->slotA : ob->slotB, sizeof(int16_t) * kFrameSamples);
    // The enhanced mode's stages on the finished block, with the decoded
    // parameters of the frame it was synthesized from.
    if (d->enhance != nullptr && d->enhance->postfilter != nullptr)
      postfilter_run(d->enhance->postfilter, d->params, pcm, pcm);
    d->outputFlag = 1;
  } else {
    d->outputFlag = 0;
  }

  subframe_finish(s);
  hook_fire(d->postDecodeHook);
  return 0;
}

}  // namespace qkd
