// Drives the plug-in's registered stream functions exactly as a host does:
// one stream per buffer, a read callback for its input, preferences and
// attributes by the tokens the provider registered under their names. The
// encoder modes the plug-in does not offer go to the engine directly.
#include "tools/qkd/codec_host.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qkdtool {

namespace {

constexpr int32_t kEncodeChunk = kFrameBytes * 100;      // whole frames per process call
constexpr int32_t kDecodeChunk = kFrameSamples * 2 * 50;  // whole output blocks per process call

// The provider whose file-type list (input or output) takes .QKD files.
const kesta::Provider *find_by_type(const std::vector<kesta::Provider> &all, const char *attribute) {
  for (const kesta::Provider &p : all) {
    const std::optional<ZulWord> list = kesta::query_attribute(p, attribute);
    if (!list || *list == 0) continue;
    const std::vector<std::string> texts = kesta::split_text_list(reinterpret_cast<const char *>(*list));
    for (std::size_t i = 1; i < texts.size(); i += 2) {
      if (kesta::wildcard_match(texts[i], "speech.qkd")) return &p;
    }
  }
  return nullptr;
}

std::optional<int32_t> token(const kesta::Provider &p, const char *name, int32_t kind) {
  const kesta::Entry *e = kesta::find_entry(p, "ORV stream", name, kind);
  if (e == nullptr) return std::nullopt;
  return static_cast<int32_t>(e->value);
}

float float_bits(int32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Closes the stream however the run ends.
struct StreamGuard {
  const kesta::StreamFunctions &fns;
  OrvStream *stream;
  ~StreamGuard() {
    if (stream != nullptr) fns.close(stream);
  }
};

// The decoder's input: the frames, with the lost ones held back. Asked for the first
// frame of a gap, it delivers nothing once, which ends the process call before that
// frame is decoded; the host then asks for comfort noise in its place and skips it.
struct GapReader {
  const uint8_t *data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
  const std::vector<Gap> *gaps = nullptr;
  std::size_t nextGap = 0;
  bool atGap = false;
};

int32_t KESTA_CALL gap_read(ZulWord user, void *dest, int32_t bytes, int32_t) {
  auto *r = reinterpret_cast<GapReader *>(user);
  if (dest == nullptr || bytes <= 0) return 0;
  if (r->nextGap < r->gaps->size() &&
      r->position == static_cast<std::size_t>((*r->gaps)[r->nextGap].first) * kFrameBytes) {
    r->atGap = true;
    return 0;
  }
  if (r->position >= r->size) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(bytes), r->size - r->position);
  std::memcpy(dest, r->data + r->position, n);
  r->position += n;
  return static_cast<int32_t>(n);
}

}  // namespace

std::string plugin_path() {
  const char *env = std::getenv("QKD_PLUGIN");
  if (env != nullptr && *env != '\0') return env;
  return kesta::default_plugin_path();
}

std::string normalize_gaps(std::vector<Gap> *gaps, long frameCount) {
  std::sort(gaps->begin(), gaps->end(), [](const Gap &a, const Gap &b) { return a.first < b.first; });
  std::vector<Gap> merged;
  for (const Gap &g : *gaps) {
    if (g.first + g.count > frameCount) {
      return "gap " + std::to_string(g.first) + ":" + std::to_string(g.count) + " reaches past the last frame (" +
             std::to_string(frameCount) + " frames, numbered from 0)";
    }
    if (!merged.empty() && g.first <= merged.back().first + merged.back().count) {
      merged.back().count = std::max(merged.back().count, g.first + g.count - merged.back().first);
    } else {
      merged.push_back(g);
    }
  }
  *gaps = merged;
  return "";
}

Codec::~Codec() {
  for (Side *s : {&encoder_, &decoder_}) {
    if (s->started && s->codec.shutdown != nullptr) s->codec.shutdown();
  }
}

bool Codec::load(const std::string &path, std::string *error) {
  const std::string where = path.empty() ? plugin_path() : path;
  std::string why;
  plugin_.reset(kesta::load_plugin(where, &why));
  if (!plugin_) {
    *error = "cannot load the codec plug-in " + where + ": " + why;
    return false;
  }
  providers_ = kesta::providers(plugin_.get());
  encoder_.provider = find_by_type(providers_, "Output file types");
  decoder_.provider = find_by_type(providers_, "Input file types");
  for (Side *s : {&encoder_, &decoder_}) {
    const char *what = s == &encoder_ ? "encoder" : "decoder";
    if (s->provider == nullptr) {
      *error = where + " offers no " + what + " for .qkd files";
      return false;
    }
    const std::optional<kesta::StreamFunctions> fns = kesta::stream_functions(*s->provider);
    if (!fns) {
      *error = std::string("the ") + what + " provider of " + where + " has no stream functions";
      return false;
    }
    s->stream = *fns;
    s->codec = kesta::codec_functions(*s->provider);
    s->started = s->codec.startup != nullptr && s->codec.startup() == 0;
  }
  return true;
}

std::string Codec::open_error(const Side &side, const char *what) const {
  const char *why = side.codec.error != nullptr ? side.codec.error() : nullptr;
  return std::string("cannot open the ") + what + " stream: " + (why != nullptr ? why : "unknown error");
}

