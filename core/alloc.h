// The engine's one allocation path. Everything inside the engine comes from
// the C heap through here, so tests can count allocations and make one fail.
#pragma once

#include <cstddef>

namespace qkd {

// Zero-filled block of n bytes, or null when memory runs out (or a test says so).
void *engine_alloc(std::size_t n);
void engine_free(void *p);

// A zero-filled array of n elements of T, or null.
template <typename T>
T *engine_alloc_array(int n) {
  return static_cast<T *>(engine_alloc(static_cast<std::size_t>(n) * sizeof(T)));
}

// Test controls. Counting is process-wide and thread-safe.
// Fail the n-th allocation from now on (1 = the next one); 0 disables.
void engine_alloc_fail_at(long n);
// Allocations made since the process started (successful or not).
long engine_alloc_count();
// Blocks currently live.
long engine_alloc_live();
// Bytes asked for by the blocks currently live, and the most they reached
// since the process started or the last reset.
long engine_alloc_bytes_live();
long engine_alloc_bytes_peak();
void engine_alloc_reset_peak();

}  // namespace qkd
