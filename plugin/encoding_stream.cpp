// Placeholder until the encoder is built: opening fails cleanly.
#include "plugin/provider.h"
#include "plugin/streams.h"

extern "C" {
OrvStream *KESTA_CALL encoder_stream_open(ZulWord, OrvReadCallback, int32_t) {
  provider_set_error(ProviderKind::Encoder, "Encoder not available");
  return nullptr;
}
int32_t KESTA_CALL encoder_stream_process(OrvStream *, void *, int32_t) { return 0; }
int32_t KESTA_CALL encoder_stream_attribute(OrvStream *, int32_t) { return -1; }
int32_t KESTA_CALL encoder_stream_set_preference(OrvStream *, int32_t, const void *) { return -1; }
int32_t KESTA_CALL encoder_stream_close(OrvStream *) { return 0; }
}