std::string Codec::encode(const std::vector<int16_t> &pcm, std::vector<uint8_t> *out,
                          const ProgressFn &progress) const {
  if (pcm.size() > 0x3FFFFFFFu) return "the input is too long (more than 2 GiB of 16-bit samples)";
  // The stream takes little-endian bytes.
  std::vector<uint8_t> bytes(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto v = static_cast<uint16_t>(pcm[i]);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  kesta::MemoryReader reader{bytes.data(), bytes.size(), 0};
  const kesta::StreamFunctions &fns = encoder_.stream;
  StreamGuard guard{fns, fns.open(reinterpret_cast<ZulWord>(&reader), kesta::memory_read_callback,
                                  static_cast<int32_t>(bytes.size()))};
  if (guard.stream == nullptr) return open_error(encoder_, "encoder");
  const std::optional<int32_t> percent = token(*encoder_.provider, "Percent done", ZUL_ATTRIBUTE);

  out->clear();
  out->reserve((pcm.size() / kFrameSamples + 2) * kFrameBytes);
  std::vector<uint8_t> chunk(kEncodeChunk);
  for (;;) {
    const int32_t n = fns.process(guard.stream, chunk.data(), kEncodeChunk);
    if (n > 0) out->insert(out->end(), chunk.begin(), chunk.begin() + n);
    if (progress && percent) progress(float_bits(fns.attribute(guard.stream, *percent)));
    if (n <= 0) break;
  }
  return "";
}

std::string encode_with_engine(const std::vector<int16_t> &pcm, qkd::EncoderMode mode, int effort,
                               std::vector<uint8_t> *out, const ProgressFn &progress) {
  using namespace qkd;
  EngineHandle *engine = nullptr;
  const EngineStatus st = effort == 0 ? engine_create_encoder_mode(&engine, mode)
                                      : engine_create_encoder_effort(&engine, mode, effort);
  if (st != ENGINE_OK)
    return std::string("cannot create the encoder: ") + engine_status_text(st);
  const std::size_t frames = (pcm.size() + kFrameSamples - 1) / kFrameSamples;
  out->assign(frames * kFrameBytes, 0);
  std::array<int16_t, kFrameSamples> block{};
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t first = f * kFrameSamples;
    const std::size_t n = std::min<std::size_t>(kFrameSamples, pcm.size() - first);
    block.fill(0);
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(first), n, block.begin());
    BitstreamDescriptor d{};
    d.pcm = block.data();
    d.buffer = out->data() + f * kFrameBytes;
    d.bufferSize = kFrameBytes;
    engine_encode_frame(engine, &d);
    if (progress && (f % 64 == 63 || f + 1 == frames))
      progress(100.0f * static_cast<float>(f + 1) / static_cast<float>(frames));
  }
  engine_destroy_encoder(&engine);
  return "";
}

std::string Codec::decode(const std::vector<uint8_t> &frames, const DecodeOptions &options,
                          std::vector<int16_t> *out, const ProgressFn &progress) const {
  if (frames.size() > 0x7FFFFFFFu) return "the input is too large (2 GiB at most)";
  const kesta::Provider &p = *decoder_.provider;
  GapReader reader;
  reader.data = frames.data();
  reader.size = frames.size();
  reader.gaps = &options.gaps;
  const kesta::StreamFunctions &fns = decoder_.stream;
  StreamGuard guard{fns, fns.open(reinterpret_cast<ZulWord>(&reader), gap_read, static_cast<int32_t>(frames.size()))};
  if (guard.stream == nullptr) return open_error(decoder_, "decoder");

  if (options.warp != 1.0f) {
    const std::optional<int32_t> warp = token(p, "Warp factor", ZUL_PREFERENCE);
    if (!warp) return "the decoder stream has no \"Warp factor\" preference";
    int32_t bits;
    std::memcpy(&bits, &options.warp, sizeof bits);
    fns.set_preference(guard.stream, *warp, &bits);
  }
  const std::optional<int32_t> comfort = token(p, "Comfort noise frames", ZUL_PREFERENCE);
  if (!options.gaps.empty() && !comfort) return "the decoder stream has no \"Comfort noise frames\" preference";
  const std::optional<int32_t> percent = token(p, "Percent done", ZUL_ATTRIBUTE);

  out->clear();
  std::vector<uint8_t> chunk(kDecodeChunk);
  for (;;) {
    const int32_t n = fns.process(guard.stream, chunk.data(), kDecodeChunk);
    for (int32_t i = 0; i + 1 < n; i += 2) {
      out->push_back(static_cast<int16_t>(static_cast<uint16_t>(chunk[i] | (chunk[i + 1] << 8))));
    }
    if (progress && percent) progress(float_bits(fns.attribute(guard.stream, *percent)));
    if (n == kDecodeChunk) continue;
    if (!reader.atGap) break;  // the input has ended
    // The frames of the gap are lost: comfort noise in their place, input past them.
    const Gap &g = options.gaps[reader.nextGap++];
    reader.atGap = false;
    const auto count = static_cast<int32_t>(g.count);
    fns.set_preference(guard.stream, *comfort, &count);
    reader.position += static_cast<std::size_t>(g.count) * kFrameBytes;
    if (fns.seek != nullptr) fns.seek(guard.stream, static_cast<int32_t>(reader.position));
  }
  return "";
}

}  // namespace qkdtool
