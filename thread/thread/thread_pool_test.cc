// The worker pool with fibers running on it. The pool is made once per process from the
// environment, so CMake registers this binary once per worker count (K27_POOL_THREADS 1, 2, 4 and
// the machine's count) and once with stealing off; each test adapts to the pool it finds.

#include "thread/thread/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/fiber/operations.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "k27/logging.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/pool_config.h"
#include "thread/thread/internal/pool_stats.h"
#include "thread/thread/internal/stacks.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/internal/worker.h"
#include "thread/thread/select.h"

namespace thread {
namespace {

bool StealingOff() { return internal::GetWorkerPool()->no_steal; }

// Latch is a count-down latch for ordinary threads and pool callbacks.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Wait returns false if the count did not reach zero within a generous bound.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

std::unique_ptr<Fiber> StartRoot(absl::AnyInvocable<void() &&> fn, size_t stack_size = 0) {
  auto fiber =
      std::make_unique<Fiber>(Fiber::Unstarted{}, std::move(fn),
                              TreeOptions{.stack_size = stack_size, .stack_kind = 0, .name = {}});
  fiber->Start();
  return fiber;
}

std::unique_ptr<Fiber> StartChild(absl::AnyInvocable<void() &&> fn) {
  auto fiber = std::make_unique<Fiber>(Fiber::Unstarted{}, std::move(fn), Fiber::Current());
  fiber->Start();
  return fiber;
}

// AwaitLiveFibers waits, within a generous bound, until at most `count` fibers are alive: a
// detached fiber has done its work a little before it is gone, and a later test may count the
// living. At most, not exactly: fibers of an earlier test that the workers had not reaped yet when
// `count` was read may end meanwhile.
bool AwaitLiveFibers(uint64_t count) {
  const absl::Time give_up = absl::Now() + absl::Seconds(60);
  while (LiveFiberCountForTesting() > count && absl::Now() < give_up) std::this_thread::yield();
  return LiveFiberCountForTesting() <= count;
}

class CapturingSink : public k27::LogSink {
 public:
  CapturingSink() { k27::AddLogSink(this); }
  ~CapturingSink() override { k27::RemoveLogSink(this); }
  void Send(const k27::LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (entry.log_severity() == k27::LogSeverity::kError)
      errors_.emplace_back(entry.text_message());
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST(Post, EveryCallbackRunsOnceFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  Latch done(kThreads * kPerThread);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Post([&, slot = t * kPerThread + i] {
          EXPECT_GE(ThisWorkerIndex(), 0);
          EXPECT_EQ(GetCurrentFiberPtr(), nullptr);  // callbacks do not run on a fiber
          runs[slot]++;
          done.CountDown();
        });
      }
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_TRUE(done.Wait());
  for (const std::atomic<int>& r : runs) ASSERT_EQ(r.load(), 1);
  Post(nullptr);  // ignored
  PostAt(absl::Now(), nullptr);
}

TEST(Post, ThrowingCallbackIsLoggedAndTheWorkerGoesOn) {
  CapturingSink sink;
  Post([] { throw std::runtime_error("boom"); });
  Post([] { throw 7; });
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (sink.errors().size() < 2 && absl::Now() < give_up) std::this_thread::yield();
  Latch after(static_cast<int>(PoolWorkerCount()) * 4);
  for (size_t i = 0; i < PoolWorkerCount() * 4; ++i) Post([&] { after.CountDown(); });
  ASSERT_TRUE(after.Wait());
  std::vector<std::string> errors = sink.errors();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Unobserved stackless callback exception: boom",
                                              "Unobserved stackless callback non-standard "
                                              "exception"}));
}

TEST(PostAt, TimersRunNoEarlierThanTheirTimeAndEqualTimesInPostingOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::pair<int, absl::Time>> late;  // (id, when it ran) of any that ran early
  Latch done(6);
  const absl::Time base = absl::Now() + absl::Milliseconds(30);
  auto record = [&](int id, absl::Time when) {
    PostAt(when, [&, id, when] {
      const absl::Time now = absl::Now();
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(id);
        if (now < when) late.emplace_back(id, now);
      }
      done.CountDown();
    });
  };
  record(5, base + absl::Milliseconds(120));
  record(3, base + absl::Milliseconds(60));
  record(0, base);
  record(4, base + absl::Milliseconds(60));
  record(-1, base - absl::Hours(1));  // already due
  record(1, base);
  ASSERT_TRUE(done.Wait());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(late.empty());
  ASSERT_EQ(order.size(), 6u);
  // Callbacks due together are queued in posting order; with one worker they also run in it.
  if (PoolWorkerCount() == 1) {
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 3, 4, 5}));
  }
}

