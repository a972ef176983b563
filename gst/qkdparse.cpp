// qkdparse: cuts a .qkd byte stream into whole 9-byte frames, each stamped with
// its time from its place in the stream, and converts between bytes and time
// exactly so that seeks land on frame boundaries.
#include <gst/base/gstbaseparse.h>

#include "gst/qkd_gst.h"

using namespace qkdgst;

GST_DEBUG_CATEGORY_STATIC(qkd_parse_debug);
#define GST_CAT_DEFAULT qkd_parse_debug

struct QkdParse {
  GstBaseParse parent;
  gboolean capsSent;
  gboolean tagsSent;
  gboolean indexed;
};

struct QkdParseClass {
  GstBaseParseClass parent_class;
};

G_DEFINE_TYPE(QkdParse, qkd_parse, GST_TYPE_BASE_PARSE)

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QKD_GST_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QKD_GST_PARSED_CAPS));

QkdParse *self_of(GstBaseParse *parse) { return reinterpret_cast<QkdParse *>(parse); }

gboolean parse_start(GstBaseParse *parse) {
  QkdParse *self = self_of(parse);
  self->capsSent = FALSE;
  self->tagsSent = FALSE;
  self->indexed = FALSE;
  gst_base_parse_set_min_frame_size(parse, kFrameBytes);
  // 8000/180 frames per second: lets the base class estimate durations and latency.
  gst_base_parse_set_frame_rate(parse, kSampleRate, kFrameSamples, 0, 0);
  gst_base_parse_set_syncable(parse, TRUE);
  return TRUE;
}

// Index entries the base class may hold: it keeps at most 4096.
constexpr gint64 kIndexEntries = 4000;

// Every frame is a seek point at a known byte. Without index entries the base class would
// serve a seek into the part not yet played by parsing from the start; with them it starts
// at the target frame (in streams of up to 4000 frames, 90 s), or a few frames before it.
void index_stream(GstBaseParse *parse) {
  gint64 bytes = -1;
  if (!gst_pad_peer_query_duration(GST_BASE_PARSE_SINK_PAD(parse), GST_FORMAT_BYTES, &bytes) || bytes <= 0) return;
  const gint64 frames = bytes / kFrameBytes;
  const gint64 spacing = frames / kIndexEntries + 1;
  for (gint64 f = 0; f < frames; f += spacing) {
    gst_base_parse_add_index_entry(parse, static_cast<guint64>(f * kFrameBytes), f * kFrameDuration, TRUE, TRUE);
  }
}

GstFlowReturn parse_handle_frame(GstBaseParse *parse, GstBaseParseFrame *frame, gint *skipsize) {
  QkdParse *self = self_of(parse);
  // Frames start at multiples of 9 bytes; a seek or a resync elsewhere moves to the next one.
  const guint64 misalign = frame->offset % kFrameBytes;
  if (misalign != 0) {
    *skipsize = static_cast<gint>(kFrameBytes - misalign);
    return GST_FLOW_OK;
  }
  const gsize size = gst_buffer_get_size(frame->buffer);
  if (size < static_cast<gsize>(kFrameBytes)) {
    if (GST_BASE_PARSE_DRAINING(parse)) {
      GST_ELEMENT_WARNING(parse, STREAM, DECODE, ("Truncated last frame"),
                          ("the stream ends with %" G_GSIZE_FORMAT " bytes, less than a %d-byte frame; "
                           "they are ignored",
                           size, kFrameBytes));
      *skipsize = static_cast<gint>(size);
    }
    return GST_FLOW_OK;
  }
  if (frame->offset == 0 && refuse_container(GST_ELEMENT(parse), frame->buffer)) return GST_FLOW_ERROR;
  if (!self->indexed) {
    index_stream(parse);
    self->indexed = TRUE;
  }
  if (!self->capsSent) {
    GstCaps *caps = gst_caps_from_string(QKD_GST_PARSED_CAPS);
    const gboolean ok = gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(parse), caps);
    gst_caps_unref(caps);
    if (!ok) return GST_FLOW_NOT_NEGOTIATED;
    self->capsSent = TRUE;
  }
  GstBuffer *buffer = frame->buffer;
  const guint64 index = frame->offset / kFrameBytes;
  GST_BUFFER_PTS(buffer) = index * kFrameDuration;
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  GST_BUFFER_DURATION(buffer) = kFrameDuration;
  GST_BUFFER_OFFSET(buffer) = index;
  GST_BUFFER_OFFSET_END(buffer) = index + 1;
  return gst_base_parse_finish_frame(parse, frame, kFrameBytes);
}

