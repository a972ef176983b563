// The typefinder for headerless .qkd streams. Nothing marks the format but the
// five zero bits at the end of every 9-byte frame; how much that proves is
// explained with the probabilities in docs/gstreamer.md. A stream that starts
// like an audio container is refused where it is parsed or decoded.
#include <algorithm>

#include "core/container.h"
#include "gst/qkd_gst.h"

namespace qkdgst {

namespace {

// Frames with zero padding that make a stream likely or possible a .qkd one.
constexpr std::size_t kLikelyFrames = 100;
constexpr std::size_t kPossibleFrames = 20;
constexpr std::size_t kFewFrames = 4;
constexpr int kFewProbability = 10;

int one_step_down(int probability) {
  switch (probability) {
    case GST_TYPE_FIND_LIKELY: return GST_TYPE_FIND_POSSIBLE;
    case GST_TYPE_FIND_POSSIBLE: return kFewProbability;
    default: return 0;
  }
}

}  // namespace

int typefind_probability(const uint8_t *data, std::size_t size, uint64_t totalSize) {
  const std::size_t frames = std::min<std::size_t>(size / kFrameBytes, kTypefindFrames);
  if (data == nullptr || frames == 0) return 0;
  // A few frames say little, unless they are the whole stream.
  const bool whole = totalSize != 0 && totalSize == frames * kFrameBytes;
  if (frames < kFewFrames && !whole) return 0;
  bool anySet = false;
  for (std::size_t f = 0; f < frames; ++f) {
    const uint8_t *frame = data + f * kFrameBytes;
    if ((frame[kFrameBytes - 1] & kPaddingMask) != 0) return 0;
    anySet = anySet || std::any_of(frame, frame + kFrameBytes, [](uint8_t b) { return b != 0; });
  }
  // Zero bytes pass the padding test whatever they are: zero-filled data, digital silence.
  if (!anySet) return 0;
  int probability = frames >= kLikelyFrames     ? GST_TYPE_FIND_LIKELY
                    : frames >= kPossibleFrames ? GST_TYPE_FIND_POSSIBLE
                    : frames >= kFewFrames      ? kFewProbability
                                                : GST_TYPE_FIND_MINIMUM;
  // A whole stream seen but shorter than the frames looked for is not a reason to doubt it;
  // a stream that is not a whole number of frames is (a cut recording still decodes).
  if (totalSize != 0 && totalSize % kFrameBytes != 0) probability = one_step_down(probability);
  return probability;
}

bool refuse_container(GstElement *element, GstBuffer *first) {
  guint8 head[qkd::kContainerHeadBytes];
  const gsize size = gst_buffer_extract(first, 0, head, sizeof head);
  const char *what = qkd::container_of(head, size);
  if (what == nullptr) return false;
  GST_ELEMENT_ERROR(element, STREAM, WRONG_TYPE, ("Not a .qkd stream"),
                    ("the stream starts like %s, not .qkd frames", what));
  return true;
}

}  // namespace qkdgst

namespace {

void qkd_typefind(GstTypeFind *find, gpointer) {
  const uint64_t length = gst_type_find_get_length(find);
  std::size_t want = static_cast<std::size_t>(qkdgst::kTypefindFrames) * qkdgst::kFrameBytes;
  if (length != 0 && length < want) want = static_cast<std::size_t>(length) / qkdgst::kFrameBytes * qkdgst::kFrameBytes;
  // Without a length (a pushed stream) take as many whole frames as are there.
  const uint8_t *data = nullptr;
  while (want >= qkdgst::kFrameBytes && (data = gst_type_find_peek(find, 0, static_cast<guint>(want))) == nullptr) {
    want -= qkdgst::kFrameBytes;
  }
  if (data == nullptr) return;
  const int probability = qkdgst::typefind_probability(data, want, length);
  if (probability > 0) {
    GstCaps *caps = gst_caps_new_empty_simple(QKD_GST_CAPS);
    gst_type_find_suggest(find, static_cast<guint>(probability), caps);
    gst_caps_unref(caps);
  }
}

}  // namespace

gboolean qkd_typefind_register(GstPlugin *plugin) {
  GstCaps *caps = gst_caps_new_empty_simple(QKD_GST_CAPS);
  const gboolean ok =
      gst_type_find_register(plugin, "qkd_typefind", GST_RANK_MARGINAL, qkd_typefind, "qkd", caps, nullptr, nullptr);
  gst_caps_unref(caps);
  return ok;
}
