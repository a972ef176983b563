// The engine alone, for bench/compare.sh: raw PCM to frames or frames to raw
// PCM through the public engine calls, with nothing else in the process's way.
//
//   compare_driver encode IN.raw OUT.qkd [--stats]
//   compare_driver decode IN.qkd OUT.raw [--stats]
//
// --stats prints "key value" lines on standard output: the frames coded, the
// allocations made by the frame calls, and the instance's heap as counted by
// the engine's allocator.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"

namespace {

using namespace qkd;

bool read_file(const char *path, std::vector<uint8_t> &out) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool write_file(const char *path, const void *data, std::size_t size) {
  std::FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

struct Stats {
  long frames = 0;
  long frameAllocs = 0;
  long createBytes = 0;  // heap held by the instance right after creation
  long peakBytes = 0;    // the most it held at any time
};

void print_stats(const Stats &s) {
  std::printf("frames %ld\nframe_allocs %ld\ncreate_bytes %ld\npeak_bytes %ld\n", s.frames, s.frameAllocs,
              s.createBytes, s.peakBytes);
}

int encode(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, Stats &stats) {
  const long bytesBefore = engine_alloc_bytes_live();
  engine_alloc_reset_peak();
  EngineHandle *enc = nullptr;
  if (engine_create_encoder(&enc) != ENGINE_OK) return 1;
  stats.createBytes = engine_alloc_bytes_live() - bytesBefore;
  const long allocsBefore = engine_alloc_count();
  const std::size_t frames = in.size() / (2 * kFrameSamples);
  out.resize(frames * kFrameBytes);
  int16_t pcm[kFrameSamples];
  for (std::size_t f = 0; f < frames; ++f) {
    for (int i = 0; i < kFrameSamples; ++i) {
      const uint8_t *p = &in[(f * kFrameSamples + static_cast<std::size_t>(i)) * 2];
      pcm[i] = static_cast<int16_t>(p[0] | (p[1] << 8));
    }
    BitstreamDescriptor d{};
    d.pcm = pcm;
    d.buffer = &out[f * kFrameBytes];
    d.bufferSize = kFrameBytes;
    if (engine_encode_frame(enc, &d) != ENGINE_OK) return 1;
  }
  stats.frames = static_cast<long>(frames);
  stats.frameAllocs = engine_alloc_count() - allocsBefore;
  stats.peakBytes = engine_alloc_bytes_peak() - bytesBefore;
  engine_destroy_encoder(&enc);
  return 0;
}

int decode(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, Stats &stats) {
  const long bytesBefore = engine_alloc_bytes_live();
  engine_alloc_reset_peak();
  EngineHandle *dec = nullptr;
  if (engine_create_decoder(&dec) != ENGINE_OK) return 1;
  stats.createBytes = engine_alloc_bytes_live() - bytesBefore;
  const long allocsBefore = engine_alloc_count();
  const std::size_t frames = in.size() / kFrameBytes;
  out.resize(frames * kFrameSamples * 2);
  std::size_t written = 0;
  int16_t pcm[kFrameSamples];
  for (std::size_t f = 0; f < frames; ++f) {
    uint8_t ring[kFrameBytes];
    std::memcpy(ring, &in[f * kFrameBytes], kFrameBytes);
    // At warp 1 every call takes one frame and gives one frame of samples.
    BitstreamDescriptor d{};
    d.pcm = pcm;
    d.buffer = ring;
    d.bufferSize = kFrameBytes;
    d.writeByteOffset = kFrameBytes - 1;
    d.writeBitOffset = 7;
    if (engine_decode_frame(dec, &d) != ENGINE_OK) return 1;
    for (int i = 0; i < d.sampleCount; ++i) {
      out[written++] = static_cast<uint8_t>(pcm[i] & 0xff);
      out[written++] = static_cast<uint8_t>((pcm[i] >> 8) & 0xff);
    }
  }
  out.resize(written);
  stats.frames = static_cast<long>(frames);
  stats.frameAllocs = engine_alloc_count() - allocsBefore;
  stats.peakBytes = engine_alloc_bytes_peak() - bytesBefore;
  engine_destroy_decoder(&dec);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || (std::strcmp(argv[1], "encode") != 0 && std::strcmp(argv[1], "decode") != 0)) {
    std::fprintf(stderr, "usage: compare_driver encode|decode IN OUT [--stats]\n");
    return 2;
  }
  const bool wantStats = argc > 4 && std::strcmp(argv[4], "--stats") == 0;
  std::vector<uint8_t> in, out;
  if (!read_file(argv[2], in)) {
    std::fprintf(stderr, "compare_driver: cannot read %s\n", argv[2]);
    return 1;
  }
  Stats stats;
  const int rc = argv[1][0] == 'e' ? encode(in, out, stats) : decode(in, out, stats);
  if (rc != 0) {
    std::fprintf(stderr, "compare_driver: the engine failed\n");
    return 1;
  }
  if (!write_file(argv[3], out.data(), out.size())) {
    std::fprintf(stderr, "compare_driver: cannot write %s\n", argv[3]);
    return 1;
  }
  if (wantStats) print_stats(stats);
  return 0;
}
