/*
 * Maps a QKD_MODE_ value to the engine function that creates its encoder, with null for other
 * values.
 */
#include "lib/encoder_modes.h"

#include "qkd/qkd.h"

namespace qkd::lib {

namespace {

// Fixes the mode argument to fit EngineCreateFn.
EngineStatus create_perceptual(EngineHandle **out) { return engine_create_encoder_mode(out, ENCODER_MODE_PERCEPTUAL); }

}  // namespace

EngineCreateFn encoder_create_for_mode(int mode) {
  switch (mode) {
    case QKD_MODE_REFERENCE: return engine_create_encoder;
    case QKD_MODE_PERCEPTUAL: return create_perceptual;
    default: return nullptr;
  }
}

}  // namespace qkd::lib
