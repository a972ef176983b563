// Checks shared by the fuzz targets: every float an instance keeps between
// frames must stay finite, and every index it packs must fit its field.
// A NaN in the decoder would only show as silence (the output rounding maps
// it to 0), so the harnesses look inside instead of at the samples.
//
// Internal: like the tests, the harnesses reach into engine handles on purpose.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "quant/frame_params.h"
#include "quant/quantizer_state.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/decoder_state.h"
#include "synthesis/excitation.h"
#include "synthesis/synth_filter.h"

namespace fuzz {

using namespace qkd;

[[noreturn]] inline void fail(const char *what, int at) {
  std::fprintf(stderr, "fuzz check failed: %s (index %d)\n", what, at);
  std::abort();
}

inline void check(bool ok, const char *what, int at = -1) {
  if (!ok) fail(what, at);
}

inline void check_finite(const float *v, int n, const char *what) {
  if (v == nullptr) return;
  for (int i = 0; i < n; ++i) check(std::isfinite(v[i]), what, i);
}

inline void check_params(const FrameParams *p) {
  if (p == nullptr) return;
  check(std::isfinite(p->pitch), "params pitch");
  check(std::isfinite(p->pv), "params pv");
  check(std::isfinite(p->resEnergy), "params resEnergy");
  check_finite(p->amplitudes, kHarmonics, "params amplitudes");
  check_finite(p->lsf, kLpcOrder, "params lsf");
  check_finite(p->lpc, kLpcOrder, "params lpc");
  check_finite(p->lpcPoly, kLpcOrder + 1, "params lpc polynomial");
}

inline void check_decoder(const EngineHandle *h) {
  const DecoderState *d = h->decoder;
  check_params(&d->params);
  const SubframeState &s = d->subframe;
  check(std::isfinite(s.pitch) && std::isfinite(s.pv), "subframe pitch/pv");
  check(std::isfinite(s.prevPitch) && std::isfinite(s.prevPv), "subframe prev pitch/pv");
  check_finite(s.amplitudes, kHarmonics, "subframe amplitudes");
  check_finite(s.prevAmplitudes, kHarmonics, "subframe prev amplitudes");
  check_finite(s.lsf, kLpcOrder, "subframe lsf");
  check_finite(s.lsfSmoothed, kLpcOrder, "subframe smoothed lsf");
  const LastFrameParams &l = d->lastFrame;
  check(std::isfinite(l.pitch) && std::isfinite(l.pv), "last frame pitch/pv");
  check_finite(l.amplitudes, kHarmonics, "last frame amplitudes");
  check_finite(l.lsf, kLpcOrder, "last frame lsf");
  check_finite(d->synthFilter.prevLsf, kLpcOrder, "filter prev lsf");
  check_finite(d->synthFilter.memory, kLpcOrder, "filter memory");
  const WaveformState &w = d->waveform;
  check(std::isfinite(w.step) && std::isfinite(w.tablePhase) && std::isfinite(w.pitchPhase), "waveform phases");
  check(std::isfinite(d->comfortNoise.level), "comfort noise level");
  check_finite(d->comfortNoise.lsf, kLpcOrder, "comfort noise lsf");
}

// The indices the encoder just packed, each below 2^width of its field.
inline void check_indices(const QuantizerState *q) {
  check(q->pvIndex < (1u << kFrameFieldBits[0]), "pvIndex range");
  check(q->pitchIndex < (1u << kFrameFieldBits[1]), "pitchIndex range");
  for (int i = 0; i < 10; ++i) check(q->lsfIndex[i] < (1u << kFrameFieldBits[2 + i]), "lsfIndex range", i);
  for (int i = 0; i < 3; ++i) check(q->ampIndex[i] < (1u << kFrameFieldBits[12 + i]), "ampIndex range", i);
  check(q->energyIndex < (1u << kFrameFieldBits[15]), "energyIndex range");
}

}  // namespace fuzz

// With QKD_FUZZ_FP_TRAP set, an invalid floating-point operation (the birth
// of a NaN) stops the run right where it happens, with its stack.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (std::getenv("QKD_FUZZ_FP_TRAP") != nullptr) feenableexcept(FE_INVALID);
  return 0;
}
