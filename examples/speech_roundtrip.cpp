// Encodes one second of a synthetic vowel through the codec plug-in's encoder
// stream and decodes it again through its decoder stream, as any host would.
//
//   speech_roundtrip [PLUGIN]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host_api.h"

namespace {

// The provider whose "Input file types" or "Output file types" list takes .QKD files.
const kesta::Provider *provider_for(const std::vector<kesta::Provider> &all, const char *list) {
  for (const kesta::Provider &p : all) {
    const std::optional<ZulWord> types = kesta::query_attribute(p, list);
    if (!types || *types == 0) continue;
    const std::vector<std::string> texts = kesta::split_text_list(reinterpret_cast<const char *>(*types));
    for (std::size_t i = 1; i < texts.size(); i += 2) {
      if (kesta::wildcard_match(texts[i], "example.qkd")) return &p;
    }
  }
  return nullptr;
}

// Runs a stream over bytes in memory and collects everything it hands out. A short
// count is not yet the end: the encoder hands out its last frame in the next call.
std::vector<uint8_t> run(const kesta::StreamFunctions &f, const std::vector<uint8_t> &input) {
  kesta::MemoryReader reader{input.data(), input.size(), 0};
  OrvStream *s =
      f.open(reinterpret_cast<ZulWord>(&reader), kesta::memory_read_callback, static_cast<int32_t>(input.size()));
  std::vector<uint8_t> out;
  if (s == nullptr) return out;
  std::vector<uint8_t> chunk(3600);
  for (int32_t n; (n = f.process(s, chunk.data(), static_cast<int32_t>(chunk.size()))) > 0;) {
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  f.close(s);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string path = argc > 1 ? argv[1] : QKD_PLUGIN;
  std::string error;
  kesta::PluginPtr plugin(kesta::load_plugin(path, &error));
  if (!plugin) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const std::vector<kesta::Provider> all = kesta::providers(plugin.get());
  const kesta::Provider *encoder = provider_for(all, "Output file types");
  const kesta::Provider *decoder = provider_for(all, "Input file types");
  if (encoder == nullptr || decoder == nullptr) {
    std::fprintf(stderr, "%s has no .qkd encoder and decoder\n", path.c_str());
    return 1;
  }
  if (const std::optional<ZulWord> name = kesta::query_attribute(*decoder, "Name"); name && *name != 0) {
    std::printf("%s\n", reinterpret_cast<const char *>(*name));
  }
  const std::optional<kesta::StreamFunctions> enc = kesta::stream_functions(*encoder);
  const std::optional<kesta::StreamFunctions> dec = kesta::stream_functions(*decoder);
  if (!enc || !dec) return 1;

  // One second of a 120 Hz vowel-like tone, 16-bit little-endian.
  std::vector<uint8_t> pcm;
  for (int i = 0; i < 8000; ++i) {
    double v = 0;
    for (int k = 1; k <= 20; ++k) v += std::sin(2 * M_PI * 120 * k * i / 8000.0) / (1 + std::abs(k - 6));
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(3000 * v)));
    pcm.push_back(static_cast<uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<uint8_t>(s >> 8));
  }
  const std::vector<uint8_t> frames = run(*enc, pcm);
  const std::vector<uint8_t> speech = run(*dec, frames);
  std::printf("%zu PCM bytes -> %zu frames (%zu bytes) -> %zu PCM bytes\n", pcm.size(), frames.size() / 9,
              frames.size(), speech.size());
  const bool ok = frames.size() == 45 * 9 && speech.size() == 45 * 360;
  if (!ok) std::fprintf(stderr, "unexpected sizes\n");
  return ok ? 0 : 1;
}
