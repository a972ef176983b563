// qkdenc: 8000 Hz mono S16LE PCM to .qkd frames, one per 180 samples, coded by
// the engine's encoder exactly as the codec plug-in's encoding stream codes a
// file (so its frames are those of `qkd encode`). At the end of the stream a
// short last block is completed with zeros and, unless flush is off, two
// frames of silence follow, as `qkd encode` adds them.
//
// A plain element rather than a GstAudioEncoder: the two closing frames stand
// for no input samples, which that base class cannot time.
#include <cstring>

#include <gst/base/gstadapter.h>

#include "engine/qkd_engine.h"
#include "gst/qkd_gst.h"

using namespace qkd;
using namespace qkdgst;

GST_DEBUG_CATEGORY_STATIC(qkd_enc_debug);
#define GST_CAT_DEFAULT qkd_enc_debug

namespace {

// GObject reserves property id 0, so PROP_0 only occupies that number and the real properties
// start at 1.
enum { PROP_0, PROP_FLUSH, PROP_MODE };

// The encoder modes as a GLib enumeration, for gst-inspect and gst-launch (mode=perceptual).
GType qkd_enc_mode_get_type() {
  static GType type = 0;
  // One thread registers the type while others wait for the result. GLib keeps the pointer to the
  // values, hence a static array, and finds its end by the null entry.
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {ENCODER_MODE_REFERENCE, "The reference encoder (the plug-in's frames)", "reference"},
        {ENCODER_MODE_PERCEPTUAL, "Analysis by synthesis: clearer decoded speech, slower", "perceptual"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("QkdEncMode", values));
  }
  return type;
}

}  // namespace

struct QkdEnc {
  // Must stay the first member: self_of and the GObject casts treat a pointer to the parent as a
  // pointer to the whole struct.
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;

  gboolean flush;  // the properties
  gint mode;

  EngineHandle *engine;  // from READY to PAUSED on
  // Input bytes not yet coded. When enc_chain returns OK, less than one full block is left here
  // for the next buffer or for finish.
  GstAdapter *adapter;
  // The block encode_block reads; take_samples fills it, or finish zeroes it, before the call.
  int16_t pcm[kFrameSamples];
  GstSegment segment;
  GstClockTime base;  // time of the first frame since the last start or flush
  guint64 frames;     // frames pushed since then
  gboolean discont;
  gboolean capsSent;
  gboolean anyInput;  // a frame coded since the stream started, seeks included
};

struct QkdEncClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(QkdEnc, qkd_enc, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QKD_GST_RAW_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QKD_GST_PARSED_CAPS));

QkdEnc *self_of(gpointer p) { return reinterpret_cast<QkdEnc *>(p); }

// Forgets position and pending input but leaves capsSent and anyInput alone, since both must
// survive a flush; only a new start clears them. The adapter must already exist.
void reset_stream(QkdEnc *self) {
  gst_adapter_clear(self->adapter);
  gst_segment_init(&self->segment, GST_FORMAT_TIME);
  self->base = GST_CLOCK_TIME_NONE;
  self->frames = 0;
  self->discont = TRUE;
}

// The lock guards mode against a property change from an application thread. The mode is read
// whenever an encoder is created, so at the start and again after a flush.
EngineStatus create_encoder(QkdEnc *self) {
  GST_OBJECT_LOCK(self);
  const auto mode = static_cast<EncoderMode>(self->mode);
  GST_OBJECT_UNLOCK(self);
  return engine_create_encoder_mode(&self->engine, mode);
}

bool open_engine(QkdEnc *self) {
  // Dropping an earlier encoder first means nothing it held carries over a flush, and a handle
  // left by a failed state change is not leaked.
  if (self->engine != nullptr) engine_destroy_encoder(&self->engine);
  const EngineStatus status = create_encoder(self);
  if (status == ENGINE_OK && self->engine != nullptr) return true;
  GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot create the speech encoder"),
                    ("%s (status %u)", engine_status_text(status), static_cast<unsigned>(status)));
  // A null handle is how the chain, event and finish code recognise that there is no encoder.
  self->engine = nullptr;
  return false;
}

