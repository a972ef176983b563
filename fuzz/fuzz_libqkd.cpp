// libqkd fuzz target, through the public header only. Input: records of 10 bytes,
//   byte 0: the call (low two bits: 0 or 1 decode, 2 conceal, 3 set the warp to
//           0.1 + byte 1 * 5.0 / 255, in range or not); the record's other 9 bytes
//           are the frame (decode) or unused.
// Checks: every decode and conceal succeeds with a whole number of 180-sample
// blocks within qkd_decoder_max_samples(), never writes past it, a warp is
// accepted exactly when it lies in 0.2 .. 5.0 and a refused one changes nothing,
// and every frame's parameters are finite.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qkd/qkd.h"

namespace {

[[noreturn]] void fail(const char *what, int value) {
  std::fprintf(stderr, "fuzz check failed: %s (%d)\n", what, value);
  std::abort();
}

void check(bool ok, const char *what, int value = 0) {
  if (!ok) fail(what, value);
}

constexpr int16_t kGuard = 0x7A5B;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int error = 0;
  qkd_decoder *dec = qkd_decoder_create(&error);
  check(dec != nullptr, "create", error);
  // One guard sample past the stated maximum shows a write beyond it.
  int16_t pcm[QKD_MAX_DECODE_SAMPLES + 1];
  for (size_t at = 0; at + 10 <= size; at += 10) {
    const uint8_t *r = data + at;
    const int call = r[0] & 3;
    if (call == 3) {
      const float warp = 0.1f + static_cast<float>(r[1]) * (5.0f / 255.0f);
      float before = 0, after = 0;
      qkd_decoder_get_warp(dec, &before);
      const int s = qkd_decoder_set_warp(dec, warp);
      qkd_decoder_get_warp(dec, &after);
      const bool inRange = warp >= QKD_WARP_MIN && warp <= QKD_WARP_MAX;
      check(s == (inRange ? QKD_OK : QKD_ERR_WARP), "set warp status", s);
      check(after == (inRange ? warp : before), "warp after set", r[1]);
      continue;
    }
    const int bound = qkd_decoder_max_samples(dec);
    check(bound >= QKD_FRAME_SAMPLES && bound <= QKD_MAX_DECODE_SAMPLES, "bound", bound);
    pcm[bound] = kGuard;
    const int n = call == 2 ? qkd_conceal(dec, pcm, bound) : qkd_decode(dec, r + 1, QKD_FRAME_BYTES, pcm, bound);
    check(n >= 0 && n <= bound && n % QKD_FRAME_SAMPLES == 0, "sample count", n);
    check(pcm[bound] == kGuard, "wrote past the bound", bound);
    if (call != 2) {
      qkd_frame_params p;
      check(qkd_frame_params_decode(dec, r + 1, QKD_FRAME_BYTES, &p) == QKD_OK, "frame params");
      check(std::isfinite(p.pitch_hz) && std::isfinite(p.voicing) && std::isfinite(p.energy_db), "finite values");
      for (float l : p.lsf_hz) check(std::isfinite(l), "finite lsf");
    }
  }
  qkd_decoder_destroy(dec);
  return 0;
}
