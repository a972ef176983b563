// qkddec: .qkd frames to 8000 Hz mono S16LE PCM. It runs the frames through the
// engine's decoder one at a time, in the order of engine calls the codec
// plug-in's decoding stream makes (so its samples are those of `qkd decode`),
// turns lost frames into comfort noise, and runs its output on a time base
// stretched by the warp factor.
//
// A plain element rather than a GstAudioDecoder: that base class takes the
// output segment and timestamps from the input and clips the output to them,
// which a warp factor other than 1 contradicts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include <gst/base/gstadapter.h>

#include "engine/qkd_engine.h"
#include "gst/qkd_gst.h"

using namespace qkd;
using namespace qkdgst;

GST_DEBUG_CATEGORY_STATIC(qkd_dec_debug);
#define GST_CAT_DEFAULT qkd_dec_debug

namespace {

// Longer losses are not filled: the output restarts at the new time instead.
constexpr guint64 kMaxConcealedFrames = 10 * GST_SECOND / kFrameDuration;

enum { PROP_0, PROP_WARP, PROP_ENHANCE };

}  // namespace

struct QkdDec {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;

  float warp;        // the property; fixed while a stream runs
  gboolean enhance;  // the property: the enhanced decoding; fixed while a stream runs

  EngineHandle *engine;  // from READY to PAUSED on
  GstAdapter *adapter;
  uint8_t frame[kFrameBytes];                              // the engine's input
  int16_t pcm[kFrameSamples * frame_subframes(kMaxWarp)];  // one frame's output
  guint64 comfortFrames;                                   // lost frames still to fill with comfort noise

  float streamWarp;        // the warp of the running stream
  gboolean streamEnhance;  // the decoding of the running stream
  GstSegment inSegment;    // in time, as upstream sees it
  GstClockTime nextInput;  // input time the next frame is expected at
  GstClockTime outBase;    // output time of the first sample since the last restart
  guint64 samplesOut;      // since then
  gboolean discont;
  gboolean capsSent;
  gboolean anyInput;  // a frame or a gap since the stream started, seeks included
};

struct QkdDecClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(QkdDec, qkd_dec, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QKD_GST_PARSED_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QKD_GST_RAW_CAPS));

QkdDec *self_of(gpointer p) { return reinterpret_cast<QkdDec *>(p); }

// Output time runs warp times as fast as input time.
GstClockTime warped(const QkdDec *self, GstClockTime t) {
  if (!GST_CLOCK_TIME_IS_VALID(t) || self->streamWarp == 1.0f) return t;
  return static_cast<GstClockTime>(std::llround(static_cast<double>(t) * static_cast<double>(self->streamWarp)));
}

GstClockTime unwarped(const QkdDec *self, GstClockTime t) {
  if (!GST_CLOCK_TIME_IS_VALID(t) || self->streamWarp == 1.0f) return t;
  return static_cast<GstClockTime>(std::llround(static_cast<double>(t) / static_cast<double>(self->streamWarp)));
}

void restart_timing(QkdDec *self) {
  self->nextInput = GST_CLOCK_TIME_NONE;
  self->outBase = GST_CLOCK_TIME_NONE;
  self->samplesOut = 0;
  self->discont = TRUE;
}

void reset_stream(QkdDec *self) {
  gst_adapter_clear(self->adapter);
  std::memset(self->frame, 0, sizeof self->frame);
  self->comfortFrames = 0;
  gst_segment_init(&self->inSegment, GST_FORMAT_TIME);
  restart_timing(self);
}

