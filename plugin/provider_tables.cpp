// Registration of the two providers, their interface tables, the shared
// attribute query and the per-provider startup, shutdown and error functions.
#include <array>
#include <cstring>
#include <span>

#include "plugin/codec_stream.h"
#include "plugin/provider.h"
#include "plugin/streams.h"

namespace qkd {

namespace {

// Process-wide, unsynchronized: everything runs on the host's calling thread.
struct ProviderState {
  ZulProvider handle;
  // Startups not yet matched by a shutdown; the repeated ones that return 2 count too.
  int32_t startups;
  char error[256];
};
ProviderState g_providers[2];

// The enum values serve as array indexes, so a new kind needs its own slot in g_providers.
ProviderState &state_of(ProviderKind which) { return g_providers[static_cast<int>(which)]; }

constexpr char kCodecName[] = "Quorill Orbisan KD5 speech codec (2900 bps)";
// File-type lists: description and pattern, closed by an empty text (the literal's own NUL).
constexpr char kEncodedFileTypes[] = ".QKD files\0*.QKD\0";
constexpr char kPcmFileTypes[] = "Raw PCM files\0*.RAW\0";

// Both providers register the same query function, so the token alone has to tell decoder from
// encoder; that is why input, output and frame size have separate values for each. The numbers 0
// to 7 stay below those of StreamToken, which start at 8.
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

// The count goes up even when the answer is "Already started". Two startups return 0 and then 2,
// and it takes two shutdowns to get back to zero; a third shutdown returns 8.
int32_t startup(ProviderKind which) {
  ProviderState &p = state_of(which);
  const int32_t before = p.startups++;
  if (before != 0) {
    provider_set_error(which, "Already started");
    return 2;
  }
  // Only the startup that leaves zero clears the error text; a repeated one has just replaced it
  // with its own message.
  p.error[0] = '\0';
  return 0;
}

int32_t shutdown(ProviderKind which) {
  ProviderState &p = state_of(which);
  if (p.startups == 0) {
    provider_set_error(which, "Not initialized");
    return 8;
  }
  // Only the count changes: open streams and the last error text are left as they are.
  --p.startups;
  return 0;
}

const char *last_error(ProviderKind which) {
  const ProviderState &p = state_of(which);
  // Hands out the provider's own buffer, not a copy, so a later provider_set_error changes the
  // text behind a pointer obtained earlier. Reading does not clear the error.
  return p.error[0] != '\0' ? p.error : nullptr;
}

}  // namespace

extern "C" {

// The result is either a plain number or the address of a static text, depending on the token; the
// subtype registered with the attribute tells the host which. Unknown tokens give 0.
ZulWord KESTA_CALL PROVIDER_query_attribute(int32_t token) {
  switch (token) {
    case kTokenName: return reinterpret_cast<ZulWord>(kCodecName);
    case kTokenVersion: return 256;
    case kTokenDecoderInputTypes:
    // What the decoder reads is what the encoder writes, so the two tokens share one list; the PCM
    // list below is shared the same way in the opposite direction.
    case kTokenEncoderOutputTypes: return reinterpret_cast<ZulWord>(kEncodedFileTypes);
    case kTokenDecoderInputTag: return 117;
    case kTokenDecoderOutputTypes:
    case kTokenEncoderInputTypes: return reinterpret_cast<ZulWord>(kPcmFileTypes);
    case kTokenEncoderInputTag: return 1;
    // These two limits are literals and must agree with bytesPerFrame (9) and pcmBytesPerFrame
    // (360), which the streams derive from the engine's codec information.
    case kTokenDecoderMaxFrame: return 9;
    case kTokenEncoderMaxFrame: return 360;
    default: return 0;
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
  // Leaves room for the terminator: a text of 300 characters keeps its first 255. strncpy adds no
  // NUL when it cuts, so the next line writes one.
  std::strncpy(dest, text, sizeof g_providers[0].error - 1);
  dest[sizeof g_providers[0].error - 1] = '\0';
}

namespace {

// The cast to ZulWord erases the function's type, so the compiler cannot notice a name paired with
// the wrong function.
template <typename Fn>
ZulEntry function_entry(const char *name, Fn fn) {
  return ZulEntry{ZUL_FUNCTION, reinterpret_cast<ZulWord>(name), reinterpret_cast<ZulWord>(fn), ZUL_SUBTYPE_FUNCTION};
}
// The value slot carries the token, not the attribute's value; the host passes that token back to
// the query function to read it.
ZulEntry attribute_entry(const char *name, int32_t token, int32_t subtype) {
  return ZulEntry{ZUL_ATTRIBUTE, reinterpret_cast<ZulWord>(name), token, subtype};
}

constexpr int32_t kInt = ZUL_SUBTYPE_INTEGER;

// Mind the argument order: the shutdown function comes before the startup function, and both
// registration functions below pass them that way.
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
  // The count is written by hand and has to match the size of the array above.
  ZUL_register_interface(provider, "ORV codec", 10, entries);
}

// The stream attributes and preferences both providers offer, in table order.
struct StreamRow {
  ZulEntryKind kind;
  const char *name;
  StreamToken token;
  int32_t subtype;
};
// Each token listed here needs a case in both decoder_stream_attribute and
// encoder_stream_attribute, otherwise the host reads -1 for an advertised attribute.
constexpr StreamRow kSharedAttributes[] = {
    {ZUL_ATTRIBUTE, "Input bit rate", kTokenInputBitRate, kInt},
    {ZUL_ATTRIBUTE, "Input sample rate", kTokenInputSampleRate, kInt},
    {ZUL_ATTRIBUTE, "Input sample width", kTokenInputSampleWidth, kInt},
    {ZUL_ATTRIBUTE, "Input channels", kTokenInputChannels, kInt},
    {ZUL_ATTRIBUTE, "Output bit rate", kTokenOutputBitRate, kInt},
    {ZUL_ATTRIBUTE, "Output sample rate", kTokenOutputSampleRate, kInt},
    {ZUL_ATTRIBUTE, "Output sample width", kTokenOutputSampleWidth, kInt},
    {ZUL_ATTRIBUTE, "Output channels", kTokenOutputChannels, kInt},
    {ZUL_ATTRIBUTE, "Position", kTokenPosition, kInt},
    {ZUL_ATTRIBUTE, "Percent done", kTokenPercentDone, ZUL_SUBTYPE_PERCENT_FLOAT},
    {ZUL_ATTRIBUTE, "Minimum input block size", kTokenMinimumInputBlock, kInt},
};
// Both set_preference functions pass these tokens to codec_stream_set_requested, which stores the
// value and yields the previous one.
constexpr StreamRow kSharedPreferences[] = {
    {ZUL_PREFERENCE, "Requested sample rate", kTokenRequestedSampleRate, kInt},
    {ZUL_PREFERENCE, "Requested bit width", kTokenRequestedBitWidth, kInt},
    {ZUL_PREFERENCE, "Requested # of channels", kTokenRequestedChannels, kInt},
};
// The warp factor crosses the interface as the 32 bits of a float, for reading here and for
// setting below.
constexpr StreamRow kDecoderAttributes[] = {
    {ZUL_ATTRIBUTE, "Warp factor", kTokenWarpFactor, ZUL_SUBTYPE_WARP_FLOAT},
};
constexpr StreamRow kDecoderPreferences[] = {
    {ZUL_PREFERENCE, "Warp factor", kTokenWarpFactor, ZUL_SUBTYPE_WARP_FLOAT},
    {ZUL_PREFERENCE, "Comfort noise frames", kTokenComfortNoiseFrames, kInt},
};
constexpr StreamRow kEncoderAttributes[] = {
    {ZUL_ATTRIBUTE, "Actual bits encoded last frame", kTokenBitsEncodedLastFrame, kInt},
};

// A stream table: the functions, then the rows of each block in turn.
template <std::size_t N>
struct StreamTable {
  std::array<ZulEntry, N> entries{};
  std::size_t count = 0;
  // at() checks the index, so a row added without raising N throws instead of writing past the
  // array.
  void add(const ZulEntry &e) { entries.at(count++) = e; }
  void add(std::span<const StreamRow> rows) {
    for (const StreamRow &r : rows) add(ZulEntry{r.kind, reinterpret_cast<ZulWord>(r.name), r.token, r.subtype});
  }
};

void register_decoder(ZulProvider provider) {
  register_codec_interface(provider, kTokenDecoderInputTypes, kTokenDecoderInputTag, kTokenDecoderOutputTypes,
                           kTokenDecoderMaxFrame, &ORV_decoder_shutdown, &ORV_decoder_startup, &ORV_decoder_error);
  // 6 functions, 11 shared attributes, 1 decoder attribute, 3 shared preferences and 2 decoder
  // preferences make 23.
  StreamTable<23> t;
  t.add(function_entry("ORV_stream_open", &decoder_stream_open));
  t.add(function_entry("ORV_stream_process", &decoder_stream_process));
  t.add(function_entry("ORV_stream_attribute", &decoder_stream_attribute));
  t.add(function_entry("ORV_stream_set_preference", &decoder_stream_set_preference));
  t.add(function_entry("ORV_stream_seek", &decoder_stream_seek));
  t.add(function_entry("ORV_stream_close", &decoder_stream_close));
  t.add(kSharedAttributes);
  t.add(kDecoderAttributes);
  t.add(kSharedPreferences);
  t.add(kDecoderPreferences);
  ZUL_register_interface(provider, "ORV stream", static_cast<int32_t>(t.count), t.entries.data());
}

void register_encoder(ZulProvider provider) {
  register_codec_interface(provider, kTokenEncoderInputTypes, kTokenEncoderInputTag, kTokenEncoderOutputTypes,
                           kTokenEncoderMaxFrame, &ORV_encoder_shutdown, &ORV_encoder_startup, &ORV_encoder_error);
  // 5 functions, 11 shared attributes, 1 encoder attribute and 3 shared preferences make 20. There
  // is no seek entry and no preference of the encoder's own.
  StreamTable<20> t;
  t.add(function_entry("ORV_stream_open", &encoder_stream_open));
  t.add(function_entry("ORV_stream_process", &encoder_stream_process));
  t.add(function_entry("ORV_stream_attribute", &encoder_stream_attribute));
  t.add(function_entry("ORV_stream_set_preference", &encoder_stream_set_preference));
  t.add(function_entry("ORV_stream_close", &encoder_stream_close));
  t.add(kSharedAttributes);
  t.add(kEncoderAttributes);
  t.add(kSharedPreferences);
  ZUL_register_interface(provider, "ORV stream", static_cast<int32_t>(t.count), t.entries.data());
}

}  // namespace

void plugin_process_attach() {
  // Counters and texts start from nothing at every load.
  std::memset(g_providers, 0, sizeof g_providers);
  // The decoder uses the library's own handle while the encoder gets a newly allocated one, which
  // keeps their equally named interfaces apart. Both are stored because unloading needs them
  // again.
  state_of(ProviderKind::Decoder).handle = ZUL_provider_library_handle();
  register_decoder(state_of(ProviderKind::Decoder).handle);
  state_of(ProviderKind::Encoder).handle = ZUL_alloc_provider_handle(0);
  register_encoder(state_of(ProviderKind::Encoder).handle);
}

// Relies on the handles saved at load; no interface name or entries are passed, just the handle.
void plugin_process_detach() {
  ZUL_unregister_interface(state_of(ProviderKind::Decoder).handle, nullptr, 0, nullptr);
  ZUL_unregister_interface(state_of(ProviderKind::Encoder).handle, nullptr, 0, nullptr);
}

}  // namespace qkd
