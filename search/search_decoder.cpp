#include "search/search_decoder.h"

#include <algorithm>

#include "core/registry.h"
#include "quant/frame_passes.h"
#include "quant/quantizer_state.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/decoder_state.h"

namespace qkd {

uint16_t search_decoder_create(SearchDecoder *d) {
  *d = SearchDecoder{};
  if ((d->registry = registry_create()) == nullptr) return 1;
  // Nobody observes the private copy: no hooks.
  if (decoder_state_create(&d->state, d->registry, nullptr) != 0) return 1;
  if (quantizer_create(&d->quantizer, d->registry) != 0) return 1;
  return 0;
}

void search_decoder_destroy(SearchDecoder *d) {
  // The registry first, so that no named value outlives what it points into.
  if (d->registry != nullptr) registry_destroy(d->registry);
  d->registry = nullptr;
  decoder_state_destroy(&d->state);
  quantizer_destroy(&d->quantizer);
}

void search_decoder_copy(SearchDecoder *dst, const SearchDecoder &src) {
  // The quantizer carries nothing from one run to the next: every run sets all its indices.
  *dst->state = *src.state;
}

void search_decoder_run(SearchDecoder *d, const FrameIndices &indices, int16_t *pcm, SynthesisCache *cache) {
  // The engine's decode call at warp 1, where no call is skipped and every
  // call consumes a frame and completes an output block.
  DecoderState *s = d->state;
  frame_indices_set(d->quantizer, indices);
  dequantize_frame_params(d->quantizer, &s->params);
  comfort_noise_apply(&s->comfortNoise, &s->params);
  decoder_synthesize(pcm, s, cache);
  if (s->outputFlag == 0) std::fill(pcm, pcm + kFrameSamples, int16_t{0});
}

}  // namespace qkd
