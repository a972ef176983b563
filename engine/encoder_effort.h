// The perceptual mode's search size, for measuring quality against speed.
// Internal: the public interface offers the default size only.
#pragma once

#include "engine/qkd_engine.h"

// As engine_create_encoder_mode, with a search effort from 1 (fastest) to 4;
// the reference mode ignores it.
namespace qkd {

EngineStatus engine_create_encoder_effort(EngineHandle **out, EncoderMode mode, int effort);

}  // namespace qkd
