// The stream entry points registered in the "ORV stream" tables.
#pragma once

#include "kesta32.h"

namespace qkd {

extern "C" {
// C linkage leaves the namespace out of the symbol, so each of these names has to be unique across
// the whole program.
OrvStream *KESTA_CALL decoder_stream_open(ZulWord user, OrvReadCallback read, int32_t input_size);
int32_t KESTA_CALL decoder_stream_process(OrvStream *stream, void *dest, int32_t bytes);
int32_t KESTA_CALL decoder_stream_attribute(OrvStream *stream, int32_t token);
int32_t KESTA_CALL decoder_stream_set_preference(OrvStream *stream, int32_t token, const void *value);
// Only the decoder can be repositioned; the encoder set below has no counterpart.
int32_t KESTA_CALL decoder_stream_seek(OrvStream *stream, int32_t position);
int32_t KESTA_CALL decoder_stream_close(OrvStream *stream);

// Apart from the seek, each function here has the same signature as its decoder counterpart, so
// change the two sets together.
OrvStream *KESTA_CALL encoder_stream_open(ZulWord user, OrvReadCallback read, int32_t input_size);
int32_t KESTA_CALL encoder_stream_process(OrvStream *stream, void *dest, int32_t bytes);
int32_t KESTA_CALL encoder_stream_attribute(OrvStream *stream, int32_t token);
int32_t KESTA_CALL encoder_stream_set_preference(OrvStream *stream, int32_t token, const void *value);
int32_t KESTA_CALL encoder_stream_close(OrvStream *stream);
}

}  // namespace qkd