GstFlowReturn parse_pre_push_frame(GstBaseParse *parse, GstBaseParseFrame *) {
  QkdParse *self = self_of(parse);
  if (!self->tagsSent) {
    GstTagList *tags = gst_tag_list_new(GST_TAG_AUDIO_CODEC, "QKD speech (2978 bit/s)", nullptr);
    gst_base_parse_merge_tags(parse, tags, GST_TAG_MERGE_REPLACE);
    gst_tag_list_unref(tags);
    self->tagsSent = TRUE;
  }
  return GST_FLOW_OK;
}

// Whole frames in a value of one format, or -1 for a format the stream has no measure of.
gint64 frames_in(GstFormat format, gint64 value) {
  switch (format) {
    case GST_FORMAT_BYTES: return value / kFrameBytes;
    case GST_FORMAT_TIME: return value / static_cast<gint64>(kFrameDuration);
    default: return -1;
  }
}

gboolean parse_convert(GstBaseParse *, GstFormat srcFormat, gint64 srcValue, GstFormat destFormat, gint64 *destValue) {
  if (srcFormat == destFormat || srcValue == -1) {
    *destValue = srcValue;
    return TRUE;
  }
  const gint64 frames = srcValue < 0 ? -1 : frames_in(srcFormat, srcValue);
  if (frames < 0) return FALSE;
  switch (destFormat) {
    case GST_FORMAT_BYTES: *destValue = frames * kFrameBytes; return TRUE;
    case GST_FORMAT_TIME: *destValue = frames * static_cast<gint64>(kFrameDuration); return TRUE;
    default: return FALSE;
  }
}

// The duration from the stream's length in bytes, exactly, before any frame is parsed.
gboolean parse_src_query(GstBaseParse *parse, GstQuery *query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION) {
    GstFormat format;
    gst_query_parse_duration(query, &format, nullptr);
    gint64 bytes = -1;
    if (format == GST_FORMAT_TIME &&
        gst_pad_peer_query_duration(GST_BASE_PARSE_SINK_PAD(parse), GST_FORMAT_BYTES, &bytes) && bytes >= 0) {
      gst_query_set_duration(query, format, bytes / kFrameBytes * static_cast<gint64>(kFrameDuration));
      return TRUE;
    }
  }
  return GST_BASE_PARSE_CLASS(qkd_parse_parent_class)->src_query(parse, query);
}

}  // namespace

static void qkd_parse_class_init(QkdParseClass *klass) {
  GST_DEBUG_CATEGORY_INIT(qkd_parse_debug, "qkdparse", 0, "QKD speech stream parser");
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(
      element, "QKD speech parser", "Codec/Parser/Audio",
      "Splits a .qkd stream into its 9-byte frames (22.5 ms each) with timestamps and frame-exact seeking",
      "qkd developers");
  GstBaseParseClass *base = GST_BASE_PARSE_CLASS(klass);
  base->start = parse_start;
  base->handle_frame = parse_handle_frame;
  base->pre_push_frame = parse_pre_push_frame;
  base->convert = parse_convert;
  base->src_query = parse_src_query;
}

static void qkd_parse_init(QkdParse *self) {
  self->capsSent = FALSE;
  self->tagsSent = FALSE;
}
