// The statuses every engine function answers with, and their texts.
#pragma once

#include <cstdint>

namespace qkd {

// Every engine function answers with one of these (16 bits wide).
enum EngineStatus : uint16_t {
  ENGINE_OK = 0,
  ENGINE_OUT_OF_MEMORY = 6000,   // a create function could not allocate
  ENGINE_BAD_HANDLE = 6100,      // null handle, wrong tag or unknown codec id
  ENGINE_NOT_ENCODER = 6110,     // an encoder function got another kind
  ENGINE_NOT_DECODER = 6115,     // a decoder function got another kind
  ENGINE_NULL_PCM = 6125,        // descriptor without PCM buffer
  ENGINE_NULL_BUFFER = 6130,     // descriptor without byte buffer
  ENGINE_BAD_READ_BIT = 6135,    // read bit offset above 7
  ENGINE_BAD_WRITE_BIT = 6140,   // write bit offset above 7
  ENGINE_BAD_READ_BYTE = 6145,   // read byte offset not below the buffer size
  ENGINE_BAD_WRITE_BYTE = 6150,  // write byte offset not below the buffer size
  ENGINE_TOO_FEW_FRAMES = 6155,  // fewer whole frames buffered than asked to skip
  ENGINE_BAD_WARP = 6165,        // warp factor outside 0.2 .. 5.0
  ENGINE_NULL_ARGUMENT = 6170,   // a required pointer argument is null
  ENGINE_BAD_MODE = 6175,        // encoder or decoder mode that is none of its enum
  ENGINE_UNKNOWN_CODEC = 6500    // level query on an unknown codec id
};

// A short English text for a status; unknown codes get a generic text.
const char *engine_status_text(uint16_t status);

}  // namespace qkd
