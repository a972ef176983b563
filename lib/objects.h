// The objects behind libqkd's opaque pointers: one engine instance each; the
// encoder keeps a frame buffer of its own for the engine's descriptor.
#pragma once

#include <cstdint>

#include "engine/qkd_engine.h"
#include "qkd/qkd.h"

struct qkd_encoder {
  qkd::EngineHandle *engine;
  int mode;
  uint8_t frame[QKD_FRAME_BYTES];
};

struct qkd_decoder {
  qkd::EngineHandle *engine;
  float warp;  // as last accepted by the engine
  unsigned flags;
};