TEST(Pool, WorkFromOutsideWakesAParkedPoolInTime) {
  // Every worker parks with a back-off well above the bound: only a wake gets the work run.
  const struct {
    const char* name;
    void (*add)(Latch* done);
  } kCases[] = {
      {"timer",
       [](Latch* done) {
         PostAt(absl::Now() + absl::Milliseconds(20), [=] { done->CountDown(); });
       }},
      {"post", [](Latch* done) { Post([=] { done->CountDown(); }); }},
      {"fiber",
       [](Latch* done) {
         Fiber::StartDetached(std::make_unique<Fiber>(
             Fiber::Unstarted{}, [=] { done->CountDown(); }, TreeOptions{}));
       }},
  };
  internal::WorkerPool* pool = internal::GetWorkerPool();
  const uint64_t all =
      pool->worker_count == 64 ? ~uint64_t{0} : (uint64_t{1} << pool->worker_count) - 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::Time give_up = absl::Now() + absl::Seconds(30);
    while (pool->parked_mask.load() != all && absl::Now() < give_up) std::this_thread::yield();
    thread::SleepFor(absl::Milliseconds(400));  // an OS-thread sleep: the back-offs grow meanwhile
    Latch done(1);
    const absl::Time start = absl::Now();
    c.add(&done);
    ASSERT_TRUE(done.Wait());
    EXPECT_LT(absl::Now() - start, absl::Milliseconds(300));
  }
}

TEST(Fiber, RunsOnAWorkerAndFindsItself) {
  std::atomic<Fiber*> seen{nullptr}, current{nullptr};
  std::atomic<int> worker{-2};
  Fiber* fiber_ptr = nullptr;
  auto fiber = StartRoot([&] {
    seen = GetCurrentFiberPtr();
    current = Fiber::Current();
    worker = ThisWorkerIndex();
    EXPECT_NE(CurrentFiberDiagnostics(), nullptr);
    SetCurrentFiberName("renamed fiber");
  });
  fiber_ptr = fiber.get();
  fiber->Join();
  EXPECT_EQ(seen.load(), fiber_ptr);
  EXPECT_EQ(current.load(), fiber_ptr);
  EXPECT_GE(worker.load(), 0);
  EXPECT_STREQ(fiber->diagnostics()->name, "renamed fiber");
  EXPECT_NE(fiber->diagnostics()->context.load(), nullptr);
  EXPECT_NE(fiber->diagnostics()->stack_hi.load(), nullptr);
  EXPECT_EQ(static_cast<const char*>(fiber->diagnostics()->stack_hi.load()) -
                static_cast<const char*>(fiber->diagnostics()->stack_lo.load()),
            512 * 1024);
}

TEST(Fiber, MovesBetweenWorkersAndStillFindsItself) {
  if (PoolWorkerCount() < 2 || StealingOff()) GTEST_SKIP() << "needs two workers that steal";
  std::atomic<bool> moved{false}, mismatch{false};
  // occupied: an occupier is queued or spinning; outstanding: occupiers not yet returned.
  std::atomic<bool> occupied{false};
  std::atomic<int> outstanding{0};
  std::set<int> workers;
  auto fiber = StartRoot([&] {
    Fiber* self = GetCurrentFiberPtr();
    const int first = ThisWorkerIndex();
    workers.insert(first);
    const absl::Time give_up = absl::Now() + absl::Seconds(30);
    while (ThisWorkerIndex() == first && absl::Now() < give_up) {
      // Occupy this worker's loop so that another worker takes this fiber when it yields. Posted
      // callbacks can be stolen too: one that another worker took would occupy the wrong worker,
      // so it steps aside at once and the next turn of this loop posts a new one.
      if (!occupied.exchange(true)) {
        outstanding.fetch_add(1);
        Post([&, first, give_up] {
          if (ThisWorkerIndex() == first) {
            while (!moved.load() && absl::Now() < give_up) std::this_thread::yield();
          }
          occupied = false;
          outstanding.fetch_sub(1);
        });
      }
      thread::SleepFor(absl::ZeroDuration());
      if (GetCurrentFiberPtr() != self || Fiber::Current() != self) mismatch = true;
    }
    workers.insert(ThisWorkerIndex());
    if (GetCurrentFiberPtr() != self || CurrentFiberDiagnostics() != self->diagnostics()) {
      mismatch = true;
    }
    moved = true;
  });
  fiber->Join();
  // The occupiers refer to this frame; each returns once `moved` is set.
  const absl::Time limit = absl::Now() + absl::Seconds(60);
  while (outstanding.load() > 0 && absl::Now() < limit) std::this_thread::yield();
  ASSERT_EQ(outstanding.load(), 0);
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(workers.size(), 2u);
}

