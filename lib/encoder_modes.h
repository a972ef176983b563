// Which engine create function makes the encoder of a QKD_MODE_ value.
#pragma once

#include "engine/qkd_engine.h"

namespace qkd::lib {

// Null for a mode this build's engine does not offer.
EngineCreateFn encoder_create_for_mode(int mode);

}  // namespace qkd::lib
