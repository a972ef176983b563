// qkd decode IN.qkd OUT.raw [--warp F]: encoded frames to 8000 Hz 16-bit mono
// raw PCM, through the decoder provider's registered stream functions as a
// host would use them. The output appears under its name only when complete.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "tools/qkd/commands.h"

namespace {

constexpr int32_t kFrameBytes = 9;
constexpr int32_t kChunkBytes = 360 * 50;  // whole output blocks per process call
constexpr float kMinWarp = 0.2f;
constexpr float kMaxWarp = 5.0f;

constexpr const char *kUsage =
    "usage: qkd decode IN.qkd OUT.raw [--warp F]\n"
    "  IN.qkd:  a sequence of 9-byte encoded frames\n"
    "  OUT.raw: 8000 Hz, 16-bit signed little-endian, mono PCM, no header\n"
    "  --warp F: time-warp factor, 0.2 .. 5.0 (above 1 slower and longer, below 1 faster)\n";

int fail(const std::string &message) {
  std::fprintf(stderr, "qkd decode: %s\n", message.c_str());
  return 1;
}

int usage_error(const std::string &message) {
  std::fprintf(stderr, "qkd decode: %s\n%s", message.c_str(), kUsage);
  return 2;
}

std::string system_error() { return std::strerror(errno); }

// The whole text must be a number; the warp travels to the stream as a float.
std::optional<float> parse_warp(const char *text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const float value = std::strtof(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The provider that reads .QKD files.
const kesta::Provider *find_decoder(const std::vector<kesta::Provider> &all) {
  for (const kesta::Provider &p : all) {
    const std::optional<ZulWord> list = kesta::query_attribute(p, "Input file types");
    if (!list || *list == 0) continue;
    const std::vector<std::string> texts = kesta::split_text_list(reinterpret_cast<const char *>(*list));
    for (std::size_t i = 1; i < texts.size(); i += 2) {
      if (kesta::wildcard_match(texts[i], "speech.qkd")) return &p;
    }
  }
  return nullptr;
}

struct File {
  std::FILE *f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

// Runs the stream over the whole input into out; returns an error text or "".
std::string transcode(const kesta::Provider &decoder, const kesta::StreamFunctions &fns,
                      const kesta::CodecFunctions &codec, std::FILE *in, const std::string &inPath,
                      int32_t inputSize, float warp, std::FILE *out, const std::string &outPath) {
  OrvStream *stream = fns.open(reinterpret_cast<ZulWord>(in), kesta::file_read_callback, inputSize);
  if (stream == nullptr) {
    const char *why = codec.error != nullptr ? codec.error() : nullptr;
    return "cannot open the decoder stream for " + inPath + ": " +
           std::string(why != nullptr ? why : "unknown error");
  }
  std::string error;
  if (warp != 1.0f) {
    const kesta::Entry *pref = kesta::find_entry(decoder, "ORV stream", "Warp factor", ZUL_PREFERENCE);
    if (pref == nullptr) {
      error = "the decoder stream has no \"Warp factor\" preference";
    } else {
      int32_t bits;
      std::memcpy(&bits, &warp, sizeof bits);
      fns.set_preference(stream, static_cast<int32_t>(pref->value), &bits);
    }
  }
  std::vector<unsigned char> buffer(kChunkBytes);
  while (error.empty()) {
    const int32_t n = fns.process(stream, buffer.data(), kChunkBytes);
    if (n > 0 && std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
      error = "cannot write " + outPath + ": " + system_error();
    }
    if (n < kChunkBytes) break;  // the input has ended
  }
  if (error.empty() && std::ferror(in)) error = "cannot read " + inPath + ": " + system_error();
  fns.close(stream);
  return error;
}

// rename does not replace an existing file everywhere (Windows); retry once without it.
bool replace_file(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  std::remove(to.c_str());
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

int run_decode(int argc, char **argv) {
  std::vector<std::string> paths;
  float warp = 1.0f;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--warp") {
      if (i + 1 >= argc) return usage_error("--warp needs a value");
      const std::optional<float> value = parse_warp(argv[++i]);
      if (!value) return usage_error(std::string("--warp: '") + argv[i] + "' is not a number");
      if (!(*value >= kMinWarp && *value <= kMaxWarp)) {
        return usage_error(std::string("--warp ") + argv[i] + " is outside 0.2 .. 5.0");
      }
      warp = *value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) return usage_error("expected IN.qkd and OUT.raw");
  const std::string &inPath = paths[0];
  const std::string &outPath = paths[1];

  File in;
  in.f = std::fopen(inPath.c_str(), "rb");
  if (in.f == nullptr) return fail("cannot open " + inPath + ": " + system_error());
  if (std::fseek(in.f, 0, SEEK_END) != 0) return fail("cannot read " + inPath + ": " + system_error());
  const long size = std::ftell(in.f);
  if (size < 0 || std::fseek(in.f, 0, SEEK_SET) != 0) {
    return fail("cannot read " + inPath + ": " + system_error());
  }
  if (size == 0) return fail(inPath + " is empty: there are no frames to decode");
  if (size > 0x7FFFFFFFL) return fail(inPath + " is too large (2 GiB at most)");
  if (size % kFrameBytes != 0) {
    std::fprintf(stderr,
                 "qkd decode: warning: %s is %ld bytes, not a whole number of %d-byte frames; "
                 "the last %ld bytes are not decoded\n",
                 inPath.c_str(), size, kFrameBytes, size % kFrameBytes);
  }

  std::string loadError;
  kesta::PluginPtr plugin(kesta::load_plugin(kesta::default_plugin_path(), &loadError));
  if (!plugin) return fail("cannot load the codec plug-in: " + loadError);
  const std::vector<kesta::Provider> all = kesta::providers(plugin.get());
  const kesta::Provider *decoder = find_decoder(all);
  if (decoder == nullptr) return fail("the plug-in offers no decoder for .qkd files");
  const std::optional<kesta::StreamFunctions> fns = kesta::stream_functions(*decoder);
  if (!fns) return fail("the decoder provider has no stream functions");
  const kesta::CodecFunctions codec = kesta::codec_functions(*decoder);
  const bool started = codec.startup != nullptr && codec.startup() == 0;

  const std::string tempPath = outPath + ".partial";
  std::string error;
  {
    File out;
    out.f = std::fopen(tempPath.c_str(), "wb");
    if (out.f == nullptr) {
      error = "cannot create " + tempPath + ": " + system_error();
    } else {
      error = transcode(*decoder, *fns, codec, in.f, inPath, static_cast<int32_t>(size), warp, out.f, tempPath);
      if (error.empty() && std::fflush(out.f) != 0) error = "cannot write " + tempPath + ": " + system_error();
      if (std::fclose(out.f) != 0 && error.empty()) error = "cannot write " + tempPath + ": " + system_error();
      out.f = nullptr;
      if (error.empty() && !replace_file(tempPath, outPath)) {
        error = "cannot create " + outPath + ": " + system_error();
      }
      if (!error.empty()) std::remove(tempPath.c_str());
    }
  }
  if (started && codec.shutdown != nullptr) codec.shutdown();
  if (!error.empty()) return fail(error);
  return 0;
}