TEST(Fiber, WithoutStealingAFiberStaysOnItsWorker) {
  if (!StealingOff()) GTEST_SKIP() << "for the K27_POOL_NO_STEAL registration";
  std::atomic<bool> moved{false};
  Latch done(20);
  std::vector<std::unique_ptr<Fiber>> fibers;
  for (int i = 0; i < 20; ++i) {
    fibers.push_back(StartRoot([&] {
      const int first = ThisWorkerIndex();
      for (int k = 0; k < 200; ++k) {
        thread::SleepFor(k % 2 == 0 ? absl::ZeroDuration() : absl::Microseconds(50));
        if (ThisWorkerIndex() != first) moved = true;
      }
      done.CountDown();
    }));
  }
  ASSERT_TRUE(done.Wait());
  for (auto& f : fibers) f->Join();
  EXPECT_FALSE(moved.load());
}

TEST(Fiber, JoinWaitsForADetachedGrandchild) {
  std::atomic<bool> grandchild_done{false};
  auto root = StartRoot([&] {
    Fiber::StartDetached(std::make_unique<Fiber>(
        Fiber::Unstarted{},
        [&] {
          thread::SleepFor(absl::Milliseconds(20));
          grandchild_done = true;
        },
        Fiber::Current()));
  });
  root->Join();
  EXPECT_TRUE(grandchild_done.load());
}

TEST(Fiber, JoinsWaitForTheWholeTree) {
  std::atomic<int> leaves{0};
  auto root = StartRoot([&] {
    std::vector<std::unique_ptr<Fiber>> children;
    for (int i = 0; i < 4; ++i) {
      children.push_back(StartChild([&] {
        std::vector<std::unique_ptr<Fiber>> grandchildren;
        for (int j = 0; j < 4; ++j) {
          grandchildren.push_back(StartChild([&] {
            thread::SleepFor(absl::Milliseconds(2));
            ++leaves;
          }));
        }
        for (auto& g : grandchildren) g->Join();
      }));
    }
    for (auto& c : children) c->Join();
    EXPECT_EQ(leaves.load(), 16);
  });
  root->Join();
  EXPECT_EQ(leaves.load(), 16);
}

TEST(Fiber, CancelReachesRunningSubtreeAndLaterChildren) {
  std::atomic<int> waiting{0}, exited{0}, born_cancelled{0};
  auto root = StartRoot([&] {
    std::vector<std::unique_ptr<Fiber>> children;
    for (int i = 0; i < 3; ++i) {
      children.push_back(StartChild([&] {
        std::vector<std::unique_ptr<Fiber>> grandchildren;
        for (int j = 0; j < 3; ++j) {
          grandchildren.push_back(StartChild([&] {
            ++waiting;
            while (!IsFiberCancelled(GetCurrentFiberPtr())) thread::SleepFor(absl::Milliseconds(1));
            ++exited;
          }));
        }
        while (!IsFiberCancelled(GetCurrentFiberPtr())) thread::SleepFor(absl::Milliseconds(1));
        auto late = StartChild([&] {
          if (IsFiberCancelled(GetCurrentFiberPtr())) ++born_cancelled;
        });
        late->Join();
        for (auto& g : grandchildren) g->Join();
      }));
    }
    for (auto& c : children) c->Join();
  });
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (waiting.load() < 9 && absl::Now() < give_up) std::this_thread::yield();
  ASSERT_EQ(waiting.load(), 9);
  EXPECT_EQ(exited.load(), 0);
  root->Cancel();
  root->Join();
  EXPECT_EQ(exited.load(), 9);
  EXPECT_EQ(born_cancelled.load(), 3);
}

