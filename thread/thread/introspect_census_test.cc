// The fiber creation census. Each case runs in a fresh process, because the switch is read once.

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/thread/internal/census.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

// StartLike stands where Fiber::Start stands: RecordFiberCreation skips it and itself.
__attribute__((noinline)) void StartLike() {
  RecordFiberCreation();
  asm volatile("");  // keeps the call from becoming a tail call
}

// Each N makes a separate function with its own call to StartLike, so every instantiation counts
// as a different creation site.
template <int N>
__attribute__((noinline)) void Site() {
  StartLike();
  asm volatile("");
}

template <int... N>
void EachSite(std::integer_sequence<int, N...>) {
  (Site<N>(), ...);
}

__attribute__((noinline)) void StartMany(int n) {
  // Unrolled, the loop would hold several copies of the call, each with its own return address,
  // and one site would be counted as several.
  K27_TEST_NO_UNROLL
  for (int i = 0; i < n; ++i) StartLike();
}

__attribute__((noinline)) void StartFew(int n) {
  K27_TEST_NO_UNROLL
  for (int i = 0; i < n; ++i) StartLike();
}

TEST(CensusDeathTest, SwitchIsOnlyALeadingOne) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"", false},
               {"1", true},      {"10", true}, {"1abc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("K27_FIBER_CENSUS");
    } else {
      setenv("K27_FIBER_CENSUS", c.value, 1);
    }
    // The child's exit status carries the result of FiberCensusRequested and its stderr carries
    // the report. With the switch off, "^$" demands that nothing at all is printed.
    EXPECT_EXIT(
        {
          StartMany(3);
          ReportFiberCensus();
          std::exit(FiberCensusRequested() ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.on ? 1 : 0),
        c.on ? "=== fiber creation census \\(1 distinct sites\\)\n       3 fibers:\n" : "^$");
  }
  unsetenv("K27_FIBER_CENSUS");
}

// StartFew runs first, so finding 1000 ahead of 10 shows that the report is ordered by count and
// not by creation.
TEST(CensusDeathTest, BusiestSiteFirst) {
  setenv("K27_FIBER_CENSUS", "1", 1);
  EXPECT_EXIT(
      {
        StartFew(10);
        StartMany(1000);
        ReportFiberCensus();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\n=== fiber creation census \\(2 distinct sites\\)\n    1000 fibers:\n(         "
      "[^\n]+\n){1,7}"
      "      10 fibers:\n(         [^\n]+\n){1,7}$");
  unsetenv("K27_FIBER_CENSUS");
}

TEST(CensusDeathTest, AtMostTwelveSitesAndNothingWithoutFibers) {
  setenv("K27_FIBER_CENSUS", "1", 1);
  // The header counts all 20 sites although only 12 blocks follow; the closing "$" rejects a
  // thirteenth.
  EXPECT_EXIT(
      {
        EachSite(std::make_integer_sequence<int, 20>());
        ReportFiberCensus();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\n=== fiber creation census \\(20 distinct sites\\)\n"
      "(       1 fibers:\n(         [^\n]+\n){1,7}){12}$");
  EXPECT_EXIT(
      {
        ReportFiberCensus();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^\n=== fiber creation census \\(0 distinct sites\\)\n$");
  unsetenv("K27_FIBER_CENSUS");
}

TEST(Census, SameSiteCountsTogetherDifferentSitesApart) {
  {
    // The counts are shared by the whole process, so earlier entries are cleared. The inner scope
    // releases the mutex before the creations below.
    internal::ThreadMutexLock lock(&CensusMutex());
    CensusCounts().clear();
  }
  StartMany(5);
  Site<1>();
  volatile int twice = 2;  // keeps the loop from being unrolled into two call sites
  for (int i = 0; i < twice; ++i) Site<2>();
  Site<2>();  // another: its return address differs
  internal::ThreadMutexLock lock(&CensusMutex());
  std::vector<uint64_t> counts;
  for (const auto& [key, count] : CensusCounts()) {
    counts.push_back(count);
    EXPECT_NE(key.frames[0], nullptr);
  }
  std::sort(counts.begin(), counts.end());
  // StartMany gives 5, Site<1> gives 1, the loop gives 2 and the last Site<2> call gives 1. Both
  // Site<2> entries pass through the same function, so they stay apart only because the key also
  // covers the caller's frame.
  EXPECT_THAT(counts, ::testing::ElementsAre(1, 1, 2, 5));
}

}  // namespace
}  // namespace thread
