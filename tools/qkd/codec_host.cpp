// Drives the plug-in's registered stream functions exactly as a host does:
// one stream per buffer, a read callback for its input, preferences and
// attributes by the tokens the provider registered under their names. The
// encoder modes the plug-in does not offer go to the engine directly.
#include "tools/qkd/codec_host.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

namespace qkdtool {

namespace {

constexpr int32_t kEncodeChunk = kFrameBytes * 100;       // whole frames per process call
// With 180 samples a frame this is 18000 bytes. Codec::decode takes a return below this size as
// the sign that the input ended or a gap was reached.
constexpr int32_t kDecodeChunk = kFrameSamples * 2 * 50;  // whole output blocks per process call

// The provider whose file-type list (input or output) takes .QKD files.
const kesta::Provider *find_by_type(const std::vector<kesta::Provider> &all, const char *attribute) {
  // Only the texts at odd positions of a list are matched as patterns, hence the start at 1 and
  // the step of 2. The first match wins, and the result points into `all`, which must stay alive
  // and unchanged while it is used.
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

// Nothing when the provider registered no such name of that kind. Callers decide what that means:
// progress falls back to its own count, while a warp or a gap that was asked for becomes an error.
std::optional<int32_t> token(const kesta::Provider &p, const char *name, int32_t kind) {
  const kesta::Entry *e = kesta::find_entry(p, "ORV stream", name, kind);
  if (e == nullptr) return std::nullopt;
  return static_cast<int32_t>(e->value);
}

// Attributes come back as 32-bit integers, so a float travels as its bit pattern and must be
// copied, not converted: 0x42480000 is 50.0.
float float_bits(int32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Closes the stream however the run ends.
struct StreamGuard {
  // Held by reference, so the table must outlive the guard. The guard is declared after the reader
  // state its callback uses, which makes the stream close while that state still exists.
  const kesta::StreamFunctions &fns;
  OrvStream *stream;
  ~StreamGuard() {
    if (stream != nullptr) fns.close(stream);
  }
};

// The encoder's input: samples from the reader, as the stream's little-endian bytes.
struct SampleFeed {
  const SampleReader *read = nullptr;
  // Samples taken so far, for progress when the stream's own figure is not used.
  int64_t samples = 0;
  int16_t block[kFrameSamples * 4];
};

// Fills dest with whole samples only: a request for 5 bytes gets 4. Larger requests than the block
// holds take several rounds. Each sample is written low byte first whatever the machine's byte
// order, so 0x1234 becomes 34 12. Returns the bytes written, 0 once the reader has nothing more.
int32_t KESTA_CALL sample_read(ZulWord user, void *dest, int32_t bytes, int32_t) {
  auto *f = reinterpret_cast<SampleFeed *>(user);
  if (dest == nullptr || bytes <= 0) return 0;
  auto *out = static_cast<uint8_t *>(dest);
  int32_t done = 0;
  while (done + 1 < bytes) {
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(bytes - done) / 2, std::size(f->block));
    const std::size_t got = (*f->read)(f->block, want);
    for (std::size_t i = 0; i < got; ++i) {
      const auto v = static_cast<uint16_t>(f->block[i]);
      out[done++] = static_cast<uint8_t>(v & 0xFF);
      out[done++] = static_cast<uint8_t>(v >> 8);
    }
    f->samples += static_cast<int64_t>(got);
    // The reader gives fewer samples than asked for only at its end, so there is no point in
    // asking again.
    if (got < want) break;
  }
  return done;
}

// The decoder's input: the frames, with the lost ones held back. Asked for the first
// frame of a gap, it delivers nothing once, which ends the process call before that
// frame is decoded; the host then asks for comfort noise in its place and skips it.
struct GapReader {
  const ByteReader *read = nullptr;
  int64_t position = 0;  // bytes taken from the input
  bool ended = false;
  const std::vector<Gap> *gaps = nullptr;
  // Index of the first gap not yet skipped. gap_read only looks at it; decode moves it on when it
  // handles the gap.
  std::size_t nextGap = 0;
  // Tells decode that the empty read was a gap and not the end of the input, which look the same
  // to the stream.
  bool atGap = false;
};

// Position is compared for equality, so reads have to stop exactly on a gap's first byte, as reads
// of one frame do: with 9-byte frames a gap at frame 3 starts at byte 27, reached after three of
// them. A read that crossed that byte would deliver the lost frames.
int32_t KESTA_CALL gap_read(ZulWord user, void *dest, int32_t bytes, int32_t) {
  auto *r = reinterpret_cast<GapReader *>(user);
  if (dest == nullptr || bytes <= 0 || r->ended) return 0;
  if (r->nextGap < r->gaps->size() && r->position == (*r->gaps)[r->nextGap].first * int64_t{kFrameBytes}) {
    r->atGap = true;
    return 0;
  }
  const std::size_t n = (*r->read)(static_cast<uint8_t *>(dest), static_cast<std::size_t>(bytes));
  r->position += static_cast<int64_t>(n);
  // From here on the reader is not called again; later requests get 0 at once.
  if (n < static_cast<std::size_t>(bytes)) r->ended = true;
  return static_cast<int32_t>(n);
}

// Progress of a run: the stream's own "Percent done" while its 32-bit input size
// holds the input, else the share of the input taken.
float percent_of(int64_t done, int64_t expected) {
  // An unknown total is passed as -1 and shows as 0 percent, which also keeps the division away
  // from zero.
  if (expected <= 0) return 0.0f;
  return static_cast<float>(100.0 * static_cast<double>(done) / static_cast<double>(expected));
}

// The error of a gap that reaches past the last of frameCount frames.
std::string gap_past_end(const Gap &g, int64_t frameCount) {
  return "gap " + std::to_string(g.first) + ":" + std::to_string(g.count) + " reaches past the last frame (" +
         std::to_string(frameCount) + " frames, numbered from 0)";
}

#if defined(_WIN32)
// The colon counts too, so a name with a drive letter is left as it is.
constexpr const char *kPathSeparators = "/\\:";
#else
constexpr const char *kPathSeparators = "/";
#endif

// 0 stands for an unknown size and for one above 2147483647 bytes. Callers then work out progress
// from their own 64-bit count.
int32_t stream_input_size(int64_t bytes) { return bytes > 0 && bytes <= 0x7FFFFFFF ? static_cast<int32_t>(bytes) : 0; }

}  // namespace

// "x.so" becomes "./x.so", while "lib/x.so" and the empty path come back unchanged.
std::string plugin_file(const std::string &path) {
  // Handed to the loader as it is, a bare name would be looked for along the
  // library search path: another plug-in of that name could load in its place.
  if (path.empty() || path.find_first_of(kPathSeparators) != std::string::npos) return path;
#if defined(_WIN32)
  return ".\\" + path;
#else
  return "./" + path;
#endif
}

std::string plugin_path() {
  const char *env = std::getenv("QKD_PLUGIN");
  // A variable set to the empty string counts as not set.
  if (env != nullptr && *env != '\0') return plugin_file(env);
  return kesta::default_plugin_path();
}

std::string normalize_gaps(std::vector<Gap> *gaps, int64_t frameCount) {
  // The earliest of the gaps as given, before merging makes new ones of them.
  const Gap *past = nullptr;
  for (const Gap &g : *gaps) {
    // The end of a gap is exclusive: with 10 frames, 8:2 ends at 10 and fits, 8:3 ends at 11 and
    // does not. A negative frameCount turns the check off, leaving it to the decoding itself.
    if (frameCount >= 0 && g.first + g.count > frameCount && (past == nullptr || g.first < past->first)) past = &g;
  }
  // `past` points into the vector, so the text has to be made before merge_gaps changes it.
  if (past != nullptr) {
    return gap_past_end(*past, frameCount);
  }
  merge_gaps(gaps);
  return "";
}

// The product is taken in 64 bits and held at the largest 32-bit value, since the preference is a
// 32-bit integer. At two blocks a frame, 3 lost frames need 6 blocks.
int32_t comfort_noise_blocks(int64_t frames, float warp) {
  const int64_t blocks = frames * qkd::frame_subframes(warp);
  return blocks > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(blocks);
}

// Counts two frames more than the input holds, to stay an upper bound: at one block a frame, 10
// frames give 12 * 180 = 2160 samples.
int64_t max_decoded_samples(int64_t frames, float warp) {
  return (frames + 2) * qkd::frame_subframes(warp) * kFrameSamples;
}

// Runs before the members are destroyed, so the plug-in is still loaded when its shutdown
// functions are called. Only a side whose startup returned 0 is shut down.
Codec::~Codec() {
  for (Side *s : {&encoder_, &decoder_}) {
    if (s->started && s->codec.shutdown != nullptr) s->codec.shutdown();
  }
}

bool Codec::load(const std::string &path, std::string *error) {
  const std::string where = path.empty() ? plugin_path() : plugin_file(path);
  std::string why;
  plugin_.reset(kesta::load_plugin(where, &why));
  if (!plugin_) {
    *error = "cannot load the codec plug-in " + where + ": " + why;
    return false;
  }
  // Both sides keep pointers into providers_, so it is filled before the search and must not be
  // changed afterwards.
  providers_ = kesta::providers(plugin_.get());
  // The encoder is the provider that writes .qkd files and the decoder the one that reads them,
  // hence output types for one and input types for the other.
  encoder_.provider = find_by_type(providers_, "Output file types");
  decoder_.provider = find_by_type(providers_, "Input file types");
  for (Side *s : {&encoder_, &decoder_}) {
    const char *what = s == &encoder_ ? "encoder" : "decoder";
    // When the decoder fails here the encoder may already be started; the destructor still shuts
    // it down.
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
  // Both the error function and the text it returns may be absent.
  const char *why = side.codec.error != nullptr ? side.codec.error() : nullptr;
  return std::string("cannot open the ") + what + " stream: " + (why != nullptr ? why : "unknown error");
}

// Each process call pulls samples through sample_read and fills a chunk with frames, which go
// straight to `out`. The loop ends when a call yields nothing, after one last progress update. An
// early return on a writer's error is fine because the guard closes the stream.
std::string Codec::encode(const SampleReader &in, int64_t expectedSamples, const ByteWriter &out,
                          const ProgressFn &progress) const {
  SampleFeed feed;
  feed.read = &in;
  const kesta::StreamFunctions &fns = encoder_.stream;
  const int32_t inputSize = stream_input_size(expectedSamples * 2);
  StreamGuard guard{fns, fns.open(reinterpret_cast<ZulWord>(&feed), sample_read, inputSize)};
  if (guard.stream == nullptr) return open_error(encoder_, "encoder");
  const std::optional<int32_t> percent = token(*encoder_.provider, "Percent done", ZUL_ATTRIBUTE);

  uint8_t chunk[kEncodeChunk];
  for (;;) {
    const int32_t n = fns.process(guard.stream, chunk, kEncodeChunk);
    if (n > 0) {
      if (std::string e = out(chunk, static_cast<std::size_t>(n)); !e.empty()) return e;
    }
    if (progress) {
      progress(percent && inputSize > 0 ? float_bits(fns.attribute(guard.stream, *percent))
                                        : percent_of(feed.samples, expectedSamples));
    }
    if (n <= 0) break;
  }
  return "";
}

// Feeds the engine block by block without a stream. Once the engine exists, errors leave the loop
// by break and not by return, so that the engine is destroyed at the end.
std::string encode_with_engine(const SampleReader &in, int64_t expectedSamples, qkd::EncoderMode mode, int effort,
                               const ByteWriter &out, const ProgressFn &progress) {
  using namespace qkd;
  EngineHandle *engine = nullptr;
  const EngineStatus st =
      effort == 0 ? engine_create_encoder_mode(&engine, mode) : engine_create_encoder_effort(&engine, mode, effort);
  if (st != ENGINE_OK) return std::string("cannot create the encoder: ") + engine_status_text(st);
  std::array<int16_t, kFrameSamples> block{};
  std::array<uint8_t, kFrameBytes> frame{};
  int64_t samples = 0;
  std::string error;
  for (;;) {
    // Clears what the previous block left, so a short last block is padded with silence: 200
    // samples give two frames, the second with 20 samples and 160 zeros.
    block.fill(0);
    const std::size_t n = in(block.data(), block.size());
    // An input that ends exactly on a block boundary gets no extra frame.
    if (n == 0) break;
    samples += static_cast<int64_t>(n);
    frame.fill(0);
    BitstreamDescriptor d{};
    d.pcm = block.data();
    d.buffer = frame.data();
    d.bufferSize = kFrameBytes;
    if (const EngineStatus e = engine_encode_frame(engine, &d); e != ENGINE_OK) {
      error = std::string("the encoder refused a frame: ") + engine_status_text(e);
      break;
    }
    if (error = out(frame.data(), frame.size()); !error.empty()) break;
    if (progress) progress(percent_of(samples, expectedSamples));
    // Fewer samples than asked for only at the end.
    if (n < block.size()) break;
  }
  engine_destroy_encoder(&engine);
  return error;
}

std::string decode_with_engine(const ByteReader &in, int64_t expectedBytes, const DecodeOptions &options,
                               qkd::DecoderMode mode, const SampleWriter &out, DecodeReport *report,
                               const ProgressFn &progress) {
  using namespace qkd;
  EngineHandle *engine = nullptr;
  if (const EngineStatus st = mode == DECODER_MODE_ENHANCED
                                  ? engine_create_decoder_stages(&engine, options.enhanceStages)
                                  : engine_create_decoder_mode(&engine, mode);
      st != ENGINE_OK)
    return std::string("cannot create the decoder: ") + engine_status_text(st);
  std::array<uint8_t, kFrameBytes> frame{};
  // Sized for the longest output a single frame can have, at the largest warp, so the engine can
  // write any frame's samples here.
  std::array<int16_t, kFrameSamples * frame_subframes(kMaxWarp)> pcm{};
  int64_t position = 0;  // bytes taken from the input
  std::size_t nextGap = 0;
  std::string error;
  engine_set_warp(engine, options.warp);
  // Lost frames are still read, which keeps f and position in step with the input, but the engine
  // gets a null frame for them. With the gap 3:2, frames 3 and 4 are replaced, and at frame 5
  // nextGap moves on. This walk relies on sorted, disjoint gaps.
  for (int64_t f = 0;; ++f) {
    const std::size_t n = in(frame.data(), frame.size());
    position += static_cast<int64_t>(n);
    // A trailing piece shorter than a frame is not decoded.
    if (n < frame.size()) break;
    while (nextGap < options.gaps.size() && f >= options.gaps[nextGap].first + options.gaps[nextGap].count) ++nextGap;
    // The frames of a gap are lost: comfort noise in their place.
    const bool lost = nextGap < options.gaps.size() && f >= options.gaps[nextGap].first;
    int samples = 0;
    if (const EngineStatus st = engine_run_frame(engine, lost ? nullptr : frame.data(), pcm.data(), &samples);
        st != ENGINE_OK) {
      error = std::string("the decoder refused a frame: ") + engine_status_text(st);
      break;
    }
    if (samples > 0) {
      if (error = out(pcm.data(), static_cast<std::size_t>(samples)); !error.empty()) break;
    }
    if (progress) progress(percent_of(position, expectedBytes));
  }
  // nextGap moves on only when a later frame is read, so a gap that ends with the input is still
  // current here and its end has to be compared. With 10 frames, 8:2 passes and 8:3 is an error.
  // An earlier error is kept.
  if (error.empty() && nextGap < options.gaps.size() &&
      options.gaps[nextGap].first + options.gaps[nextGap].count > position / kFrameBytes) {
    const Gap &g = options.gaps[nextGap];
    error = gap_past_end(g, position / kFrameBytes);
  }
  if (report != nullptr) report->bytes = position;
  engine_destroy_decoder(&engine);
  return error;
}

// Runs the stream until its callback delivers nothing, then either finishes or handles a gap: ask
// for comfort noise, read past the lost frames, tell the stream its new position and go on. The
// gaps must be sorted and disjoint.
std::string Codec::decode(const ByteReader &in, int64_t expectedBytes, const DecodeOptions &options,
                          const SampleWriter &out, DecodeReport *report, const ProgressFn &progress) const {
  const kesta::Provider &p = *decoder_.provider;
  GapReader reader;
  reader.read = &in;
  reader.gaps = &options.gaps;
  const kesta::StreamFunctions &fns = decoder_.stream;
  const int32_t inputSize = stream_input_size(expectedBytes);
  StreamGuard guard{fns, fns.open(reinterpret_cast<ZulWord>(&reader), gap_read, inputSize)};
  if (guard.stream == nullptr) return open_error(decoder_, "decoder");

  // At warp 1 the preference is left alone, so a decoder without it still works. The float is
  // passed as its bits, the reverse of float_bits.
  if (options.warp != 1.0f) {
    const std::optional<int32_t> warp = token(p, "Warp factor", ZUL_PREFERENCE);
    if (!warp) return "the decoder stream has no \"Warp factor\" preference";
    int32_t bits;
    std::memcpy(&bits, &options.warp, sizeof bits);
    fns.set_preference(guard.stream, *warp, &bits);
  }
  const std::optional<int32_t> comfort = token(p, "Comfort noise frames", ZUL_PREFERENCE);
  // Checked before the first process call, so nothing is written when a gap could not be filled.
  if (!options.gaps.empty() && !comfort) return "the decoder stream has no \"Comfort noise frames\" preference";
  const std::optional<int32_t> percent = token(p, "Percent done", ZUL_ATTRIBUTE);

  uint8_t chunk[kDecodeChunk];
  int16_t pcm[kDecodeChunk / 2];
  std::string error;
  for (;;) {
    const int32_t n = fns.process(guard.stream, chunk, kDecodeChunk);
    const auto samples = static_cast<std::size_t>(std::max(n, 0) / 2);
    for (std::size_t i = 0; i < samples; ++i) {
      pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8)));
    }
    if (samples > 0) {
      if (std::string e = out(pcm, samples); !e.empty()) return e;
    }
    if (progress) {
      progress(percent && inputSize > 0 ? float_bits(fns.attribute(guard.stream, *percent))
                                        : percent_of(reader.position, expectedBytes));
    }
    // A full chunk may have more behind it. If the output ends exactly on a chunk, the next call
    // comes back short and settles it.
    if (n == kDecodeChunk) continue;
    if (!reader.atGap) break;  // the input has ended
    // The frames of the gap are lost: comfort noise in their place, input past them.
    const Gap &g = options.gaps[reader.nextGap++];
    // With the flag cleared and nextGap already past this gap, gap_read delivers again. The
    // preference is set before the next process call, which can then make the noise.
    reader.atGap = false;
    const int32_t blocks = comfort_noise_blocks(g.count, options.warp);
    fns.set_preference(guard.stream, *comfort, &blocks);
    uint8_t skip[kFrameBytes * 64];
    // Reads and drops the lost bytes, since the input may not be seekable. With 9-byte frames, a
    // gap of 100 frames is 900 bytes: 576, then 324.
    for (int64_t left = g.count * int64_t{kFrameBytes}; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<int64_t>(left, sizeof skip));
      const std::size_t got = in(skip, want);
      reader.position += static_cast<int64_t>(got);
      left -= static_cast<int64_t>(got);
      if (got < want) {
        reader.ended = true;
        break;
      }
    }
    if (reader.ended) {
      if (report != nullptr) {
        report->bytes = reader.position;
        report->inputFault = true;
      }
      return gap_past_end(g, reader.position / kFrameBytes);
    }
    // The stream's position is a 32-bit counter that wraps.
    if (fns.seek != nullptr) {
      // Only the low 32 bits are passed on: position 4294967305 becomes 9.
      fns.seek(guard.stream, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(reader.position))));
    }
  }
  if (report != nullptr) report->bytes = reader.position;
  // Reached when the input ended before the next gap began. A gap starting exactly at the end is
  // caught in the loop, where skipping it finds no bytes.
  if (reader.nextGap < options.gaps.size()) {
    if (report != nullptr) report->inputFault = true;
    const Gap &g = options.gaps[reader.nextGap];
    return gap_past_end(g, reader.position / kFrameBytes);
  }
  return error;
}

