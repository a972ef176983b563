// qkd encode IN.raw OUT.qkd: 8000 Hz 16-bit mono raw PCM to encoded frames,
// through the encoder provider's registered stream functions as a host would
// use them. The output appears under its name only when it is complete.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "tools/qkd/commands.h"

namespace {

constexpr int32_t kChunkBytes = 9 * 100;  // whole frames per process call

int fail(const std::string &message) {
  std::fprintf(stderr, "qkd encode: %s\n", message.c_str());
  return 1;
}

std::string system_error() { return std::strerror(errno); }

// The provider that writes .QKD files.
const kesta::Provider *find_encoder(const std::vector<kesta::Provider> &all) {
  for (const kesta::Provider &p : all) {
    const std::optional<ZulWord> list = kesta::query_attribute(p, "Output file types");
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
std::string transcode(const kesta::StreamFunctions &fns, const kesta::CodecFunctions &codec,
                      std::FILE *in, int32_t inputSize, std::FILE *out) {
  OrvStream *stream = fns.open(reinterpret_cast<ZulWord>(in), kesta::file_read_callback, inputSize);
  if (stream == nullptr) {
    const char *why = codec.error != nullptr ? codec.error() : nullptr;
    return std::string("cannot open the encoder stream: ") + (why != nullptr ? why : "unknown error");
  }
  std::vector<unsigned char> buffer(kChunkBytes);
  std::string error;
  for (;;) {
    const int32_t n = fns.process(stream, buffer.data(), kChunkBytes);
    if (n <= 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
      error = "cannot write the output: " + system_error();
      break;
    }
  }
  if (error.empty() && std::ferror(in)) error = "cannot read the input: " + system_error();
  fns.close(stream);
  return error;
}

// rename does not replace an existing file everywhere (Windows); retry once without it.
bool replace_file(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  std::remove(to.c_str());
  return std::rename(from.c_str(), to.c_str()) == 0;
}

constexpr const char *kUsage =
    "usage: qkd encode IN.raw OUT.qkd\n"
    "  IN.raw   8000 Hz, 16-bit signed little-endian, mono PCM\n"
    "  OUT.qkd  encoded speech, 9-byte frames of 22.5 ms; written only when complete\n";

}  // namespace

int run_encode(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string inPath = argv[1];
  const std::string outPath = argv[2];

  File in;
  in.f = std::fopen(inPath.c_str(), "rb");
  if (in.f == nullptr) return fail("cannot open " + inPath + ": " + system_error());
  if (std::fseek(in.f, 0, SEEK_END) != 0) return fail("cannot read " + inPath + ": " + system_error());
  const long size = std::ftell(in.f);
  if (size < 0 || std::fseek(in.f, 0, SEEK_SET) != 0) {
    return fail("cannot read " + inPath + ": " + system_error());
  }
  if (size == 0) return fail(inPath + " is empty: there is no PCM to encode");
  if (size > 0x7FFFFFFFL) return fail(inPath + " is too large (2 GiB at most)");

  std::string loadError;
  kesta::PluginPtr plugin(kesta::load_plugin(kesta::default_plugin_path(), &loadError));
  if (!plugin) return fail("cannot load the codec plug-in: " + loadError);
  const std::vector<kesta::Provider> all = kesta::providers(plugin.get());
  const kesta::Provider *encoder = find_encoder(all);
  if (encoder == nullptr) return fail("the plug-in offers no encoder for .qkd files");
  const std::optional<kesta::StreamFunctions> fns = kesta::stream_functions(*encoder);
  if (!fns) return fail("the encoder provider has no stream functions");
  const kesta::CodecFunctions codec = kesta::codec_functions(*encoder);
  const bool started = codec.startup != nullptr && codec.startup() == 0;

  const std::string tempPath = outPath + ".partial";
  std::string error;
  {
    File out;
    out.f = std::fopen(tempPath.c_str(), "wb");
    if (out.f == nullptr) {
      error = "cannot create " + outPath + ": " + system_error();
    } else {
      error = transcode(*fns, codec, in.f, static_cast<int32_t>(size), out.f);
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
