// The one translation of the engine's statuses into libqkd's QKD_ codes.
#pragma once

#include "engine/qkd_engine.h"
#include "qkd/qkd.h"

namespace qkd::lib {

// A status that a call the library has checked cannot get is a fault of the library.
constexpr int status_of(EngineStatus s) {
  switch (s) {
    case ENGINE_OK: return QKD_OK;
    case ENGINE_OUT_OF_MEMORY: return QKD_ERR_NO_MEMORY;
    case ENGINE_BAD_WARP: return QKD_ERR_WARP;
    case ENGINE_BAD_MODE: return QKD_ERR_MODE;
    default: return QKD_ERR_INTERNAL;
  }
}

}  // namespace qkd::lib
