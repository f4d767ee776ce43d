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

// A stop from a page lets the pages in flight finish and starts no other; `started` counts the
// pages that ran, the first ones in order.
TEST(RunnerTest, StopFinishesRunningPagesAndStartsNoMore) {
  ASSERT_TRUE(kInterruptsBlocked);
  struct Case {
    int jobs;
    size_t stop_at;  // the page that stops the run
  };
  for (const Case& c : {Case{1, 3}, Case{3, 4}}) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs, a stop at page " << c.stop_at);
    const size_t count = 20;
    thread::Mutex mu;
    std::set<size_t> ran;
    std::atomic<size_t> finished_after_stop{0}, cancelled{0}, stuck{0};
    std::atomic<bool> stopped{false};
    Runner runner(c.jobs);
    bool interrupted = runner.Run(count, [&](size_t i) {
      {
        thread::MutexLock lock(&mu);
        ran.insert(i);
      }
      if (i == c.stop_at) {
        runner.Stop();
        stopped = true;
        return;
      }
      // A page after it waits for the stop, so that at most one per other job is in flight
      // then; those go on to their end, uncancelled.
      if (i > c.stop_at) {
        if (!WaitOnFiber([&] { return stopped.load(); })) ++stuck;
        if (thread::IsFiberCancelled(thread::Fiber::Current())) ++cancelled;
        ++finished_after_stop;
      }
    });
    EXPECT_FALSE(interrupted);
    EXPECT_EQ(cancelled.load(), 0u);
    EXPECT_EQ(stuck.load(), 0u);
    const size_t started = runner.started();
    EXPECT_GT(started, c.stop_at);
    // None started after the stop: only those the other jobs held then.
    EXPECT_LE(started, c.stop_at + static_cast<size_t>(c.jobs));
    EXPECT_EQ(ran.size(), started);
    for (size_t i = 0; i < started; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
    EXPECT_EQ(finished_after_stop.load(), started - c.stop_at - 1);
  }
}

}  // namespace
}  // namespace k27::tools::web_render
