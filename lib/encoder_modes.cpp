#include "lib/encoder_modes.h"

#include "qkd/qkd.h"

namespace qkd::lib {

EngineCreateFn encoder_create_for_mode(int mode) {
  switch (mode) {
    case QKD_MODE_REFERENCE: return engine_create_encoder;
    // QKD_MODE_PERCEPTUAL needs an engine encoder of that mode; until the engine
    // has one it is refused here rather than silently coded as the reference.
    default: return nullptr;
  }
}

}  // namespace qkd::lib