// Sum of 0 .. size-1 over a tree of fibers with `div` children each, joined by their parents.
int64_t Skynet(int64_t num, int64_t size, int div) {
  if (size == 1) return num;
  std::vector<std::unique_ptr<Fiber>> children;
  std::vector<int64_t> sums(div);
  for (int i = 0; i < div; ++i) {
    const int64_t sub = num + i * (size / div);
    children.push_back(
        StartChild([&sums, i, sub, size, div] { sums[i] = Skynet(sub, size / div, div); }));
  }
  int64_t total = 0;
  for (int i = 0; i < div; ++i) {
    children[i]->Join();
    total += sums[i];
  }
  return total;
}

// ThreadSanitizer counts every live fiber against its limit of about 8000 threads.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kSkynetLeaves = 1000;
#else
constexpr int64_t kSkynetLeaves = 10000;
#endif

TEST(Fiber, SkynetSumsATreeOfLeaves) {
  const uint64_t live = LiveFiberCountForTesting();
  int64_t sum = 0;
  auto root = StartRoot([&] { sum = Skynet(0, kSkynetLeaves, 10); }, 32 * 1024);
  root->Join();
  EXPECT_EQ(sum, kSkynetLeaves * (kSkynetLeaves - 1) / 2);
  root.reset();
  EXPECT_TRUE(AwaitLiveFibers(live));
}

TEST(Fiber, ReapedByTheWorkersWithoutBlockingThem) {
  constexpr int kFibers = 200;
  Latch reaped(kFibers);
  PermanentEvent release;
  for (int i = 0; i < kFibers; ++i) {
    ReapWhenFinished(StartRoot([&] { SelectUntil(absl::InfiniteFuture(), {{&release}}); }),
                     [&] { reaped.CountDown(); });
  }
  // Unfinished fibers sit in the list while the workers go on serving callbacks.
  Latch served(50);
  for (int i = 0; i < 50; ++i) Post([&] { served.CountDown(); });
  ASSERT_TRUE(served.Wait());
  EXPECT_EQ(PendingReapCount(), static_cast<size_t>(kFibers));
  release.Notify();
  ASSERT_TRUE(reaped.Wait());
  EXPECT_EQ(PendingReapCount(), 0u);
}

TEST(Fiber, MutexAndCondVarHandOffBetweenFibers) {
  Mutex mu;
  CondVar cv;
  int turn = 0;  // guarded by mu
  constexpr int kRounds = 2000;
  auto player = [&](int me) {
    return [&, me] {
      for (int i = 0; i < kRounds; ++i) {
        mu.Lock();
        while (turn % 2 != me) cv.Wait(&mu);
        ++turn;
        cv.Signal();
        mu.Unlock();
      }
    };
  };
  auto a = StartRoot(player(0));
  auto b = StartRoot(player(1));
  a->Join();
  b->Join();
  EXPECT_EQ(turn, 2 * kRounds);
}

// Fibers on every worker and plain threads take one mutex, some of them yielding while they hold
// it so that the others queue behind them: nobody is ever inside with another, and every queued
// waiter gets the lock (a lost wake would leave a Join waiting until the test's time-out).
TEST(Fiber, MutexExcludesAndWakesEveryWaiterUnderContention) {
  Mutex mu;
  bool inside = false;  // guarded by mu
  int64_t total = 0;    // guarded by mu
  std::atomic<int> overlaps{0};
  constexpr int kFibers = 16, kThreads = 2, kRounds = 2000;
  auto body = [&](int who) {
    for (int i = 0; i < kRounds; ++i) {
      mu.Lock();
      if (inside) overlaps.fetch_add(1);
      inside = true;
      ++total;
      if ((i + who) % 8 == 0) thread::SleepFor(absl::ZeroDuration());
      inside = false;
      mu.Unlock();
    }
  };
  std::vector<std::unique_ptr<Fiber>> fibers;
  for (int f = 0; f < kFibers; ++f) fibers.push_back(StartRoot([&, f] { body(f); }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { body(kFibers + t); });
  for (auto& fiber : fibers) fiber->Join();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  mu.Lock();
  EXPECT_EQ(total, int64_t{(kFibers + kThreads) * kRounds});
  mu.Unlock();
}

// The fiber that takes a mutex last may destroy it at once, even while the fiber that released it
// is still waking it up (a parent's join takes its child's mutex, then frees the child). A release
// that touched the mutex after freeing it would be a use after free, which the sanitizer builds
// report.
TEST(Fiber, AMutexMayBeDestroyedByWhoeverTakesItNext) {
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    auto* mu = new Mutex;
    std::atomic<bool> holding{false};
    mu->Lock();
    auto taker = StartRoot([&] {
      holding.store(true);
      mu->Lock();  // contended: waits for the release below
      mu->Unlock();
      delete mu;
    });
    while (!holding.load()) std::this_thread::yield();
    if (i % 2 == 0) std::this_thread::yield();  // now and then the taker is queued already
    mu->Unlock();
    taker->Join();
  }
}