bool open_engine(QkdDec *self) {
  if (self->engine != nullptr) engine_destroy_decoder(&self->engine);
  EngineStatus status =
      engine_create_decoder_mode(&self->engine, self->streamEnhance ? DECODER_MODE_ENHANCED : DECODER_MODE_REFERENCE);
  // A null engine fails here too.
  if (status == ENGINE_OK) status = engine_set_warp(self->engine, self->streamWarp);
  if (status == ENGINE_OK) return true;
  if (self->engine != nullptr) engine_destroy_decoder(&self->engine);
  GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot create the speech decoder"),
                    ("%s (status %u)", engine_status_text(status), static_cast<unsigned>(status)));
  self->engine = nullptr;
  return false;
}

bool ensure_caps(QkdDec *self) {
  if (self->capsSent) return true;
  GstCaps *caps = gst_static_pad_template_get_caps(&src_template);
  self->capsSent = gst_pad_set_caps(self->srcpad, caps);
  gst_caps_unref(caps);
  return self->capsSent;
}

bool push_segment(QkdDec *self) {
  GstSegment out = self->inSegment;
  for (guint64 *t : {&out.start, &out.stop, &out.time, &out.position, &out.base, &out.duration, &out.offset}) {
    *t = warped(self, *t);
  }
  return gst_pad_push_event(self->srcpad, gst_event_new_segment(&out));
}

GstFlowReturn push_samples(QkdDec *self, const int16_t *pcm, int count) {
  if (!ensure_caps(self)) return GST_FLOW_NOT_NEGOTIATED;
  if (!GST_CLOCK_TIME_IS_VALID(self->outBase)) {
    self->outBase = warped(self, self->inSegment.start);
    self->samplesOut = 0;
  }
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(count) * 2, nullptr);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (int i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(pcm[i]);
    map.data[2 * i] = static_cast<guint8>(v & 0xFF);
    map.data[2 * i + 1] = static_cast<guint8>(v >> 8);
  }
  gst_buffer_unmap(buffer, &map);
  const guint64 first = self->samplesOut;
  const guint64 end = first + static_cast<guint64>(count);
  const GstClockTime pts = self->outBase + gst_util_uint64_scale_int(first, GST_SECOND, kSampleRate);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = self->outBase + gst_util_uint64_scale_int(end, GST_SECOND, kSampleRate) - pts;
  GST_BUFFER_OFFSET(buffer) = first;
  GST_BUFFER_OFFSET_END(buffer) = end;
  if (self->discont) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    self->discont = FALSE;
  }
  self->samplesOut = end;
  return gst_pad_push(self->srcpad, buffer);
}

// The comfort noise still owed, then, when haveFrame, the frame in self->frame. The
// output goes out a block of kFrameSamples at a time, as the decoding stream makes it.
GstFlowReturn run_decoder(QkdDec *self, bool haveFrame) {
  while (self->comfortFrames > 0 || haveFrame) {
    const uint8_t *frame = nullptr;
    if (self->comfortFrames > 0) {
      --self->comfortFrames;
    } else {
      frame = self->frame;
      haveFrame = false;
    }
    int samples = 0;
    if (const EngineStatus status = engine_run_frame(self->engine, frame, self->pcm, &samples); status != ENGINE_OK) {
      GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Decoding failed"),
                        ("%s (status %u)", engine_status_text(status), static_cast<unsigned>(status)));
      return GST_FLOW_ERROR;
    }
    for (int at = 0; at < samples; at += kFrameSamples) {
      const GstFlowReturn ret = push_samples(self, self->pcm + at, kFrameSamples);
      if (ret != GST_FLOW_OK) return ret;
    }
  }
  return GST_FLOW_OK;
}

