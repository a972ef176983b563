// Placeholder until the decoder is built: opening fails cleanly.
#include "plugin/provider.h"
#include "plugin/streams.h"

extern "C" {
OrvStream *KESTA_CALL decoder_stream_open(ZulWord, OrvReadCallback, int32_t) {
  provider_set_error(ProviderKind::Decoder, "Decoder not available");
  return nullptr;
}
int32_t KESTA_CALL decoder_stream_process(OrvStream *, void *, int32_t) { return 0; }
int32_t KESTA_CALL decoder_stream_attribute(OrvStream *, int32_t) { return -1; }
int32_t KESTA_CALL decoder_stream_set_preference(OrvStream *, int32_t, const void *) { return -1; }
int32_t KESTA_CALL decoder_stream_seek(OrvStream *, int32_t) { return 0; }
int32_t KESTA_CALL decoder_stream_close(OrvStream *) { return 0; }
}
