#include "search/search_decoder.h"

#include <algorithm>
#include <cstring>

#include "core/registry.h"
#include "quant/frame_passes.h"
#include "quant/quantizer_state.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/decoder_state.h"
#include "synthesis/excitation.h"
#include "synthesis/synth_filter.h"

namespace qkd {

namespace {

constexpr int kWaveBlock = kWaveTable + 4;  // wave[-1 .. 258]
constexpr int kLpcCoefficients = kLpcOrder + 1;

template <typename T>
void copy_n(T *dst, const T *src, int n) {
  std::memcpy(dst, src, sizeof(T) * static_cast<std::size_t>(n));
}

}  // namespace

uint16_t search_decoder_create(SearchDecoder *d) {
  *d = SearchDecoder{};
  if ((d->registry = registry_create()) == nullptr) return 1;
  if (decoder_state_create(&d->state, d->registry) != 0) return 1;
  if (quantizer_create(&d->quantizer, d->registry) != 0) return 1;
  if (comfort_noise_create(d->state) != 0) return 1;
  // As the engine's decoder instance starts.
  decoder_state_start(d->state);
  return 0;
}

void search_decoder_destroy(SearchDecoder *d) {
  // The registry first, so that no hook outlives what it points into.
  if (d->registry != nullptr) registry_destroy(d->registry);
  d->registry = nullptr;
  if (d->state != nullptr) {
    comfort_noise_destroy(d->state);
    decoder_state_destroy(&d->state);
  }
  quantizer_destroy(&d->quantizer);
}

void search_decoder_copy(SearchDecoder *dst, const SearchDecoder &src) {
  DecoderState *a = dst->state;
  const DecoderState *b = src.state;

  a->warp = b->warp;
  a->skipCount = b->skipCount;
  a->reserved = b->reserved;
  a->effectiveWarp = b->effectiveWarp;
  a->outputFlag = b->outputFlag;
  a->newFrameFlag = b->newFrameFlag;

  ComfortNoiseState *cn = a->comfortNoise;
  const ComfortNoiseState *cs = b->comfortNoise;
  cn->framePresent = cs->framePresent;
  cn->prevFramePresent = cs->prevFramePresent;
  cn->level = cs->level;
  cn->fadeCount = cs->fadeCount;
  copy_n(cn->lsf, cs->lsf, kLpcOrder);

  copy_n(a->synthFilter->prevLsf, b->synthFilter->prevLsf, kLpcOrder);
  copy_n(a->synthFilter->memory, b->synthFilter->memory, kLpcOrder);

  OutputBuffer *ob = a->outputBuffer;
  const OutputBuffer *os = b->outputBuffer;
  copy_n(ob->slotA, os->slotA, kFrameSamples);
  copy_n(ob->slotB, os->slotB, kFrameSamples);
  ob->fill = os->fill;
  ob->ready = os->ready;
  ob->current = os->current == os->slotA ? ob->slotA : ob->slotB;

  SubframeState *sf = a->subframe;
  const SubframeState *ss = b->subframe;
  sf->pitch = ss->pitch;
  sf->pv = ss->pv;
  copy_n(sf->amplitudes, ss->amplitudes, kHarmonics);
  copy_n(sf->lsf, ss->lsf, kLpcOrder);
  sf->prevPitch = ss->prevPitch;
  sf->prevPv = ss->prevPv;
  copy_n(sf->prevAmplitudes, ss->prevAmplitudes, kHarmonics);
  sf->subframesLeft = ss->subframesLeft;
  sf->subframeCount = ss->subframeCount;
  sf->length = ss->length;
  sf->segments = ss->segments;
  copy_n(sf->lsfSmoothed, ss->lsfSmoothed, kLpcOrder);
  sf->smoothCount = ss->smoothCount;

  LastFrameParams *lf = a->lastFrame;
  const LastFrameParams *ls = b->lastFrame;
  lf->pitch = ls->pitch;
  lf->pv = ls->pv;
  copy_n(lf->amplitudes, ls->amplitudes, kHarmonics);
  copy_n(lf->lsf, ls->lsf, kLpcOrder);

  FrameParams *fp = a->params;
  const FrameParams *fs = b->params;
  fp->pv = fs->pv;
  fp->pitch = fs->pitch;
  fp->resEnergy = fs->resEnergy;
  copy_n(fp->lsf, fs->lsf, kLpcOrder);
  copy_n(fp->amplitudes, fs->amplitudes, kHarmonics);
  copy_n(fp->lpcPoly, fs->lpcPoly, kLpcCoefficients);
  copy_n(fp->lpc, fs->lpc, kLpcOrder);
  fp->speechActive = fs->speechActive;

  WaveformState *w = a->waveform;
  const WaveformState *ws = b->waveform;
  copy_n(w->wave - 1, ws->wave - 1, kWaveBlock);
  w->step = ws->step;
  w->tablePhase = ws->tablePhase;
  w->pitchPhase = ws->pitchPhase;
  w->seed = ws->seed;

  frame_indices_set(dst->quantizer, frame_indices_get(src.quantizer));
  dst->quantizer->quantizedPitch = src.quantizer->quantizedPitch;
}

void search_decoder_run(SearchDecoder *d, const FrameIndices &indices, int16_t *pcm) {
  // The engine's decode call at warp 1, where no call is skipped and every
  // call consumes a frame and completes an output block.
  DecoderState *s = d->state;
  frame_indices_set(d->quantizer, indices);
  dequantize_frame_params(d->quantizer, s->params);
  comfort_noise_apply(s->comfortNoise, s->params);
  decoder_synthesize(pcm, s);
  if (s->outputFlag == 0) std::fill(pcm, pcm + kFrameSamples, int16_t{0});
}

}  // namespace qkd