// Producers and consumers on fibers and plain threads share a small buffer: a signal that finds no
// waiter costs nothing, and one that finds a waiter must wake it. Every item is taken exactly once,
// and no consumer waits out its generous deadline while items remain, which a lost signal would
// cause.
TEST(Fiber, CondVarSignalsReachWaitersOnFibersAndThreads) {
  Mutex mu;
  CondVar not_empty, not_full;
  std::vector<int> buffer;  // guarded by mu
  int produced = 0;         // guarded by mu
  int timeouts = 0;         // guarded by mu
  constexpr int kProducers = 3, kConsumers = 3, kItems = 3000, kCapacity = 4;
  constexpr int kTotal = kProducers * kItems;
  std::vector<std::atomic<int>> taken(kTotal);
  auto produce = [&](int who) {
    for (int i = 0; i < kItems; ++i) {
      mu.Lock();
      while (buffer.size() >= kCapacity) not_full.Wait(&mu);
      buffer.push_back(who * kItems + i);
      ++produced;
      mu.Unlock();
      not_empty.Signal();
    }
  };
  auto consume = [&](int count) {
    for (int i = 0; i < count; ++i) {
      mu.Lock();
      while (buffer.empty()) {
        if (not_empty.WaitWithDeadline(&mu, absl::Now() + absl::Seconds(60)) && buffer.empty()) {
          ++timeouts;
          mu.Unlock();
          return;
        }
      }
      const int item = buffer.back();
      buffer.pop_back();
      not_full.Signal();
      mu.Unlock();
      taken[item].fetch_add(1);
    }
  };
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<std::thread> threads;
  // One producer and one consumer are plain threads, the rest fibers.
  threads.emplace_back([&] { produce(0); });
  threads.emplace_back([&] { consume(kItems); });
  for (int p = 1; p < kProducers; ++p) fibers.push_back(StartRoot([&, p] { produce(p); }));
  for (int c = 1; c < kConsumers; ++c) fibers.push_back(StartRoot([&] { consume(kItems); }));
  for (auto& fiber : fibers) fiber->Join();
  for (auto& thread : threads) thread.join();
  mu.Lock();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(produced, kTotal);
  EXPECT_TRUE(buffer.empty());
  mu.Unlock();
  int wrong = 0;
  for (const std::atomic<int>& t : taken) wrong += t.load() != 1;
  EXPECT_EQ(wrong, 0);
}

// Hog is a way for fibers to keep a worker busy without ever waiting for anything outside it; it
// runs until `stop` is set or a generous bound passes.
struct Hog {
  const char* name;
  void (*run)(std::atomic<bool>& stop, absl::Time give_up);
};

