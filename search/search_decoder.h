// A private copy of the decoder for analysis by synthesis: the engine's own
// state and synthesis, driven by frame indices instead of packed bits, and a
// copy of its whole state so that candidates can be tried from the state the
// real decoder will be in.
#pragma once

#include <cstdint>

#include "quant/frame_params.h"

namespace qkd {

struct DecoderState;
struct QuantizerState;
struct Registry;
struct SynthesisCache;

struct SearchDecoder {
  Registry *registry;
  DecoderState *state;
  QuantizerState *quantizer;
};

// 0 on success, 1 when memory runs out (what was built stays for search_decoder_destroy).
uint16_t search_decoder_create(SearchDecoder *d);
void search_decoder_destroy(SearchDecoder *d);
// Makes dst decode exactly as src would from here on; allocates nothing.
void search_decoder_copy(SearchDecoder *dst, const SearchDecoder &src);
// One decode call at warp 1 with these indices: 180 samples into pcm. cache
// (optional, shared by the decoders of one search) only saves time.
void search_decoder_run(SearchDecoder *d, const FrameIndices &indices, int16_t *pcm, SynthesisCache *cache = nullptr);

}  // namespace qkd
