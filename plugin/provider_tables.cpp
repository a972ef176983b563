// Registration of the two providers, their interface tables, the shared
// attribute query and the per-provider startup, shutdown and error functions.
#include <cstring>

#include "plugin/provider.h"
#include "plugin/streams.h"

namespace qkd {

namespace {

// Process-wide, unsynchronized: everything runs on the host's calling thread.
struct ProviderState {
  ZulProvider handle;
  int32_t startups;
  char error[256];
};
ProviderState g_providers[2];

ProviderState &state_of(ProviderKind which) { return g_providers[static_cast<int>(which)]; }

constexpr char kCodecName[] = "Quorill Orbisan KD5 speech codec (2900 bps)";
// File-type lists: description and pattern, closed by an empty text (the literal's own NUL).
constexpr char kEncodedFileTypes[] = ".QKD files\0*.QKD\0";
constexpr char kPcmFileTypes[] = "Raw PCM files\0*.RAW\0";

enum ProviderToken : int32_t {
  kTokenName = -100,
  kTokenVersion = -101,
  kTokenDecoderInputTypes = 0,
  kTokenDecoderInputTag = 1,
  kTokenDecoderOutputTypes = 2,
  kTokenEncoderInputTypes = 3,
  kTokenEncoderInputTag = 4,
  kTokenEncoderOutputTypes = 5,
  kTokenDecoderMaxFrame = 6,
  kTokenEncoderMaxFrame = 7
};

int32_t startup(ProviderKind which) {
  ProviderState &p = state_of(which);
  const int32_t before = p.startups++;
  if (before != 0) {
    provider_set_error(which, "Already started");
    return 2;
  }
  p.error[0] = '\0';
  return 0;
}

int32_t shutdown(ProviderKind which) {
  ProviderState &p = state_of(which);
  if (p.startups == 0) {
    provider_set_error(which, "Not initialized");
    return 8;
  }
  --p.startups;
  return 0;
}

const char *last_error(ProviderKind which) {
  const ProviderState &p = state_of(which);
  return p.error[0] != '\0' ? p.error : nullptr;
}

}  // namespace

extern "C" {

ZulWord KESTA_CALL PROVIDER_query_attribute(int32_t token) {
  switch (token) {
    case kTokenName:
      return reinterpret_cast<ZulWord>(kCodecName);
    case kTokenVersion:
      return 256;
    case kTokenDecoderInputTypes:
    case kTokenEncoderOutputTypes:
      return reinterpret_cast<ZulWord>(kEncodedFileTypes);
    case kTokenDecoderInputTag:
      return 117;
    case kTokenDecoderOutputTypes:
    case kTokenEncoderInputTypes:
      return reinterpret_cast<ZulWord>(kPcmFileTypes);
    case kTokenEncoderInputTag:
      return 1;
    case kTokenDecoderMaxFrame:
      return 9;
    case kTokenEncoderMaxFrame:
      return 360;
    default:
      return 0;
  }
}

int32_t KESTA_CALL ORV_decoder_startup(void) { return startup(ProviderKind::Decoder); }
int32_t KESTA_CALL ORV_decoder_shutdown(void) { return shutdown(ProviderKind::Decoder); }
const char *KESTA_CALL ORV_decoder_error(void) { return last_error(ProviderKind::Decoder); }
int32_t KESTA_CALL ORV_encoder_startup(void) { return startup(ProviderKind::Encoder); }
int32_t KESTA_CALL ORV_encoder_shutdown(void) { return shutdown(ProviderKind::Encoder); }
const char *KESTA_CALL ORV_encoder_error(void) { return last_error(ProviderKind::Encoder); }

}  // extern "C"

void provider_set_error(ProviderKind which, const char *text) {
  char *dest = state_of(which).error;
  if (text == nullptr) {
    dest[0] = '\0';
    return;
  }
  std::strncpy(dest, text, sizeof g_providers[0].error - 1);
  dest[sizeof g_providers[0].error - 1] = '\0';
}

namespace {

template <typename Fn>
ZulEntry function_entry(const char *name, Fn fn) {
  return ZulEntry{ZUL_FUNCTION, reinterpret_cast<ZulWord>(name), reinterpret_cast<ZulWord>(fn), ZUL_SUBTYPE_FUNCTION};
}
ZulEntry attribute_entry(const char *name, int32_t token, int32_t subtype) {
  return ZulEntry{ZUL_ATTRIBUTE, reinterpret_cast<ZulWord>(name), token, subtype};
}
ZulEntry preference_entry(const char *name, int32_t token, int32_t subtype) {
  return ZulEntry{ZUL_PREFERENCE, reinterpret_cast<ZulWord>(name), token, subtype};
}

constexpr int32_t kInt = ZUL_SUBTYPE_INTEGER;

void register_codec_interface(ZulProvider provider, int32_t input_types, int32_t input_tag, int32_t output_types,
                              int32_t max_frame, OrvShutdownFn shutdown_fn, OrvStartupFn startup_fn,
                              OrvErrorFn error_fn) {
  // Temporary on purpose: the host copies what it keeps.
  const ZulEntry entries[10] = {
      function_entry("PROVIDER_query_attribute", &PROVIDER_query_attribute),
      attribute_entry("Name", kTokenName, ZUL_SUBTYPE_TEXT),
      attribute_entry("Version", kTokenVersion, ZUL_SUBTYPE_VERSION),
      attribute_entry("Input file types", input_types, ZUL_SUBTYPE_TEXT),
      attribute_entry("Input wave tag", input_tag, kInt),
      attribute_entry("Output file types", output_types, ZUL_SUBTYPE_TEXT),
      attribute_entry("Maximum frame size", max_frame, kInt),
      function_entry("ORV_shutdown", shutdown_fn),
      function_entry("ORV_startup", startup_fn),
      function_entry("ORV_error", error_fn),
  };
  ZUL_register_interface(provider, "ORV codec", 10, entries);
}

void register_decoder(ZulProvider provider) {
  register_codec_interface(provider, kTokenDecoderInputTypes, kTokenDecoderInputTag, kTokenDecoderOutputTypes,
                           kTokenDecoderMaxFrame, &ORV_decoder_shutdown, &ORV_decoder_startup, &ORV_decoder_error);
  const ZulEntry stream[23] = {
      function_entry("ORV_stream_open", &decoder_stream_open),
      function_entry("ORV_stream_process", &decoder_stream_process),
      function_entry("ORV_stream_attribute", &decoder_stream_attribute),
      function_entry("ORV_stream_set_preference", &decoder_stream_set_preference),
      function_entry("ORV_stream_seek", &decoder_stream_seek),
      function_entry("ORV_stream_close", &decoder_stream_close),
      attribute_entry("Input bit rate", 8, kInt),
      attribute_entry("Input sample rate", 9, kInt),
      attribute_entry("Input sample width", 10, kInt),
      attribute_entry("Input channels", 11, kInt),
      attribute_entry("Output bit rate", 12, kInt),
      attribute_entry("Output sample rate", 13, kInt),
      attribute_entry("Output sample width", 14, kInt),
      attribute_entry("Output channels", 15, kInt),
      attribute_entry("Position", 16, kInt),
      attribute_entry("Percent done", 17, ZUL_SUBTYPE_PERCENT_FLOAT),
      attribute_entry("Minimum input block size", 18, kInt),
      attribute_entry("Warp factor", 23, ZUL_SUBTYPE_WARP_FLOAT),
      preference_entry("Requested sample rate", 20, kInt),
      preference_entry("Requested bit width", 21, kInt),
      preference_entry("Requested # of channels", 22, kInt),
      preference_entry("Warp factor", 23, ZUL_SUBTYPE_WARP_FLOAT),
      preference_entry("Comfort noise frames", 24, kInt),
  };
  ZUL_register_interface(provider, "ORV stream", 23, stream);
}

void register_encoder(ZulProvider provider) {
  register_codec_interface(provider, kTokenEncoderInputTypes, kTokenEncoderInputTag, kTokenEncoderOutputTypes,
                           kTokenEncoderMaxFrame, &ORV_encoder_shutdown, &ORV_encoder_startup, &ORV_encoder_error);
  const ZulEntry stream[20] = {
      function_entry("ORV_stream_open", &encoder_stream_open),
      function_entry("ORV_stream_process", &encoder_stream_process),
      function_entry("ORV_stream_attribute", &encoder_stream_attribute),
      function_entry("ORV_stream_set_preference", &encoder_stream_set_preference),
      function_entry("ORV_stream_close", &encoder_stream_close),
      attribute_entry("Input bit rate", 8, kInt),
      attribute_entry("Input sample rate", 9, kInt),
      attribute_entry("Input sample width", 10, kInt),
      attribute_entry("Input channels", 11, kInt),
      attribute_entry("Output bit rate", 12, kInt),
      attribute_entry("Output sample rate", 13, kInt),
      attribute_entry("Output sample width", 14, kInt),
      attribute_entry("Output channels", 15, kInt),
      attribute_entry("Position", 16, kInt),
      attribute_entry("Percent done", 17, ZUL_SUBTYPE_PERCENT_FLOAT),
      attribute_entry("Minimum input block size", 18, kInt),
      attribute_entry("Actual bits encoded last frame", 19, kInt),
      preference_entry("Requested sample rate", 20, kInt),
      preference_entry("Requested bit width", 21, kInt),
      preference_entry("Requested # of channels", 22, kInt),
  };
  ZUL_register_interface(provider, "ORV stream", 20, stream);
}

}  // namespace

void plugin_process_attach() {
  // Counters and texts start from nothing at every load.
  std::memset(g_providers, 0, sizeof g_providers);
  state_of(ProviderKind::Decoder).handle = ZUL_provider_library_handle();
  register_decoder(state_of(ProviderKind::Decoder).handle);
  state_of(ProviderKind::Encoder).handle = ZUL_alloc_provider_handle(0);
  register_encoder(state_of(ProviderKind::Encoder).handle);
}

void plugin_process_detach() {
  ZUL_unregister_interface(state_of(ProviderKind::Decoder).handle, nullptr, 0, nullptr);
  ZUL_unregister_interface(state_of(ProviderKind::Encoder).handle, nullptr, 0, nullptr);
}

}  // namespace qkd
