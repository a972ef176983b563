/*
 * Turns packed frames into rows in display units. frame_parameters runs one engine decoder over
 * the buffer in order, and DecoderGuard destroys it on each way out, early error returns included.
 * The rows are cleared first; after an error they hold the frames before the failing one.
 */
#include "tools/qkd/frame_info.h"

#include "engine/qkd_engine.h"

namespace qkdtool {

namespace {

struct DecoderGuard {
  qkd::EngineHandle *handle = nullptr;
  ~DecoderGuard() {
    if (handle != nullptr) qkd::engine_destroy_decoder(&handle);
  }
};

}  // namespace

std::string frame_parameters(const std::vector<uint8_t> &frames, std::vector<FrameRow> *rows) {
  rows->clear();
  DecoderGuard decoder;
  if (qkd::EngineStatus s = qkd::engine_create_decoder(&decoder.handle); s != qkd::ENGINE_OK)
    return std::string("cannot create an engine decoder: ") + qkd::engine_status_text(s);
  // Integer division leaves out a partial last frame: 20 bytes at 9 to a frame give 2 rows.
  const std::size_t count = frames.size() / qkd::kFrameBytes;
  rows->reserve(count);
  for (std::size_t f = 0; f < count; ++f) {
    qkd::DequantizedFrame p{};
    if (qkd::EngineStatus s = qkd::engine_frame_parameters(decoder.handle, frames.data() + f * qkd::kFrameBytes, &p);
        s != qkd::ENGINE_OK)
      return "frame " + std::to_string(f) + ": " + qkd::engine_status_text(s);
    FrameRow row;
    for (int i = 0; i < qkd::kFrameIndexCount; ++i) row.indices[i] = p.indices[i];
    row.pitchHz = qkd::engine_pitch_hz(p.pitch);
    row.voicing = p.voicing;
    row.energyDb = qkd::engine_energy_db(p.resEnergy);
    for (int i = 0; i < qkd::kLpcOrder; ++i) row.lsfHz[i] = p.lsf[i];
    rows->push_back(row);
  }
  return "";
}

}  // namespace qkdtool