// Brings the input clock to t, the time of the next frame or the end of a gap: the frames
// missing before it become comfort noise, a loss too long to fill restarts the output there.
GstFlowReturn catch_up(QkdDec *self, GstClockTime t, bool *restarted = nullptr) {
  if (!GST_CLOCK_TIME_IS_VALID(self->nextInput)) {
    self->nextInput = t;
    if (!GST_CLOCK_TIME_IS_VALID(self->outBase)) {
      self->outBase = warped(self, t);
      self->samplesOut = 0;
    }
    return GST_FLOW_OK;
  }
  GstFlowReturn ret = GST_FLOW_OK;
  if (t > self->nextInput + kFrameDuration / 2) {
    const guint64 lost = (t - self->nextInput + kFrameDuration / 2) / kFrameDuration;
    if (lost <= kMaxConcealedFrames) {
      GST_DEBUG_OBJECT(self, "%" G_GUINT64_FORMAT " frames lost before %" GST_TIME_FORMAT ": comfort noise", lost,
                       GST_TIME_ARGS(t));
      self->comfortFrames += lost;
      ret = run_decoder(self, false);
    } else {
      GST_INFO_OBJECT(self, "%" G_GUINT64_FORMAT " frames lost: output restarts at %" GST_TIME_FORMAT, lost,
                      GST_TIME_ARGS(t));
      self->outBase = warped(self, t);
      self->samplesOut = 0;
      self->discont = TRUE;
      if (restarted != nullptr) *restarted = true;
    }
  }
  self->nextInput = t;
  return ret;
}

GstFlowReturn dec_chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
  QkdDec *self = self_of(parent);
  if (self->engine == nullptr) {
    gst_buffer_unref(buffer);
    return GST_FLOW_FLUSHING;
  }
  // Across a discontinuity the start of a frame cut off before it is lost.
  if (GST_BUFFER_IS_DISCONT(buffer)) gst_adapter_clear(self->adapter);
  // A timestamp tells where a frame begins only when no piece of one is waiting.
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  GST_LOG_OBJECT(self, "buffer of %" G_GSIZE_FORMAT " bytes at %" GST_TIME_FORMAT, gst_buffer_get_size(buffer),
                 GST_TIME_ARGS(pts));
  if (GST_CLOCK_TIME_IS_VALID(pts) && gst_adapter_available(self->adapter) == 0) {
    const GstFlowReturn ret = catch_up(self, pts);
    if (ret != GST_FLOW_OK) {
      gst_buffer_unref(buffer);
      return ret;
    }
  }
  // Unparsed input meets the parser's check here.
  if (!self->anyInput && gst_adapter_available(self->adapter) == 0 && refuse_container(GST_ELEMENT(self), buffer)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  gst_adapter_push(self->adapter, buffer);
  while (gst_adapter_available(self->adapter) >= static_cast<gsize>(kFrameBytes)) {
    gst_adapter_copy(self->adapter, self->frame, 0, kFrameBytes);
    gst_adapter_flush(self->adapter, kFrameBytes);
    if (GST_CLOCK_TIME_IS_VALID(self->nextInput)) self->nextInput += kFrameDuration;
    self->anyInput = TRUE;
    const GstFlowReturn ret = run_decoder(self, true);
    if (ret != GST_FLOW_OK) return ret;
  }
  return GST_FLOW_OK;
}

gboolean handle_gap(QkdDec *self, GstEvent *event) {
  GstClockTime ts;
  GstClockTime duration;
  gst_event_parse_gap(event, &ts, &duration);
  gst_event_unref(event);
  if (self->engine == nullptr || !ensure_caps(self)) return FALSE;
  gst_adapter_clear(self->adapter);
  self->anyInput = TRUE;
  if (!GST_CLOCK_TIME_IS_VALID(duration)) return TRUE;
  GstFlowReturn ret;
  if (GST_CLOCK_TIME_IS_VALID(ts)) {
    bool restarted = false;
    ret = catch_up(self, ts);
    if (ret == GST_FLOW_OK) ret = catch_up(self, ts + duration, &restarted);
    // A gap too long to fill is passed on, so that downstream does not wait for data.
    if (ret == GST_FLOW_OK && restarted) {
      gst_pad_push_event(self->srcpad, gst_event_new_gap(warped(self, ts), warped(self, duration)));
    }
  } else {
    self->comfortFrames += std::min<guint64>((duration + kFrameDuration / 2) / kFrameDuration, kMaxConcealedFrames);
    ret = run_decoder(self, false);
  }
  return ret == GST_FLOW_OK || ret == GST_FLOW_FLUSHING;
}

