// What the GStreamer elements share: the stream's geometry in GStreamer's
// units, the caps, and the element types the plug-in registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gst/gst.h>

#include "core/frame_geometry.h"

namespace qkdgst {

using qkd::kFrameBytes;
using qkd::kFrameSamples;
using qkd::kSampleRate;
inline constexpr int kFrameSampleBytes = kFrameSamples * 2;
inline constexpr GstClockTime kFrameDuration = GST_SECOND * kFrameSamples / kSampleRate;  // 22.5 ms exactly
// The five unused high bits of a frame's last byte; the engine packs from bit 0.
inline constexpr uint8_t kPaddingMask = 0xF8;

// Parsed streams carry whole frames with timestamps; the decoder asks for them so that
// automatic pipelines put the parser in front of it.
#define QKD_GST_CAPS "audio/x-qkd"
#define QKD_GST_PARSED_CAPS "audio/x-qkd, parsed = (boolean) true, rate = (int) 8000, channels = (int) 1"
#define QKD_GST_RAW_CAPS \
  "audio/x-raw, format = (string) S16LE, layout = (string) interleaved, rate = (int) 8000, channels = (int) 1"

// How likely data starting with these bytes is a .qkd stream, as a GstTypeFindProbability
// (0: not at all). totalSize is the length of the whole stream, or 0 when unknown.
int typefind_probability(const uint8_t *data, std::size_t size, uint64_t totalSize);

// Posts an error on `element` when a stream's first bytes start an audio container
// (a WAV file is no .qkd stream, whatever its bytes would decode to). True then.
bool refuse_container(GstElement *element, GstBuffer *first);

// Whole frames from the start of the stream the typefinder looks at.
inline constexpr int kTypefindFrames = 300;

}  // namespace qkdgst

G_BEGIN_DECLS
GType qkd_parse_get_type(void);
GType qkd_dec_get_type(void);
GType qkd_enc_get_type(void);
gboolean qkd_typefind_register(GstPlugin *plugin);
G_END_DECLS