bool ensure_caps(QkdEnc *self) {
  if (self->capsSent) return true;
  GstCaps *caps = gst_static_pad_template_get_caps(&src_template);
  // Keeps the result of the call, so caps that were refused are tried again before the next frame.
  self->capsSent = gst_pad_set_caps(self->srcpad, caps);
  gst_caps_unref(caps);
  return self->capsSent;
}

// Codes self->pcm into one frame and pushes it.
GstFlowReturn encode_block(QkdEnc *self) {
  // Downstream must know the caps before the first buffer arrives, whichever event or buffer came
  // first.
  if (!ensure_caps(self)) return GST_FLOW_NOT_NEGOTIATED;
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, kFrameBytes, nullptr);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // Newly allocated buffer memory is uninitialised; clearing it keeps stray bytes out of the
  // output wherever the encoder writes nothing.
  std::memset(map.data, 0, kFrameBytes);
  BitstreamDescriptor d{};
  d.pcm = self->pcm;
  d.sampleCount = kFrameSamples;
  d.buffer = map.data;
  d.bufferSize = kFrameBytes;
  const EngineStatus status = engine_encode_frame(self->engine, &d);
  gst_buffer_unmap(buffer, &map);
  if (status != ENGINE_OK) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Encoding failed"),
                      ("%s (status %u)", engine_status_text(status), static_cast<unsigned>(status)));
    return GST_FLOW_ERROR;
  }
  // Input without a timestamp left base unset, so time counts from the start of the segment
  // instead.
  if (!GST_CLOCK_TIME_IS_VALID(self->base)) self->base = self->segment.start;
  // Times come from the frame count, not from later input timestamps: with base at 1 s and two
  // frames already counted, this one starts at 1.045 s and has offsets 2 and 3.
  GST_BUFFER_PTS(buffer) = self->base + self->frames * kFrameDuration;
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  GST_BUFFER_DURATION(buffer) = kFrameDuration;
  GST_BUFFER_OFFSET(buffer) = self->frames;
  GST_BUFFER_OFFSET_END(buffer) = self->frames + 1;
  if (self->discont) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    self->discont = FALSE;
  }
  // Counted before the push, so a frame that downstream refuses still uses up its number and its
  // time slot.
  ++self->frames;
  self->anyInput = TRUE;
  // The push takes over the buffer reference even when it fails, so nothing is unreferenced here.
  return gst_pad_push(self->srcpad, buffer);
}

// The first bytes of the adapter as little-endian samples into self->pcm, zeros after them.
void take_samples(QkdEnc *self, gsize bytes) {
  // The zero fill is what completes a short block. The caller must ask for no more bytes than the
  // adapter holds or one block takes.
  uint8_t raw[kFrameSampleBytes] = {};
  gst_adapter_copy(self->adapter, raw, 0, bytes);
  gst_adapter_flush(self->adapter, bytes);
  for (int i = 0; i < kFrameSamples; ++i) {
    // Built from bytes so that the host's byte order does not matter: 0x34 0x12 gives 0x1234, and
    // 0xFF 0xFF gives -1.
    self->pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
  }
}

GstFlowReturn enc_chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
  QkdEnc *self = self_of(parent);
  // This function owns the buffer, so leaving early has to release it; otherwise gst_adapter_push
  // takes the reference over.
  if (self->engine == nullptr) {
    gst_buffer_unref(buffer);
    return GST_FLOW_FLUSHING;
  }
  // Only a buffer that begins a block can give the base time. With bytes already waiting, its
  // timestamp would belong to a later sample than the first one coded.
  if (!GST_CLOCK_TIME_IS_VALID(self->base) && gst_adapter_available(self->adapter) == 0) {
    self->base = GST_BUFFER_PTS(buffer);
  }
  gst_adapter_push(self->adapter, buffer);
  // One buffer may hold several blocks or none: 500 samples into an empty adapter give two frames,
  // and 140 samples wait.
  while (gst_adapter_available(self->adapter) >= static_cast<gsize>(kFrameSampleBytes)) {
    take_samples(self, kFrameSampleBytes);
    const GstFlowReturn ret = encode_block(self);
    if (ret != GST_FLOW_OK) return ret;
  }
  return GST_FLOW_OK;
}

