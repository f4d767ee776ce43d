#include "helpers/web_render/webkitgtk/glib_timers.h"

#include <glib.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render::webkitgtk {
namespace {

using ::testing::ElementsAre;

// Iterate runs the default main context until `done` holds, for at most `limit`.
template <typename Done>
bool Iterate(Done done, absl::Duration limit = absl::Seconds(20)) {
  const int64_t give_up = g_get_monotonic_time() + absl::ToInt64Microseconds(limit);
  while (!done()) {
    if (g_get_monotonic_time() > give_up) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

TEST(GlibTimers, DelayLongerThanOneTimeoutFiresOnTime) {
  // With slices of 10 ms a 35 ms delay takes four timeouts; it must not fire at the first.
  for (uint32_t slice : {10u, 1u, GlibTimers::kLongestGlibTimeoutMs}) {
    SCOPED_TRACE(slice);
    GlibTimers timers(slice);
    const int64_t start = g_get_monotonic_time();
    int64_t fired_at = 0;
    timers.Post(absl::Milliseconds(35), [&] { fired_at = g_get_monotonic_time(); });
    ASSERT_TRUE(Iterate([&] { return fired_at != 0; }));
    EXPECT_GE(fired_at - start, 35000);
    EXPECT_EQ(timers.pending(), 0u);
  }
}

TEST(GlibTimers, RunInTimeOrderAndCancel) {
  GlibTimers timers(7);
  std::vector<std::string> ran;
  timers.Post(absl::Milliseconds(30), [&] { ran.push_back("30"); });
  timers.Post(absl::ZeroDuration(), [&] { ran.push_back("0"); });
  timers.Post(absl::Milliseconds(12), [&] { ran.push_back("12"); });
  timers.Post(absl::InfiniteDuration(), [&] { ran.push_back("never"); });
  EXPECT_EQ(timers.pending(), 3u);
  ASSERT_TRUE(Iterate([&] { return ran.size() == 3; }));
  EXPECT_THAT(ran, ElementsAre("0", "12", "30"));

  // A cancelled task does not run, even once a later one has.
  ran.clear();
  timers.Post(absl::Milliseconds(5), [&] { ran.push_back("cancelled"); });
  timers.CancelAll();
  GlibTimers other;
  other.Post(absl::Milliseconds(20), [&] { ran.push_back("later"); });
  ASSERT_TRUE(Iterate([&] { return !ran.empty(); }));
  EXPECT_THAT(ran, ElementsAre("later"));
}

TEST(GlibTimers, TaskMayPostAnother) {
  GlibTimers timers;
  int runs = 0;
  timers.Post(absl::Milliseconds(1), [&] {
    ++runs;
    timers.Post(absl::Milliseconds(1), [&] { ++runs; });
  });
  ASSERT_TRUE(Iterate([&] { return runs == 2; }));
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
