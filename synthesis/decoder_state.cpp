/*
 * Turns the current frame's parameters into 16-bit samples, one sub-frame per decoder_synthesize
 * call. Each call interpolates between lastFrame and params, smooths the LSFs, scales the
 * amplitudes by the formant gains, builds the excitation, filters it and hands it to the output
 * buffer, whose ready value decides whether pcm is written. The prev fields then keep this
 * sub-frame for the next call, while lastFrame moves on only after the frame's last sub-frame.
 * params must therefore stay the same until newFrameFlag is 1.
 */
#include "synthesis/decoder_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/elementary.h"
#include "dsp/harmonic_grid.h"
#include "dsp/lsf_convert.h"
#include "dsp/real_fft.h"
#include "quant/frame_params.h"
#include "synthesis/enhance.h"
#include "synthesis/excitation.h"
#include "synthesis/synth_filter.h"

namespace qkd {

namespace {

constexpr float kMinLsfSpacing = 45.0f;
constexpr float kMaxLsf = 3999.0f;
constexpr int kMaxSubframe = kFrameSamples;
constexpr float kLpcScale = 1.0f / static_cast<float>(kSampleRate);

int capped_harmonics(float pitch) { return std::min<int>(harmonic_count(pitch), kHarmonics); }

}  // namespace

void decoder_state_init(DecoderState *d) {
  *d = DecoderState{};
  comfort_noise_init(&d->comfortNoise);
  synth_filter_init(&d->synthFilter);
  waveform_state_init(&d->waveform);

  // subframesLeft is still 0 from the clearing above, so the first subframe_interpolate call works
  // out count, length and segments afresh. A smoothCount of 10 is the voiced state: a first
  // unvoiced sub-frame restarts the running average.
  SubframeState &s = d->subframe;
  s.prevPitch = 50.0f;
  s.subframeCount = 1;
  s.length = kFrameSamples;
  s.segments = 3;
  s.smoothCount = 10;

  d->lastFrame.pitch = 100.0f;
  for (int i = 0; i < kLpcOrder; ++i) d->lastFrame.lsf[i] = 300.0f + 400.0f * static_cast<float>(i);

  // The engine starts the controls again once the instance is complete; a
  // state used on its own must not start with a zero stretch factor.
  decoder_state_start(d);
}

int decoder_state_create(DecoderState **out, Registry *registry, DecoderHooks *hooks) {
  auto *d = static_cast<DecoderState *>(engine_alloc(sizeof(DecoderState)));
  *out = d;
  if (d == nullptr) return 1;
  decoder_state_init(d);

  // Observers only: the decoder works without its published names.
  if (registry != nullptr) frame_params_publish(&d->params, registry);
  if (hooks != nullptr) {
    if ((hooks->preDecode = hook_create(registry, kHookPreDecode)) == nullptr) return 1;
    if ((hooks->postDecode = hook_create(registry, kHookPostDecode)) == nullptr) return 1;
  }
  if (registry != nullptr) {
    value_publish_constant(registry, kSampleRate, kValueRate);
    value_publish_constant(registry, kFrameSamples, kValueFrameLength);
    // The registry receives the address of a field inside the state, so the state has to outlive
    // the registry's use of it; search_decoder_destroy takes the registry down first.
    value_publish_single(registry, &d->outputFlag, REG_ELEM_FLAG8, kValueWriteFlag);
  }
  return 0;
}

void decoder_state_start(DecoderState *d) {
  d->warp = 1.0f;
  d->effectiveWarp = 1.0f;
  d->outputFlag = 1;
  d->newFrameFlag = 1;
  d->skipCount = 0;
}

int decoder_state_destroy(DecoderState **p) {
  if (p == nullptr || *p == nullptr) return 0;
  engine_free(*p);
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
    // The layout holds for the whole input frame, even if effectiveWarp changes meanwhile. Length
    // is cut to a multiple of the segment count: with effectiveWarp 1.5 and two sub-frames, n is
    // 135, giving 2 segments and a length of 134.
    s->segments = static_cast<int16_t>(std::max(n / 60, 1));
    s->length = static_cast<int16_t>(n / s->segments * s->segments);
  }

  const int i = s->subframeCount - s->subframesLeft;
  // Where pv changes between zero and above zero, the parameters jump instead of gliding: three
  // sub-frames get a w of 0, 1, 1 rather than 1/3, 2/3, 1. Either way the last sub-frame has a w
  // of 1 and lands on the new frame, and a single sub-frame uses it at once.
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
  // Entry j means a different frequency in each frame when the pitches differ, so both sets go
  // onto the grid of s->pitch before they are mixed entry by entry.
  resample_bands(last->pitch, s->pitch, nh, last->amplitudes, from.data(), kHarmonics);
  resample_bands(fp->pitch, s->pitch, nh, fp->amplitudes, to.data(), kHarmonics);
  for (int j = 0; j < kHarmonics; ++j) s->amplitudes[j] = j < nh ? from[j] + (to[j] - from[j]) * w : 0.0f;

