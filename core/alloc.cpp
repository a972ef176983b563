#include "core/alloc.h"

#include <atomic>
#include <cstdlib>

namespace qkd {

namespace {
std::atomic<long> g_count{0};
std::atomic<long> g_live{0};
std::atomic<long> g_fail_at{0};  // absolute allocation number to refuse; 0 none
}  // namespace

void *engine_alloc(std::size_t n) {
  const long k = g_count.fetch_add(1) + 1;
  long target = g_fail_at.load();
  if (target != 0 && k == target) {
    g_fail_at.compare_exchange_strong(target, 0);
    return nullptr;
  }
  void *p = std::calloc(1, n == 0 ? 1 : n);
  if (p != nullptr) g_live.fetch_add(1);
  return p;
}

void engine_free(void *p) {
  if (p == nullptr) return;
  g_live.fetch_sub(1);
  std::free(p);
}

void engine_alloc_fail_at(long n) { g_fail_at.store(n <= 0 ? 0 : g_count.load() + n); }
long engine_alloc_count() { return g_count.load(); }
long engine_alloc_live() { return g_live.load(); }

}  // namespace qkd
