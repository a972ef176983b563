/*
 * Moves a frame between real-valued parameters and the indices in QuantizerState. When encoding,
 * quantize_frame_params must come before quantize_amplitudes, which picks its class by the new
 * pvIndex and its harmonics by the quantized pitch.
 */
#include "quant/frame_passes.h"

#include "core/registry.h"
#include "dsp/lsf_convert.h"
#include "quant/amp_quant.h"
#include "quant/frame_params.h"
#include "quant/lsf_quant.h"
#include "quant/quantizer_state.h"
#include "quant/scalar_quant.h"

namespace qkd {

void quantize_frame_params(QuantizerState *state, FrameParams *params) {
  state->pitchIndex = pitch_quantize(params->pitch);
  state->quantizedPitch = pitch_dequantize(state->pitchIndex);

  // On failure lpc_to_lsf leaves its fallback grid, which quantizes like any other LSFs.
  lpc_to_lsf(params->lpcPoly, kLpcOrder, 8000.0f, params->lsf);
  lsf_quantize(params->lsf, state->lsfIndex, state->lsfTables, state->lsfMaxIndex);
  // Continue with exactly what the decoder will rebuild.
  lsf_dequantize(state->lsfIndex, params->lsf, state->lsfTables);
  // 0.000125 is 1 / 8000, the sampling period matching the 8000 Hz given to lpc_to_lsf.
  lsf_to_lpc(params->lsf, kLpcOrder, 0.000125f, params->lpcPoly);

  params->pitch = state->quantizedPitch;
  state->pvIndex = pv_quantize(params->pv, state->pvTable, state->pvLevelCount);
  params->pv = pv_dequantize(state->pvTable, state->pvLevelCount, state->pvIndex);

  // Fired last, so the hook finds the quantized pitch, voicing and LSFs in place; amplitude and
  // energy indices are not yet updated.
  if (state->postQuanHook != nullptr) hook_fire(state->postQuanHook);
}

void quantize_amplitudes(QuantizerState *state, FrameParams *params) {
  amp_quantize(params, state);
  energy_quantize(params->resEnergy, state->energyTable, state->energyLevelCount, &state->energyIndex);
}

void dequantize_values(const QuantizerState *state, FrameParams *params) {
  params->pitch = pitch_dequantize(state->pitchIndex);
  params->pv = pv_dequantize(state->pvTable, state->pvLevelCount, state->pvIndex);
  params->resEnergy = energy_dequantize(state->energyTable, state->energyLevelCount, state->energyIndex);
  lsf_dequantize(state->lsfIndex, params->lsf, state->lsfTables);
  // Has to follow the pitch and energy lines: it places the harmonics by params->pitch and scales
  // them to params->resEnergy.
  amp_dequantize(params, state);
}

void dequantize_frame_params(QuantizerState *state, FrameParams *params) {
  dequantize_values(state, params);
  if (state->postUnquanHook != nullptr) hook_fire(state->postUnquanHook);
}

}  // namespace qkd
