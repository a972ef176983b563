/*
 * Maps a 16-bit status code to a fixed English text with one switch, keeping no state.
 */
#include "core/status.h"

namespace qkd {

// Each result is a string literal, valid for the whole run; callers must not free or modify it.
const char *engine_status_text(uint16_t status) {
  switch (status) {
    case ENGINE_OK: return "Success";
    case ENGINE_OUT_OF_MEMORY: return "Out of memory";
    case ENGINE_BAD_HANDLE: return "Invalid engine handle";
    case ENGINE_NOT_ENCODER: return "Handle is not an encoder";
    case ENGINE_NOT_DECODER: return "Handle is not a decoder";
    case ENGINE_NULL_PCM: return "No PCM buffer";
    case ENGINE_NULL_BUFFER: return "No byte buffer";
    case ENGINE_BAD_READ_BIT: return "Read bit offset out of range";
    case ENGINE_BAD_WRITE_BIT: return "Write bit offset out of range";
    case ENGINE_BAD_READ_BYTE: return "Read byte offset out of range";
    case ENGINE_BAD_WRITE_BYTE: return "Write byte offset out of range";
    case ENGINE_TOO_FEW_FRAMES: return "Not enough frames buffered";
    case ENGINE_BAD_WARP: return "Warp factor out of range";
    case ENGINE_NULL_ARGUMENT: return "Missing argument";
    case ENGINE_BAD_MODE: return "Unknown encoder or decoder mode";
    case ENGINE_UNKNOWN_CODEC: return "Unknown codec id";
    // Catches any number without a case, such as 6120, so the result is never null; an enumerator
    // added without its own case also ends here.
    default: return "Unknown status";
  }
}

}  // namespace qkd
