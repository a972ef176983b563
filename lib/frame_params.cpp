// A frame's indices and decoded parameters, in the units analysis tools show.
#include <algorithm>
#include <cstring>

#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "lib/engine_status.h"
#include "lib/objects.h"
#include "qkd/qkd.h"

// The copies below apply the header's counts to the engine's arrays, so a mismatch would read past
// an array or drop values.
static_assert(QKD_INDEX_COUNT == qkd::kFrameIndexCount, "one index per frame field");
static_assert(QKD_HARMONICS == qkd::kHarmonics, "one amplitude per harmonic");
static_assert(QKD_NO_ENERGY_DB == qkd::kNoEnergyDb, "the header's empty energy is the engine's");

extern "C" int qkd_frame_params_decode(qkd_decoder *dec, const uint8_t *frame, int frame_bytes, qkd_frame_params *out) {
  if (dec == nullptr || frame == nullptr || out == nullptr) return QKD_ERR_NULL;
  if (frame_bytes != QKD_FRAME_BYTES) return QKD_ERR_SIZE;
  qkd::DequantizedFrame f{};
  // Returns before *out is touched, which keeps the promise that a failed call writes no output.
  if (const int status = qkd::lib::status_of(qkd::engine_frame_parameters(dec->engine, frame, &f)); status != QKD_OK)
    return status;

  qkd_frame_params p{};
  std::copy_n(f.indices, QKD_INDEX_COUNT, p.indices);
  // Pitch and energy go through engine conversions to Hz and dB; voicing, line spectral
  // frequencies and amplitudes are copied as the engine gives them.
  p.pitch_hz = qkd::engine_pitch_hz(f.pitch);
  p.voicing = f.voicing;
  p.energy_db = qkd::engine_energy_db(f.resEnergy);
  std::copy_n(f.lsf, 10, p.lsf_hz);
  std::copy_n(f.amplitudes, QKD_HARMONICS, p.amplitudes);
  std::memcpy(out, &p, sizeof p);
  return QKD_OK;
}
