// A frame's indices and decoded parameters, straight from the quantizer tables:
// dequantizing needs no decoder state.
#include <cmath>
#include <cstring>

#include "engine/bitpack.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"
#include "qkd/qkd.h"

static_assert(QKD_INDEX_COUNT == kFrameFieldCount, "one index per frame field");

extern "C" int qkd_frame_params_decode(const uint8_t *frame, int frame_bytes, qkd_frame_params *out) {
  if (frame == nullptr || out == nullptr) return QKD_ERR_NULL;
  if (frame_bytes != QKD_FRAME_BYTES) return QKD_ERR_SIZE;

  FrameIndices idx{};
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_unpack(idx, frame, byte, bit, QKD_FRAME_BYTES);

  qkd_frame_params p{};
  p.indices[QKD_INDEX_VOICING] = idx.pvIndex;
  p.indices[QKD_INDEX_PITCH] = idx.pitchIndex;
  for (int i = 0; i < 10; ++i) p.indices[QKD_INDEX_LSF + i] = idx.lsfIndex[i];
  for (int i = 0; i < 3; ++i) p.indices[QKD_INDEX_AMP + i] = idx.ampIndex[i];
  p.indices[QKD_INDEX_ENERGY] = idx.energyIndex;

  // The same conversions as the decoder's dequantizer and qkd info --frames.
  const float pitch = pitch_dequantize(idx.pitchIndex);
  p.pitch_hz = pitch > 0 ? static_cast<float>(8000.0 / pitch) : 0.0f;
  p.voicing = pv_dequantize(PvLevels, kPvLevelCount, idx.pvIndex);
  const float energy = energy_dequantize(EnergyLevels, kEnergyLevelCount, idx.energyIndex);
  p.energy_db = energy > 0 ? static_cast<float>(10.0 * std::log10(static_cast<double>(energy))) : -999.0f;
  lsf_dequantize(idx.lsfIndex, p.lsf_hz, LsfStepTables);
  std::memcpy(out, &p, sizeof p);
  return QKD_OK;
}