// The end of the input: the short last block, then the closing silence.
GstFlowReturn finish(QkdEnc *self) {
  if (self->engine == nullptr) return GST_FLOW_OK;
  // Half a sample cannot be coded.
  const gsize left = gst_adapter_available(self->adapter) / 2 * 2;
  // Looks only at input since the last start or flush, unlike the member of the same name, so a
  // seek followed directly by the end adds no silence.
  const bool anyInput = self->frames > 0 || left > 0;
  GstFlowReturn ret = GST_FLOW_OK;
  if (left > 0) {
    // With 101 bytes waiting, left is 100: 50 samples are coded, followed by 130 zeros.
    take_samples(self, left);
    ret = encode_block(self);
  }
  // Removes the odd byte that may remain.
  gst_adapter_clear(self->adapter);
  GST_OBJECT_LOCK(self);
  const bool flush = self->flush != FALSE;
  GST_OBJECT_UNLOCK(self);
  if (flush && anyInput) {
    std::memset(self->pcm, 0, sizeof self->pcm);
    // Starts only if the last block went through, and stops at the first push that fails.
    for (int i = 0; i < kFlushFrames && ret == GST_FLOW_OK; ++i) ret = encode_block(self);
  }
  return ret;
}

gboolean enc_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  QkdEnc *self = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
      // The sink template admits one format only.
      gst_event_unref(event);
      // The upstream caps event is not forwarded; the source pad announces the caps of its own
      // template instead.
      return ensure_caps(self);
    case GST_EVENT_SEGMENT: {
      GstSegment segment;
      gst_event_copy_segment(event, &segment);
      gst_event_unref(event);
      if (segment.format == GST_FORMAT_TIME) {
        self->segment = segment;
      } else {
        // Output is timed in nanoseconds, so a segment in bytes, for example, is replaced by a
        // default time segment starting at 0.
        gst_segment_init(&self->segment, GST_FORMAT_TIME);
      }
      // The caps go first because GStreamer expects sticky events in the order caps, segment.
      return ensure_caps(self) && gst_pad_push_event(self->srcpad, gst_event_new_segment(&self->segment));
    }
    case GST_EVENT_FLUSH_STOP:
      reset_stream(self);
      // Input after a flush does not continue what came before, so it gets a new encoder. Without
      // an engine there is nothing to replace.
      if (self->engine != nullptr && !open_engine(self)) {
        gst_event_unref(event);
        return FALSE;
      }
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_EOS: {
      // No input is a failure, not an empty success (half a sample is none).
      if (!self->anyInput && gst_adapter_available(self->adapter) < 2 && self->engine != nullptr) {
        gst_adapter_clear(self->adapter);
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("No samples to encode"),
                          ("the stream ended before its first whole 16-bit sample"));
        // The end of stream is still passed on after the error, so that downstream elements can
        // finish.
        return gst_pad_push_event(self->srcpad, event);
      }
      // The remaining frames must go out before the event, because pads accept no buffers after
      // the end of stream.
      const GstFlowReturn ret = finish(self);
      // Flushing and EOS are normal ways for downstream to stop the flow; other failures are
      // posted on the bus, as an event handler cannot return them.
      if (ret != GST_FLOW_OK && ret != GST_FLOW_FLUSHING && ret != GST_FLOW_EOS) {
        GST_ELEMENT_FLOW_ERROR(self, ret);
      }
      return gst_pad_push_event(self->srcpad, event);
    }
    default: return gst_pad_event_default(pad, parent, event);
  }
}

// One frame of input waits in the element before it is coded.
gboolean enc_src_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  QkdEnc *self = self_of(parent);
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return gst_pad_query_default(pad, parent, query);
  // Upstream's answer is the starting point; if upstream cannot answer, neither can this element.
  if (!gst_pad_peer_query(self->sinkpad, query)) return FALSE;
  gboolean live;
  GstClockTime min;
  GstClockTime max;
  gst_query_parse_latency(query, &live, &min, &max);
  min += kFrameDuration;
  // An invalid maximum means unlimited, and adding to it would wrap round into a small number.
  if (GST_CLOCK_TIME_IS_VALID(max)) max += kFrameDuration;
  gst_query_set_latency(query, live, min, max);
  return TRUE;
}

