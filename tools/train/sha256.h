// SHA-256 of a byte string, as lowercase hex: names the exact corpus manifest
// a generated codebook file came from (the same digest sha256sum prints).
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qkdtrain {

inline std::string sha256_hex(const std::string &message) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, message.size(), reinterpret_cast<const uint8_t *>(message.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string hex;
  char pair[3];
  for (const uint8_t b : digest) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace qkdtrain
