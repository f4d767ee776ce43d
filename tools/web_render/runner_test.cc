#include "tools/web_render/runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"

namespace k27::tools::web_render {
namespace {

// Before main, so that no thread of the binary ever takes the signals the runner waits for.
const bool kInterruptsBlocked = (BlockInterrupts(), true);

// WaitOnFiber sleeps the calling fiber until `done` holds; false after a generous bound, so that a
// fault fails the test instead of hanging it.
template <typename Done>
bool WaitOnFiber(Done done) {
  const absl::Time until = absl::Now() + absl::Seconds(30);
  while (!done()) {
    if (absl::Now() > until) return false;
    thread::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

TEST(RunnerTest, RunsEveryPageOnAFiberJobsAtOnce) {
  ASSERT_TRUE(kInterruptsBlocked);
  struct Case {
    int jobs;
    size_t count;
  };
  for (const Case& c : {Case{1, 5}, Case{3, 10}, Case{8, 4}}) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.count << " pages");
    const size_t width = std::min<size_t>(static_cast<size_t>(c.jobs), c.count);
    thread::Mutex mu;
    std::multiset<size_t> seen;
    std::atomic<size_t> in_flight{0}, most{0}, off_fiber{0}, stuck{0};
    Runner runner(c.jobs);
    bool interrupted = runner.Run(c.count, [&](size_t i) {
      size_t now = ++in_flight;
      size_t before = most.load();
      while (now > before && !most.compare_exchange_weak(before, now)) {
      }
      if (thread::GetScheduledFiberPtr() == nullptr) ++off_fiber;
      // The first pages meet: they can only all be running if `jobs` of them run at once.
      if (i < width && !WaitOnFiber([&] { return most.load() >= width; })) ++stuck;
      {
        thread::MutexLock lock(&mu);
        seen.insert(i);
      }
      --in_flight;
    });
    EXPECT_FALSE(interrupted);
    EXPECT_EQ(seen.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
    EXPECT_EQ(most.load(), width);
    EXPECT_EQ(off_fiber.load(), 0u);
    EXPECT_EQ(stuck.load(), 0u);
  }
}

TEST(RunnerTest, InterruptCancelsRunningPagesAndStartsNoMore) {
  ASSERT_TRUE(kInterruptsBlocked);
  std::atomic<size_t> started{0}, cancelled{0};
  Runner runner(2);
  bool interrupted = runner.Run(10, [&](size_t i) {
    ++started;
    if (i == 0 && WaitOnFiber([&] { return started.load() == 2; })) kill(getpid(), SIGINT);
    if (WaitOnFiber([] { return thread::IsFiberCancelled(thread::Fiber::Current()); })) {
      ++cancelled;
    }
    EXPECT_TRUE(runner.interrupted());
  });
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(started.load(), 2u);
  EXPECT_EQ(cancelled.load(), 2u);
}

}  // namespace
}  // namespace k27::tools::web_render