const Hog kHogs[] = {
    {"keeps yielding",
     [](std::atomic<bool>& stop, absl::Time give_up) {
       while (!stop.load() && absl::Now() < give_up) thread::SleepFor(absl::ZeroDuration());
     }},
    {"keeps yielding through Boost.Fiber",
     [](std::atomic<bool>& stop, absl::Time give_up) {
       while (!stop.load() && absl::Now() < give_up) boost::this_fiber::yield();
     }},
    {"keeps starting and joining children",
     [](std::atomic<bool>& stop, absl::Time give_up) {
       while (!stop.load() && absl::Now() < give_up) StartChild([] {})->Join();
     }},
    {"keeps starting children and yielding",
     [](std::atomic<bool>& stop, absl::Time give_up) {
       while (!stop.load() && absl::Now() < give_up) {
         Fiber::StartDetached(std::make_unique<Fiber>(
             Fiber::Unstarted{}, [] {}, Fiber::Current()));
         boost::this_fiber::yield();
       }
     }},
    {"two fibers waking each other",
     [](std::atomic<bool>& stop, absl::Time give_up) {
       Mutex mu;
       CondVar cv;
       int turn = 0;
       auto player = [&](int me) {
         mu.Lock();
         while (!stop.load() && absl::Now() < give_up) {
           if (turn % 2 == me) {
             ++turn;
             cv.Signal();
           } else {
             cv.Wait(&mu);
           }
         }
         cv.Signal();
         mu.Unlock();
       };
       auto other = StartChild([&] { player(1); });
       player(0);
       other->Join();
     }},
};

TEST(Fiber, AQueuedFiberRunsWhileOthersHogItsWorker) {
  // Two victims: one the hog itself started, which waits among the fibers its worker readied, and
  // one started from outside the pool, which waits in a worker's queue. Each must run while the
  // hog goes on; the hog stops only when both have run (or the bound passes, and the test fails).
  // With one worker, or stealing off, nobody else can take them.
  const uint64_t live = LiveFiberCountForTesting();
  for (const Hog& hog : kHogs) {
    SCOPED_TRACE(hog.name);
    std::atomic<bool> inner_ran{false}, outer_ran{false}, stop{false};
    const absl::Time give_up = absl::Now() + absl::Seconds(60);
    PermanentEvent hogging;
    auto root = StartRoot([&] {
      auto inner = StartChild([&] { inner_ran = true; });
      hogging.Notify();
      hog.run(stop, give_up);
      inner->Join();
    });
    SelectUntil(absl::InfiniteFuture(), {{&hogging}});
    auto outer = StartRoot([&] { outer_ran = true; });
    outer->Join();
    while (!inner_ran.load() && absl::Now() < give_up) std::this_thread::yield();
    stop = true;
    root->Join();
    EXPECT_TRUE(inner_ran.load());
    EXPECT_TRUE(outer_ran.load());
    EXPECT_LT(absl::Now(), give_up);
    root.reset();
    outer.reset();
    EXPECT_TRUE(AwaitLiveFibers(live));
  }
}

TEST(Pool, PostsAndFibersThatSleepAllRunExactlyOnce) {
  // Bursts of work from outside threads and from fibers, with pauses in between that let the
  // workers spin out and park: a wake lost on the way to a parking worker leaves an item unrun
  // (the latch's bound fails the test), a fiber taken twice runs twice.
  constexpr int kPosters = 4;
#if defined(__SANITIZE_THREAD__)
  constexpr int kBursts = 40, kPerBurst = 10;  // fewer fibers alive than the sanitizer's limit
#else
  constexpr int kBursts = 200, kPerBurst = 25;
#endif
  constexpr int kPerPoster = kBursts * kPerBurst;
  const uint64_t live = LiveFiberCountForTesting();
  // Each posted item is a callback that posts another from its worker, and a fiber that starts a
  // child; every one of those marks its own slot.
  std::vector<std::atomic<int>> ran(kPosters * kPerPoster * 4);
  Latch done(kPosters * kPerPoster * 4);
  auto mark = [&](int slot) {
    ran[slot]++;
    done.CountDown();
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int b = 0; b < kBursts; ++b) {
        for (int k = 0; k < kPerBurst; ++k) {
          const int n = p * kPerPoster + b * kPerBurst + k;
          const int item = n * 4;
          Post([&, item] {
            mark(item);
            Post([&, item] { mark(item + 3); });
          });
          Fiber::StartDetached(std::make_unique<Fiber>(
              Fiber::Unstarted{},
              [&, n, item] {
                if (n % 2 == 0) thread::SleepFor(absl::Microseconds(n % 200));
                Fiber::StartDetached(std::make_unique<Fiber>(
                    Fiber::Unstarted{},
                    [&, n, item] {
                      if (n % 3 == 0) boost::this_fiber::yield();
                      mark(item + 2);
                    },
                    Fiber::Current()));
                mark(item + 1);
              },
              TreeOptions{}));
        }
        // Long enough, now and then, for the pool to go idle; correctness never depends on it.
        std::this_thread::sleep_for(std::chrono::microseconds(b % 4 == 0 ? 2000 : 50));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_TRUE(done.Wait());
  for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].load(), 1) << "item " << i;
  EXPECT_TRUE(AwaitLiveFibers(live));
}

