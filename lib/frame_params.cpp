// A frame's indices and decoded parameters, in the units analysis tools show.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "lib/objects.h"
#include "qkd/qkd.h"

static_assert(QKD_INDEX_COUNT == qkd::kFrameIndexCount, "one index per frame field");
static_assert(QKD_HARMONICS == qkd::kHarmonics, "one amplitude per harmonic");

extern "C" int qkd_frame_params_decode(qkd_decoder *dec, const uint8_t *frame, int frame_bytes, qkd_frame_params *out) {
  if (dec == nullptr || frame == nullptr || out == nullptr) return QKD_ERR_NULL;
  if (frame_bytes != QKD_FRAME_BYTES) return QKD_ERR_SIZE;
  qkd::FrameParameters f{};
  if (qkd::engine_frame_parameters(dec->engine, frame, &f) != qkd::ENGINE_OK) return QKD_ERR_INTERNAL;

  // The same conversions as qkd info --frames.
  qkd_frame_params p{};
  std::copy_n(f.indices, QKD_INDEX_COUNT, p.indices);
  p.pitch_hz = f.pitch > 0 ? static_cast<float>(8000.0 / f.pitch) : 0.0f;
  p.voicing = f.voicing;
  p.energy_db = f.resEnergy > 0 ? static_cast<float>(10.0 * std::log10(static_cast<double>(f.resEnergy))) : -999.0f;
  std::copy_n(f.lsf, 10, p.lsf_hz);
  std::copy_n(f.amplitudes, QKD_HARMONICS, p.amplitudes);
  std::memcpy(out, &p, sizeof p);
  return QKD_OK;
}
