#include "tools/qkd/frame_info.h"

#include <cmath>
#include <cstring>

#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "engine/registry.h"
#include "quant/frame_params.h"
#include "quant/quantizer_state.h"
#include "synthesis/decoder_state.h"

namespace qkdtool {

namespace {

constexpr int kBytes = 9;
constexpr int kSamples = 180;

struct Observer {
  EngineHandle *handle = nullptr;
  Node *pitch = nullptr;
  Node *pv = nullptr;
  Node *resEnergy = nullptr;
  std::vector<FrameRow> *rows = nullptr;
  int fired = 0;
};

int32_t on_post_unquan(RegistryUserData user, Node *) {
  auto *o = reinterpret_cast<Observer *>(user);
  ++o->fired;
  FrameRow row;
  float pitch = 0, pv = 0, energy = 0;
  value_read(o->pitch, &pitch);
  value_read(o->pv, &pv);
  value_read(o->resEnergy, &energy);
  row.pitchHz = pitch > 0 ? static_cast<float>(8000.0 / pitch) : 0.0f;
  row.voicing = pv;
  row.energyDb = energy > 0 ? static_cast<float>(10.0 * std::log10(static_cast<double>(energy))) : -999.0f;
  const FrameIndices idx = frame_indices_get(o->handle->quantizer);
  row.indices[0] = idx.pvIndex;
  row.indices[1] = idx.pitchIndex;
  for (int i = 0; i < 10; ++i) row.indices[2 + i] = idx.lsfIndex[i];
  for (int i = 0; i < 3; ++i) row.indices[12 + i] = idx.ampIndex[i];
  row.indices[15] = idx.energyIndex;
  // The LSFs have no published name: they are read from the frame record the
  // published values belong to, at the same point.
  const float *lsf = o->handle->decoder->params->lsf;
  for (int i = 0; i < 10; ++i) row.lsfHz[i] = lsf[i];
  o->rows->push_back(row);
  return 0;
}

struct DecoderGuard {
  EngineHandle *handle = nullptr;
  ~DecoderGuard() {
    if (handle != nullptr) engine_destroy_decoder(&handle);
  }
};

}  // namespace

std::string frame_parameters(const std::vector<uint8_t> &frames, std::vector<FrameRow> *rows) {
  rows->clear();
  DecoderGuard decoder;
  if (engine_create_decoder(&decoder.handle) != ENGINE_OK) return "cannot create an engine decoder: out of memory";
  Registry *registry = decoder.handle->registry;
  Observer o;
  o.handle = decoder.handle;
  o.rows = rows;
  o.pitch = value_find(registry, "pitch");
  o.pv = value_find(registry, "pv");
  o.resEnergy = value_find(registry, "resEnergy");
  Node *hook = hook_find(registry, "post unquan");
  if (o.pitch == nullptr || o.pv == nullptr || o.resEnergy == nullptr || hook == nullptr) {
    return "the engine decoder publishes no \"post unquan\" hook or no pitch, pv and resEnergy values";
  }
  Node *callback = callback_create(registry->lists, "qkd info", on_post_unquan, nullptr,
                                   reinterpret_cast<RegistryUserData>(&o));
  if (callback == nullptr || callback_attach(hook, callback, 0) != 0) return "cannot attach to \"post unquan\"";

  const std::size_t count = frames.size() / kBytes;
  rows->reserve(count);
  int16_t pcm[kSamples];
  uint8_t frame[kBytes];
  for (std::size_t f = 0; f < count; ++f) {
    std::memcpy(frame, frames.data() + f * kBytes, kBytes);
    BitstreamDescriptor d{};
    d.pcm = pcm;
    d.sampleCount = kSamples;
    d.buffer = frame;
    d.bufferSize = kBytes;
    d.writeByteOffset = kBytes - 1;
    d.writeBitOffset = 7;
    // At warp 1 every call takes a new frame and dequantizes it once.
    if (engine_decode_frame(decoder.handle, &d) != ENGINE_OK) return "the engine refused frame " + std::to_string(f);
    if (rows->size() != f + 1) return "frame " + std::to_string(f) + " was not dequantized";
  }
  return "";
}

}  // namespace qkdtool