GstStateChangeReturn enc_change_state(GstElement *element, GstStateChange transition) {
  QkdEnc *self = self_of(element);
  // Done before the parent class activates the pads, so the first buffer already finds an encoder
  // and clean state.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    self->capsSent = FALSE;
    self->anyInput = FALSE;
    reset_stream(self);
    if (!open_engine(self)) return GST_STATE_CHANGE_FAILURE;
  }
  const GstStateChangeReturn ret = GST_ELEMENT_CLASS(qkd_enc_parent_class)->change_state(element, transition);
  // Done after the parent class has deactivated the pads: no streaming thread can still be using
  // the encoder when it is destroyed.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    if (self->engine != nullptr) engine_destroy_encoder(&self->engine);
    reset_stream(self);
  }
  return ret;
}

void enc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  QkdEnc *self = self_of(object);
  // Properties may be set from any thread; create_encoder and finish read them under this same
  // lock.
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_FLUSH: self->flush = g_value_get_boolean(value); break;
    // Taken when the element goes to PAUSED: a running stream keeps its encoder.
    case PROP_MODE: self->mode = g_value_get_enum(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  QkdEnc *self = self_of(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_FLUSH: g_value_set_boolean(value, self->flush); break;
    case PROP_MODE: g_value_set_enum(value, self->mode); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void enc_finalize(GObject *object) {
  QkdEnc *self = self_of(object);
  // Covers an element that kept its encoder because the change to PAUSED failed after open_engine
  // had succeeded.
  if (self->engine != nullptr) engine_destroy_encoder(&self->engine);
  g_object_unref(self->adapter);
  // Must come last, since the parent's finalize ends the life of the instance. The pads belong to
  // the element and are released by the parent classes.
  G_OBJECT_CLASS(qkd_enc_parent_class)->finalize(object);
}

}  // namespace

static void qkd_enc_class_init(QkdEncClass *klass) {
  GST_DEBUG_CATEGORY_INIT(qkd_enc_debug, "qkdenc", 0, "QKD speech encoder");
  GObjectClass *object = G_OBJECT_CLASS(klass);
  // The accessors have to be in place before the properties are installed, because GObject checks
  // for them then.
  object->set_property = enc_set_property;
  object->get_property = enc_get_property;
  object->finalize = enc_finalize;
  g_object_class_install_property(
      object, PROP_FLUSH,
      g_param_spec_boolean("flush", "Flush at the end",
                           "Append two frames of silence at the end of the stream, which bring its last "
                           "samples out of the codec's delay when decoded (off: exactly one frame per "
                           "180 input samples, the last block completed with zeros)",
                           TRUE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_MODE,
      g_param_spec_enum("mode", "Encoder mode",
                        "How frames are chosen; every mode writes frames any decoder plays (taken at start)",
                        qkd_enc_mode_get_type(), ENCODER_MODE_REFERENCE,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  element->change_state = enc_change_state;
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "QKD speech encoder", "Codec/Encoder/Audio",
                                        "Encodes 8000 Hz mono speech to 2978 bit/s QKD frames (9 bytes per 22.5 ms)",
                                        "qkd developers");
}

static void qkd_enc_init(QkdEnc *self) {
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, enc_chain);
  gst_pad_set_event_function(self->sinkpad, enc_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_query_function(self->srcpad, enc_src_query);
  // The output has a single format, so once caps are set, caps queries on this pad are answered
  // with them.
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  // GObject does not apply the defaults of ordinary properties by itself; these two must match the
  // ones declared in class_init.
  self->flush = TRUE;
  self->mode = ENCODER_MODE_REFERENCE;
  self->engine = nullptr;
  // Has to precede reset_stream, which clears the adapter.
  self->adapter = gst_adapter_new();
  reset_stream(self);
}