gboolean dec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  QkdDec *self = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
      // The output format is fixed; the input's caps say nothing the frames do not.
      gst_event_unref(event);
      return ensure_caps(self);
    case GST_EVENT_SEGMENT: {
      GstSegment segment;
      gst_event_copy_segment(event, &segment);
      gst_event_unref(event);
      // Without a time segment (straight from a file) the output starts at 0.
      if (segment.format == GST_FORMAT_TIME) {
        self->inSegment = segment;
      } else {
        gst_segment_init(&self->inSegment, GST_FORMAT_TIME);
      }
      restart_timing(self);
      return ensure_caps(self) && push_segment(self);
    }
    case GST_EVENT_GAP: return handle_gap(self, event);
    case GST_EVENT_FLUSH_STOP:
      // After a seek the decoder starts afresh, as on the stream's first frame.
      GST_DEBUG_OBJECT(self, "flushed: a new decoder");
      reset_stream(self);
      if (self->engine != nullptr && !open_engine(self)) {
        gst_event_unref(event);
        return FALSE;
      }
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_EOS:
      if (const gsize left = gst_adapter_available(self->adapter); left > 0) {
        GST_ELEMENT_WARNING(self, STREAM, DECODE, ("Truncated last frame"),
                            ("the stream ends with %" G_GSIZE_FORMAT " bytes, less than a %d-byte frame; "
                             "they are ignored",
                             left, kFrameBytes));
        gst_adapter_clear(self->adapter);
      }
      // A stream without a single frame is a failure, not an empty success.
      if (!self->anyInput) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("No frames to decode"),
                          ("the stream ended before its first whole %d-byte frame", kFrameBytes));
      }
      return gst_pad_push_event(self->srcpad, event);
    default: return gst_pad_event_default(pad, parent, event);
  }
}

// Seeks come in output time; upstream counts input time.
gboolean dec_src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  QkdDec *self = self_of(parent);
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return gst_pad_event_default(pad, parent, event);
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType startType;
  GstSeekType stopType;
  gint64 start;
  gint64 stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
  // Each frame's synthesis continues the one before: the decoder plays forward only.
  if (rate < 0.0) {
    GST_WARNING_OBJECT(self, "refusing a seek at rate %g: reverse playback is not supported", rate);
    gst_event_unref(event);
    return FALSE;
  }
  if (self->streamWarp == 1.0f) return gst_pad_event_default(pad, parent, event);
  if (format != GST_FORMAT_TIME) return gst_pad_event_default(pad, parent, event);
  if (startType != GST_SEEK_TYPE_NONE && start >= 0) start = static_cast<gint64>(unwarped(self, start));
  if (stopType != GST_SEEK_TYPE_NONE && stop >= 0) stop = static_cast<gint64>(unwarped(self, stop));
  GstEvent *seek = gst_event_new_seek(rate, format, flags, startType, start, stopType, stop);
  gst_event_set_seqnum(seek, gst_event_get_seqnum(event));
  gst_event_unref(event);
  return gst_pad_push_event(self->sinkpad, seek);
}