  lsf_interpolate(fp->lsf, last->lsf, w, s->lsf);
  // Voicing is not blended; a w of exactly 0.5 already takes the new frame's pv.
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

// The count falls by one per unvoiced sub-frame; at 9 the average is seeded with the current LSFs
// and adapts from there. The first ten unvoiced sub-frames leave lsf alone. The eleventh takes the
// count to -1, which puts the average into lsf and resets the count to 0, so later ones do the
// same until voicing returns.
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

void formant_postfilter(const float a[11], float pv, float pitch, int count, float amplitudes[90]) {
  std::array<float, kHarmonics> gains;
  formant_gains(a, pv, pitch, count, gains.data());
  for (int j = 0; j < count && j < kHarmonics; ++j) amplitudes[j] *= gains[j];
}

void formant_gains(const float a[11], float pv, float pitch, int count, float gains[90]) {
  // A gain of 1 leaves an amplitude bit for bit as it is.
  std::fill(gains, gains + kHarmonics, 1.0f);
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
    // The small addend keeps p above zero, so 1 / p stays finite.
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
    // The right neighbour of a minimum cannot be one itself, so the extra step skips nothing. Bins
    // 1 to 30 hold at most 15 such minima, which with the two band edges just fill the 17 anchor
    // slots.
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

  // Harmonic positions in bins, 8.24 fixed point.
  constexpr int64_t kOne = int64_t{1} << 24;
  // Harmonics lie 64 / pitch bins apart, 1.28 bins at pitch 50. Entry 0 is the first harmonic, so
  // q starts at h and not at bin 0.
  const auto h = static_cast<int64_t>(64.0f / pitch * 16777216.0f);
  int64_t q = h;
  int j = 0;
  for (int r = 0; r + 1 < anchors; ++r) {
    const int k0 = anchorBin[r];
    const int k1 = anchorBin[r + 1];
    const float e0 = anchorHeight[r];
    const float e1 = anchorHeight[r + 1];
    const float slope = (e1 - e0) / static_cast<float>(k1 - k0);
    // q and j run on across the anchor pairs, so no harmonic is handled twice; those at bin 31 or
    // above keep a gain of 1.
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
        float g = static_cast<float>(cr::pow_f(static_cast<double>(D), beta));
        if (g < 0.3f) g = 0.3f;
        gains[j] = g;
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

namespace {

// NOLINTBEGIN(bugprone-suspicious-memory-comparison): bit-for-bit equal LSFs give equal gains
bool same_gain_inputs(const PostfilterGains &g, const SubframeState &s, int count) {
  return g.kept && std::memcmp(g.lsf, s.lsf, sizeof g.lsf) == 0 && g.pv == s.pv && g.pitch == s.pitch &&
         g.count == count;
}
// NOLINTEND(bugprone-suspicious-memory-comparison)

void postfilter_gains(const SubframeState &s, int count, PostfilterGains *out) {
  std::array<float, 11> a{};
  lsf_to_lpc(s.lsf, kLpcOrder, kLpcScale, a.data());
  formant_gains(a.data(), s.pv, s.pitch, count, out->gains);
  std::memcpy(out->lsf, s.lsf, sizeof out->lsf);
  out->pv = s.pv;
  out->pitch = s.pitch;
  out->count = count;
  out->kept = true;
}

}  // namespace

int decoder_synthesize(int16_t *pcm, DecoderState *d, SynthesisCache *cache) {
  SubframeState *s = &d->subframe;
  const EnhanceSettings *es = d->enhanced != 0 ? &d->enhance.settings : nullptr;

  subframe_interpolate(&d->params, s, &d->lastFrame, d->effectiveWarp, &d->newFrameFlag);
  const int nh = capped_harmonics(s->pitch);
  // Has to come before the gain lookup: it may rewrite s->lsf, which is part of the lookup key and
  // also feeds the synthesis filter.
  lsf_smooth_unvoiced(s->lsf, s->lsfSmoothed, &s->smoothCount, s->pv);

  // Trial frames from a copied decoder often differ in the amplitudes alone:
  // the post-filter's gains depend on the LSFs, voicing and pitch only.
  PostfilterGains &pf = s->postfilter;
  if (!same_gain_inputs(pf, *s, nh)) {
    // The state ends as it would without the cache.
    const PostfilterGains *kept = nullptr;
    if (cache != nullptr) {
      for (int i = 0; i < SynthesisCache::kGainSlots && kept == nullptr; ++i)
        if (same_gain_inputs(cache->gains[i], *s, nh)) kept = &cache->gains[i];
    }
    if (kept != nullptr) {
      pf = *kept;
    } else {
      postfilter_gains(*s, nh, &pf);
      if (cache != nullptr) {
        cache->gains[cache->nextGains] = pf;
        cache->nextGains = (cache->nextGains + 1) % SynthesisCache::kGainSlots;
      }
    }
  }
  for (int j = 0; j < nh; ++j) s->amplitudes[j] *= pf.gains[j];

  // Filter history in front, then the sub-frame's samples.
  std::array<float, kLpcOrder + kMaxSubframe> work{};
  const int16_t n = s->length;
  float *samples = work.data() + kLpcOrder;
  // work must start zeroed because crossfade_add adds into samples. n is a multiple of
  // s->segments, so the segments cover the sub-frame without a remainder.
  excitation_synthesize(&d->waveform, s->amplitudes, s->prevAmplitudes, s->pitch, s->prevPitch, s->pv, s->prevPv, n,
                        s->segments, samples, es);
  synth_filter_run(s->lsf, work.data(), &d->synthFilter, n, cache != nullptr ? &cache->filter : nullptr);
  output_buffer_put(&d->outputBuffer, n, samples);

  const OutputBuffer &ob = d->outputBuffer;
  // ready counts slots from 1, so 2 copies slot[1]. With other values pcm is not written, and
  // search_decoder_run then fills it with zeros.
  if (ob.ready == 1 || ob.ready == 2) {
    std::memcpy(pcm, ob.slot[ob.ready - 1], sizeof(int16_t) * kFrameSamples);
    d->outputFlag = 1;
  } else {
    d->outputFlag = 0;
  }

  // Comes last because the excitation above still needs the previous sub-frame. The amplitudes
  // saved here already carry the post-filter gains, unlike those in lastFrame.
  subframe_finish(s);
  return 0;
}

}  // namespace qkd
