// Decodes a .qkd file through the engine's public entry points with the same
// loop as the decoding stream, with optional comfort-noise requests, so that
// the decoder model can be compared on paths the qkd tool does not offer.
//
//   engine_harness IN.qkd OUT.raw [WARP] [START:COUNT ...]
//
// START:COUNT requests comfort noise on COUNT refills, beginning at the first
// refill after START frames have been read.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "engine/qkd_engine.h"

using namespace qkd;

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_harness IN.qkd OUT.raw [WARP] [START:COUNT ...]\n");
    return 2;
  }
  float warp = argc > 3 ? std::strtof(argv[3], nullptr) : 1.0f;
  std::map<long, long> gaps;
  for (int i = 4; i < argc; ++i) {
    long start = 0, count = 0;
    if (std::sscanf(argv[i], "%ld:%ld", &start, &count) == 2) gaps[start] += count;
  }
  std::FILE *in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  std::vector<unsigned char> data;
  int c;
  while ((c = std::fgetc(in)) != EOF) data.push_back(static_cast<unsigned char>(c));
  std::fclose(in);

  EngineHandle *h = nullptr;
  if (engine_create_decoder(&h) != ENGINE_OK) return 1;
  int16_t pcm[180];
  uint8_t frame[9] = {};
  BitstreamDescriptor d{};
  std::vector<int16_t> out;
  size_t pos = 0;
  long framesRead = 0, pending = 0;
  for (;;) {
    auto g = gaps.find(framesRead);
    if (g != gaps.end()) {
      pending += g->second;
      gaps.erase(g);
    }
    d.pcm = pcm;
    d.buffer = frame;
    d.bufferSize = 9;
    d.readByteOffset = 0;
    d.readBitOffset = 0;
    d.writeByteOffset = 8;
    d.writeBitOffset = 7;
    if (pending > 0) {
      engine_request_comfort_noise(h);
      --pending;
    } else {
      uint8_t flag = 0;
      engine_get_new_frame_flag(h, &flag);
      if (flag == 1) {
        if (pos + 9 > data.size()) break;
        for (int i = 0; i < 9; ++i) frame[i] = data[pos + i];
        pos += 9;
        ++framesRead;
      }
    }
    engine_set_warp(h, warp);
    engine_decode_frame(h, &d);
    for (int i = 0; i < d.sampleCount; ++i) out.push_back(pcm[i]);
  }
  engine_destroy_decoder(&h);
  std::FILE *o = std::fopen(argv[2], "wb");
  if (!o) return 1;
  std::fwrite(out.data(), sizeof(int16_t), out.size(), o);
  std::fclose(o);
  return 0;
}