gboolean dec_src_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  QkdDec *self = self_of(parent);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION:
    case GST_QUERY_POSITION: {
      GstFormat format;
      const bool duration = GST_QUERY_TYPE(query) == GST_QUERY_DURATION;
      if (duration) {
        gst_query_parse_duration(query, &format, nullptr);
      } else {
        gst_query_parse_position(query, &format, nullptr);
      }
      if (format != GST_FORMAT_TIME || !gst_pad_peer_query(self->sinkpad, query)) return FALSE;
      gint64 value;
      if (duration) {
        gst_query_parse_duration(query, nullptr, &value);
        if (value >= 0) gst_query_set_duration(query, format, static_cast<gint64>(warped(self, value)));
      } else {
        gst_query_parse_position(query, nullptr, &value);
        if (value >= 0) gst_query_set_position(query, format, static_cast<gint64>(warped(self, value)));
      }
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      if (format != GST_FORMAT_TIME || !gst_pad_peer_query(self->sinkpad, query)) return FALSE;
      gboolean seekable;
      gint64 start;
      gint64 end;
      gst_query_parse_seeking(query, nullptr, &seekable, &start, &end);
      if (start >= 0) start = static_cast<gint64>(warped(self, start));
      if (end >= 0) end = static_cast<gint64>(warped(self, end));
      gst_query_set_seeking(query, format, seekable, start, end);
      return TRUE;
    }
    default: return gst_pad_query_default(pad, parent, query);
  }
}

GstStateChangeReturn dec_change_state(GstElement *element, GstStateChange transition) {
  QkdDec *self = self_of(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    GST_OBJECT_LOCK(self);
    self->streamWarp = self->warp;
    self->streamEnhance = self->enhance;
    GST_OBJECT_UNLOCK(self);
    self->capsSent = FALSE;
    self->anyInput = FALSE;
    reset_stream(self);
    if (!open_engine(self)) return GST_STATE_CHANGE_FAILURE;
  }
  const GstStateChangeReturn ret = GST_ELEMENT_CLASS(qkd_dec_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    if (self->engine != nullptr) engine_destroy_decoder(&self->engine);
    reset_stream(self);
  }
  return ret;
}

void dec_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  QkdDec *self = self_of(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_WARP: self->warp = g_value_get_float(value); break;
    case PROP_ENHANCE: self->enhance = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void dec_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  QkdDec *self = self_of(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_WARP: g_value_set_float(value, self->warp); break;
    case PROP_ENHANCE: g_value_set_boolean(value, self->enhance); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void dec_finalize(GObject *object) {
  QkdDec *self = self_of(object);
  if (self->engine != nullptr) engine_destroy_decoder(&self->engine);
  g_object_unref(self->adapter);
  G_OBJECT_CLASS(qkd_dec_parent_class)->finalize(object);
}

}  // namespace

static void qkd_dec_class_init(QkdDecClass *klass) {
  GST_DEBUG_CATEGORY_INIT(qkd_dec_debug, "qkddec", 0, "QKD speech decoder");
  GObjectClass *object = G_OBJECT_CLASS(klass);
  object->set_property = dec_set_property;
  object->get_property = dec_get_property;
  object->finalize = dec_finalize;
  g_object_class_install_property(
      object, PROP_WARP,
      g_param_spec_float(
          "warp", "Warp factor",
          "Time warp: above 1 slower and longer, below 1 faster and shorter "
          "(taken when the stream starts)",
          kMinWarp, kMaxWarp, 1.0f,
          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      object, PROP_ENHANCE,
      g_param_spec_boolean(
          "enhance", "Enhanced decoding",
          "The same frames heard clearer in place of the reference samples (taken when the "
          "stream starts)",
          FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  element->change_state = dec_change_state;
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(
      element, "QKD speech decoder", "Codec/Decoder/Audio",
      "Decodes 2978 bit/s QKD speech to 8000 Hz mono PCM, with time warp and comfort noise for lost frames",
      "qkd developers");
}

static void qkd_dec_init(QkdDec *self) {
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, dec_chain);
  gst_pad_set_event_function(self->sinkpad, dec_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->srcpad, dec_src_event);
  gst_pad_set_query_function(self->srcpad, dec_src_query);
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  self->warp = 1.0f;
  self->streamWarp = 1.0f;
  self->enhance = FALSE;
  self->streamEnhance = FALSE;
  self->engine = nullptr;
  self->adapter = gst_adapter_new();
  reset_stream(self);
}
