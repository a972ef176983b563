// Fails each engine allocation of an operation in turn: the one sweep every
// create and open test shares.
#pragma once

#include <gtest/gtest.h>

#include "core/alloc.h"

namespace qkdtest {

struct SweepResult {
  long allocations = 0;  // what one undisturbed run allocates
  long succeeded = 0;    // failing runs that still succeeded (a publish the engine may ignore)
};

// attempt(k) runs the operation with engine allocation k failing (k = 0: none)
// and returns whether it succeeded; it checks the outcome and releases what it
// made. After every run the engine holds no more blocks than before.
template <typename Attempt>
SweepResult sweep_engine_allocations(Attempt attempt) {
  SweepResult r;
  const long live = qkd::engine_alloc_live();
  const long count = qkd::engine_alloc_count();
  EXPECT_TRUE(attempt(0L)) << "the undisturbed run failed";
  r.allocations = qkd::engine_alloc_count() - count;
  EXPECT_EQ(qkd::engine_alloc_live(), live) << "the undisturbed run leaked";
  for (long k = 1; k <= r.allocations; ++k) {
    qkd::engine_alloc_fail_at(k);
    const bool ok = attempt(k);
    qkd::engine_alloc_fail_at(0);
    if (ok) ++r.succeeded;
    EXPECT_EQ(qkd::engine_alloc_live(), live) << "failing allocation " << k;
  }
  return r;
}

}  // namespace qkdtest