// Wraps the two vectors as reader and writer. The reader gives what is left, so the first short
// count marks the end, and the writer never asks to stop. Previous contents of *out are dropped
// first.
std::string Codec::encode(const std::vector<int16_t> &pcm, std::vector<uint8_t> *out) const {
  out->clear();
  std::size_t at = 0;
  const SampleReader in = [&](int16_t *dest, std::size_t n) {
    const std::size_t take = std::min(n, pcm.size() - at);
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), take, dest);
    at += take;
    return take;
  };
  const ByteWriter write = [&](const uint8_t *data, std::size_t n) {
    out->insert(out->end(), data, data + n);
    return std::string();
  };
  return encode(in, static_cast<int64_t>(pcm.size()), write);
}

// Gaps must already be normalized. There is no report here, so a gap past the end shows only in
// the returned text, and *out keeps what was decoded before it.
std::string Codec::decode(const std::vector<uint8_t> &frames, const DecodeOptions &options,
                          std::vector<int16_t> *out) const {
  out->clear();
  std::size_t at = 0;
  const ByteReader in = [&](uint8_t *dest, std::size_t n) {
    const std::size_t take = std::min(n, frames.size() - at);
    std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(at), take, dest);
    at += take;
    return take;
  };
  const SampleWriter write = [&](const int16_t *pcm, std::size_t n) {
    out->insert(out->end(), pcm, pcm + n);
    return std::string();
  };
  return decode(in, static_cast<int64_t>(frames.size()), options, write, nullptr);
}

}  // namespace qkdtool