TEST(Fiber, SelectOnEventsHandsATokenBackAndForth) {
  constexpr int kRounds = 500;
  std::vector<std::unique_ptr<PermanentEvent>> ping(kRounds), pong(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    ping[i] = std::make_unique<PermanentEvent>();
    pong[i] = std::make_unique<PermanentEvent>();
  }
  PermanentEvent never;
  int count = 0;
  auto a = StartRoot([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping[i]->Notify();
      ASSERT_EQ(SelectUntil(absl::InfiniteFuture(), {{&never}, {pong[i].get()}}), 1);
    }
  });
  auto b = StartRoot([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(SelectUntil(absl::Now() + absl::Seconds(60), {{ping[i].get()}, {&never}}), 0);
      ++count;
      pong[i]->Notify();
    }
  });
  a->Join();
  b->Join();
  EXPECT_EQ(count, kRounds);
  EXPECT_EQ(never.WaiterCountForTesting(), 0u);
}

TEST(Fiber, SleepHoldsOnlyTheFiberAndTimesOutOnTime) {
  // One worker: a sleeping fiber must not keep another fiber from running on it.
  // The sleeper naps until the other fiber has run; a sleep that held the worker would keep it
  // from ever running, and the bound would end the wait with a failure.
  std::atomic<bool> other_ran{false};
  auto sleeper = StartRoot([&] {
    const absl::Time start = absl::Now();
    thread::SleepFor(absl::Milliseconds(30));
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(30));
    const absl::Time give_up = start + absl::Seconds(60);
    while (!other_ran.load() && absl::Now() < give_up) thread::SleepFor(absl::Milliseconds(1));
    EXPECT_TRUE(other_ran.load());
  });
  auto other = StartRoot([&] { other_ran = true; });
  other->Join();
  sleeper->Join();
  Mutex mu;
  CondVar cv;
  auto waiter = StartRoot([&] {
    mu.Lock();
    const absl::Time deadline = absl::Now() + absl::Milliseconds(15);
    EXPECT_TRUE(cv.WaitWithDeadline(&mu, deadline));
    EXPECT_GE(absl::Now(), deadline);
    mu.Unlock();
  });
  waiter->Join();
}

TEST(Fiber, ManyOutsideThreadsStartAndJoin) {
  std::vector<std::thread> threads;
  std::atomic<int> ran{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto f = StartRoot([&] { ++ran; });
        f->Join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ran.load(), 1200);
}

