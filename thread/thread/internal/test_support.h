// Helpers shared by the fiber runtime's tests. Not installed; tests only.
//
// Thread-safety: `WaitUntil` may be called from any thread.

#ifndef THREAD_THREAD_INTERNAL_TEST_SUPPORT_H_
#define THREAD_THREAD_INTERNAL_TEST_SUPPORT_H_

#include <thread>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

// K27_TEST_NO_UNROLL before a loop keeps each pass on the same call site. The census tells fibers
// apart by where they were started, so a loop that the optimiser unrolls (clang does at -O2) would
// count as several sites.
#if defined(__clang__)
#define K27_TEST_NO_UNROLL _Pragma("clang loop unroll(disable)")
#else
#define K27_TEST_NO_UNROLL _Pragma("GCC unroll 1")
#endif

namespace thread::test_support {

// Every death test re-executes the binary, so that process-wide state read once from the
// environment starts fresh in the child (and no pool thread is lost to a fork). The flag is set
// once tests start: set during static initialisation, gtest's own initialisation may reset it.
class ThreadsafeDeathTests : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline const ::testing::Environment* const kThreadsafeDeathTests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// WaitUntil spins (yielding the CPU) until `done()` or a generous bound passes; false when the
// bound passed first.
template <typename F>
bool WaitUntil(F done) {
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (!done()) {
    if (absl::Now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace thread::test_support

#endif  // THREAD_THREAD_INTERNAL_TEST_SUPPORT_H_
