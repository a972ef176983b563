// Decoding-stream fuzz target, through the functions of plugin/streams.h.
// Input: a script of operations (process with any size, seek, preference,
// attribute), the input size the stream is told, and the encoded input the
// read callback hands out (sometimes in short pieces). One leading byte may
// make an allocation of stream open fail.
// Checks: process never returns more than asked or less than 0, the bytes it
// does not count are 0, open either works or reports null without leaking,
// and the decoder inside keeps its state finite.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "fuzz/fuzz_checks.h"
#include "plugin/codec_stream.h"
#include "plugin/streams.h"

using namespace qkd;

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
  size_t at;
  uint8_t pieceMask;  // bit (read mod 8) set: deliver fewer bytes than asked
  unsigned reads;
};

int32_t KESTA_CALL read_input(ZulWord user, void *dest, int32_t bytes, int32_t offset) {
  auto *in = reinterpret_cast<Input *>(user);
  fuzz::check(offset == -1 && bytes > 0, "read arguments");
  size_t n = in->size - in->at;
  if (n > static_cast<size_t>(bytes)) n = static_cast<size_t>(bytes);
  if ((in->pieceMask >> (in->reads % 8)) & 1) n /= 2;
  ++in->reads;
  if (n > 0) std::memcpy(dest, in->data + in->at, n);
  in->at += n;
  return static_cast<int32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t failAt = fdp.ConsumeIntegral<uint8_t>();
  const int32_t inputSize = fdp.ConsumeIntegral<int32_t>();
  const size_t opCount = fdp.ConsumeIntegralInRange<size_t>(0, 64);
  std::vector<uint8_t> script = fdp.ConsumeBytes<uint8_t>(opCount * 6);
  Input in{};
  in.pieceMask = fdp.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> payload = fdp.ConsumeRemainingBytes<uint8_t>();
  in.data = payload.data();
  in.size = payload.size();

  // Values 1..24 fail that allocation from now on (engine allocations only).
  if (failAt >= 1 && failAt <= 24) engine_alloc_fail_at(failAt);
  const long liveBefore = engine_alloc_live();
  OrvStream *s = decoder_stream_open(reinterpret_cast<ZulWord>(&in), read_input, inputSize);
  engine_alloc_fail_at(0);
  if (s == nullptr) {
    fuzz::check(failAt >= 1 && failAt <= 24, "open failed without a failing allocation");
    fuzz::check(engine_alloc_live() == liveBefore, "failed open leaks engine memory");
    return 0;
  }

  std::vector<uint8_t> out;
  for (size_t op = 0; op + 6 <= script.size(); op += 6) {
    const uint8_t *o = script.data() + op;
    int32_t value;
    std::memcpy(&value, o + 2, 4);
    switch (o[0] % 4) {
      case 0: {  // process: sizes up to a few blocks, and the odd negative one
        const int32_t bytes = static_cast<int32_t>((o[1] | (o[2] << 8)) % 2400) - (o[3] == 0xFF ? 3000 : 0);
        out.assign(bytes > 0 ? static_cast<size_t>(bytes) : 1, 0xAA);
        const int32_t got = decoder_stream_process(s, out.data(), bytes);
        if (bytes <= 0) {
          fuzz::check(got == 0, "process of nothing");
          break;
        }
        fuzz::check(got >= 0 && got <= bytes, "process count", got);
        for (int32_t i = got; i < bytes; ++i) fuzz::check(out[static_cast<size_t>(i)] == 0, "tail zeroed", i);
        break;
      }
      case 1: {  // seek: keep, none, a small position, or a large one of either sign
        // (kept 2^30 from the top: the wrap there is covered by the engine's robustness tests)
        const int32_t choice = o[1] % 4;
        const int32_t large = value < 0 ? -(value & 0x3FFFFFFF) : (value & 0x3FFFFFFF);
        const int32_t position = choice == 0 ? -2 : choice == 1 ? -1 : choice == 2 ? (value & 0xFFFF) : large;
        fuzz::check(decoder_stream_seek(s, position) == 0, "seek");
        break;
      }
      case 2: {  // preference 19..25; warp as raw bits or as a float in 0..6
        const int32_t token = 19 + o[1] % 7;
        if (token == 23 && (o[1] & 0x80) == 0) {
          const float warp = static_cast<float>(value & 0xFFFF) * (6.0f / 65535.0f);
          std::memcpy(&value, &warp, 4);
        }
        if (token == 24) value &= 0x3F;  // each comfort-noise frame is one decode call
        const int32_t before = decoder_stream_attribute(s, token);
        const int32_t previous = decoder_stream_set_preference(s, token, &value);
        fuzz::check(previous == before || token == 19 || token == 25, "preference returns the previous value");
        break;
      }
      default: decoder_stream_attribute(s, static_cast<int32_t>(o[1]) - 8); break;
    }
    fuzz::check_decoder(codec_stream(s)->engine);
  }
  fuzz::check(decoder_stream_close(s) == 0, "close");
  fuzz::check(engine_alloc_live() == liveBefore, "close leaks engine memory");
  return 0;
}