TEST(Stacks, SizesAndCacheReuse) {
  // The workers may still be releasing the stacks of earlier tests' fibers (512 KiB and 32 KiB)
  // into the shared cache: the round trip through the cache is checked at sizes no other fiber of
  // this binary uses, where nobody else can release or take a stack meanwhile.
  const struct {
    size_t requested, size;
    bool cached, round_trip;
  } cases[] = {{0, 512 * 1024, true, false},        {1000, 32 * 1024, true, false},
               {32 * 1024, 32 * 1024, true, false}, {65536, 65536, true, true},
               {100000, 100000, false, true},       {128 * 1024, 128 * 1024, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(internal::FiberStackSize(c.requested), c.size);
    EXPECT_EQ(internal::CachedStackCapacity(c.size) != 0, c.cached);
    if (!c.round_trip) continue;
    void* top = internal::AllocateStack(c.size);
    const size_t before = internal::CachedStackCount(c.size);
    internal::ReleaseStack(c.size, top);
    if (c.cached) {
      EXPECT_EQ(internal::CachedStackCount(c.size), before + 1);
      EXPECT_EQ(internal::AllocateStack(c.size), top);  // the freed stack comes back
      internal::ReleaseStack(c.size, top);
    } else {
      EXPECT_EQ(internal::CachedStackCount(c.size), 0u);
    }
  }
  EXPECT_EQ(internal::CachedStackCapacity(128), 32768u);
  EXPECT_EQ(internal::CachedStackCapacity(512 * 1024), 32u);
}

TEST(Stacks, ThirtyThreeDefaultStacksLeaveThirtyTwoInTheCache) {
  PermanentEvent release;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::atomic<int> running{0};
  for (int i = 0; i < 33; ++i) {
    fibers.push_back(StartRoot([&] {
      ++running;
      SelectUntil(absl::InfiniteFuture(), {{&release}});
    }));
  }
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (running.load() < 33 && absl::Now() < give_up) std::this_thread::yield();
  ASSERT_EQ(running.load(), 33);
  release.Notify();
  for (auto& f : fibers) f->Join();
  fibers.clear();  // the last references to the contexts: stacks go back
  // A worker may still be releasing a context it held when the fiber ended.
  while (internal::CachedStackCount(512 * 1024) < 32 && absl::Now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(internal::CachedStackCount(512 * 1024), 32u);
}

TEST(ParkGuard, HooksRunAroundIdleWaitsAndOneHookRemovesThem) {
  PoolWorkerCount();  // the pool must exist for its workers to park
  static std::atomic<int> parks{0}, unparks{0}, bad_tokens{0};
  SetSchedulerParkGuard({[] { return static_cast<uint64_t>(++parks) + 1000; },
                         [](uint64_t token) {
                           if (token <= 1000) ++bad_tokens;
                           ++unparks;
                         }});
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (unparks.load() < 3 && absl::Now() < give_up) std::this_thread::yield();
  EXPECT_GE(unparks.load(), 3);
  SetSchedulerParkGuard({[] { return uint64_t{0}; }, nullptr});  // removes the guard
  const int settled_parks = parks.load();
  const int settled_unparks = unparks.load();
  // Each parked thread finishes at most the idle wait it was in (50 ms at most).
  thread::SleepFor(absl::Milliseconds(300));
  EXPECT_LE(parks.load(), settled_parks + static_cast<int>(PoolWorkerCount()) + 1);
  EXPECT_LE(unparks.load(), settled_unparks + static_cast<int>(PoolWorkerCount()) + 1);
  EXPECT_EQ(bad_tokens.load(), 0);
}

TEST(Pool, IdleWorkersBackOffFromFiftyMillisecondsToOneSecond) {
  if (PoolWorkerCount() != 1) GTEST_SKIP() << "timed once, in the one-worker registration";
  Latch done(1);
  Post([&] { done.CountDown(); });
  ASSERT_TRUE(done.Wait());
  // The first park after the work starts at 50 ms; then let the back-off reach one second twice.
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (internal::ParkBackoffForTesting(0).back() != absl::Milliseconds(50)) {
    ASSERT_LT(absl::Now(), give_up);
    thread::SleepFor(absl::Milliseconds(5));
  }
  std::vector<absl::Duration> backoffs;
  for (;;) {
    backoffs = internal::ParkBackoffForTesting(0);
    const size_t n = backoffs.size();
    if (n >= 2 && backoffs[n - 1] == absl::Seconds(1) && backoffs[n - 2] == absl::Seconds(1)) {
      break;
    }
    ASSERT_LT(absl::Now(), give_up);
    thread::SleepFor(absl::Milliseconds(20));
  }
  const std::vector<absl::Duration> expected = {absl::Milliseconds(50),  absl::Milliseconds(100),
                                                absl::Milliseconds(200), absl::Milliseconds(400),
                                                absl::Milliseconds(800), absl::Seconds(1),
                                                absl::Seconds(1)};
  ASSERT_GE(backoffs.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), backoffs.end() - expected.size()));
  // Work resets the back-off.
  Latch again(1);
  Post([&] { again.CountDown(); });
  ASSERT_TRUE(again.Wait());
  while (internal::ParkBackoffForTesting(0).back() != absl::Milliseconds(50)) {
    ASSERT_LT(absl::Now(), give_up);
    thread::SleepFor(absl::Milliseconds(5));
  }
}

TEST(PoolDeathTest, SegmentedStacksAreRefused) {
  EXPECT_DEATH(
      {
        Fiber fiber(
            Fiber::Unstarted{}, [] {}, TreeOptions{.stack_size = 0, .stack_kind = 1, .name = {}});
        fiber.Start();
      },
      "Segmented stacks are not supported\\. You need to compile Boost with "
      "BOOST_USE_SEGMENTED_STACKS\\.");
}

}  // namespace
}  // namespace thread
