// A single frame's indices and values, for tools that show what a stream holds.
#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/elementary.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_passes.h"
#include "quant/quantizer_state.h"

namespace qkd {

float engine_pitch_hz(float period) {
  return period > 0 ? static_cast<float>(kSampleRate / static_cast<double>(period)) : 0.0f;
}

float engine_energy_db(float energy) {
  return energy > 0 ? static_cast<float>(10.0 * cr::log10(static_cast<double>(energy))) : kNoEnergyDb;
}

EngineStatus engine_frame_parameters(EngineHandle *decoder, const uint8_t *frame, DequantizedFrame *out) {
  if (EngineStatus s = engine_check_decoder(decoder); s != ENGINE_OK) return s;
  if (frame == nullptr || out == nullptr) return ENGINE_NULL_ARGUMENT;
  QuantizerState *q = decoder->quantizer;
  // The live indices may still be needed by a warped or concealed call: put them back.
  const FrameIndices held = frame_indices_get(q);
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_unpack(q, frame, byte, bit, kFrameBytes);
  const FrameIndices idx = frame_indices_get(q);

  FrameParams params{};
  dequantize_values(q, &params);
  frame_indices_set(q, held);

  DequantizedFrame r{};
  r.indices[0] = idx.pvIndex;
  r.indices[1] = idx.pitchIndex;
  std::copy_n(idx.lsfIndex, kLpcOrder, r.indices + 2);
  std::copy_n(idx.ampIndex, 3, r.indices + 2 + kLpcOrder);
  r.indices[kFrameIndexCount - 1] = idx.energyIndex;
  r.pitch = params.pitch;
  r.voicing = params.pv;
  r.resEnergy = params.resEnergy;
  std::copy_n(params.lsf, kLpcOrder, r.lsf);
  std::copy_n(params.amplitudes, kHarmonics, r.amplitudes);
  *out = r;
  return ENGINE_OK;
}

}  // namespace qkd
