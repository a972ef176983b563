/*
 * Hands out zeroed blocks with a size header in front and keeps process-wide atomic counts of
 * attempts, live blocks and live bytes. engine_free steps back over the header to find the block
 * and its size, so it must be given only pointers that engine_alloc returned.
 */
#include "core/alloc.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace qkd {

namespace {
std::atomic<long> g_count{0};
std::atomic<long> g_live{0};
std::atomic<long> g_fail_at{0};  // absolute allocation number to refuse; 0 none
std::atomic<long> g_bytes_live{0};
std::atomic<long> g_bytes_peak{0};

// Each block starts with its size, so freeing it can count the bytes back;
// the header keeps the C heap's alignment for what follows.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void note_bytes(long delta) {
  const long now = g_bytes_live.fetch_add(delta) + delta;
  long peak = g_bytes_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_bytes_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void *engine_alloc(std::size_t n) {
  const long k = g_count.fetch_add(1) + 1;
  long target = g_fail_at.load();
  if (target != 0 && k == target) {
    // The refusal happens once; the exchange leaves a newly armed target alone.
    g_fail_at.compare_exchange_strong(target, 0);
    return nullptr;
  }
  if (n > static_cast<std::size_t>(-1) / 2 - kHeader) return nullptr;
  auto *block = static_cast<unsigned char *>(std::calloc(1, kHeader + (n == 0 ? 1 : n)));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t *>(block) = n;
  g_live.fetch_add(1);
  note_bytes(static_cast<long>(n));
  return block + kHeader;
}

void engine_free(void *p) {
  if (p == nullptr) return;
  unsigned char *block = static_cast<unsigned char *>(p) - kHeader;
  g_live.fetch_sub(1);
  note_bytes(-static_cast<long>(*reinterpret_cast<std::size_t *>(block)));
  std::free(block);
}

// Turned into an absolute number: after 40 attempts, n = 1 refuses attempt 41.
void engine_alloc_fail_at(long n) { g_fail_at.store(n <= 0 ? 0 : g_count.load() + n); }
long engine_alloc_count() { return g_count.load(); }
long engine_alloc_live() { return g_live.load(); }
long engine_alloc_bytes_live() { return g_bytes_live.load(); }
long engine_alloc_bytes_peak() { return g_bytes_peak.load(); }
void engine_alloc_reset_peak() { g_bytes_peak.store(g_bytes_live.load()); }

}  // namespace qkd
