// The pool's parts that need no running pool (work queues, the choice of a worker, waking, the
// statistics text, the pin list), and its configuration from the environment, each case in a
// fresh process since the pool reads the environment once.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/pool_config.h"
#include "thread/thread/internal/pool_stats.h"
#include "thread/thread/internal/stacks.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/internal/wake.h"
#include "thread/thread/internal/worker.h"
#include "thread/thread/thread_pool.h"

namespace thread {
namespace {

using internal::WorkQueue;

// The default ring holds 256 items, so the 257th push is the first to spill into the overflow.
// While anything waits there, later pushes must join it, or a newer item would come out before an
// older one.
TEST(WorkQueue, OverflowKeepsPostingOrder) {
  auto queue = std::make_unique<WorkQueue<int>>();
  for (int i = 0; i < 257; ++i) queue->Push(i);
  EXPECT_EQ(queue->OverflowCountForTesting(), 1u);
  int out = -1;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(queue->Pop(out));
    EXPECT_EQ(out, i);
  }
  // The ring has room again, but nothing may overtake the item waiting in the overflow.
  for (int i = 257; i < 300; ++i) queue->Push(i);
  // One item was waiting already and 257 to 299 adds 43, so 44, although the ten pops had freed
  // ten cells in the ring.
  EXPECT_EQ(queue->OverflowCountForTesting(), 44u);
  for (int i = 10; i < 300; ++i) {
    ASSERT_TRUE(queue->Pop(out));
    ASSERT_EQ(out, i);
  }
  // An empty queue answers false instead of waiting, so callers have to poll or park by
  // themselves.
  EXPECT_FALSE(queue->Pop(out));
  EXPECT_EQ(queue->OverflowCountForTesting(), 0u);
  queue->Push(300);  // once emptied, the ring takes pushes again
  EXPECT_EQ(queue->OverflowCountForTesting(), 0u);
  ASSERT_TRUE(queue->Pop(out));
  EXPECT_EQ(out, 300);
}

// A ring of 8 cells makes the spill easy to trace: after 11 pushes and a batch of 3, the ring
// still holds 3 to 7 and the overflow 8 to 10.
TEST(WorkQueue, PopBatchTakesTheOldestRunThenTheOverflow) {
  auto queue = std::make_unique<WorkQueue<int, 8>>();
  std::vector<int> out;
  auto sink = [&](int x) { out.push_back(x); };
  // On an empty queue the sink is not called, which the exact comparison of `out` after the next
  // batch confirms.
  EXPECT_EQ(queue->PopBatch(4, sink), 0u);
  EXPECT_TRUE(queue->EmptyHint());
  for (int i = 0; i < 11; ++i) queue->Push(i);  // 8 in the ring, 3 in the overflow
  EXPECT_FALSE(queue->EmptyHint());
  EXPECT_EQ(queue->SizeHint(), 11u);
  EXPECT_EQ(queue->PopBatch(3, sink), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  out.clear();
  // The rest of the ring, then the overflow in the same batch, never more than the ring holds.
  EXPECT_EQ(queue->PopBatch(100, sink), 8u);
  EXPECT_EQ(out, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(queue->EmptyHint());
  EXPECT_EQ(queue->OverflowCountForTesting(), 0u);
  // Around the end of the ring.
  out.clear();
  for (int i = 11; i < 17; ++i) queue->Push(i);
  // The limit is an upper bound: with six items queued, a request for eight returns six at once.
  EXPECT_EQ(queue->PopBatch(8, sink), 6u);
  EXPECT_EQ(out, (std::vector<int>{11, 12, 13, 14, 15, 16}));
}

// Each item's value is also its slot in `taken`, so a lost item leaves a 0 and a duplicate a 2.
// Consumers stop on the shared `remaining` count, not on an empty queue, because producers may
// still be pushing.
TEST(WorkQueue, ManyProducersAndConsumersTakeEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kItems = 20000;
  auto queue = std::make_unique<WorkQueue<int>>();
  std::vector<std::atomic<int>> taken(kProducers * kItems);
  std::atomic<int> remaining{kProducers * kItems};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producers write disjoint ranges: item 5 of producer 2 is 2 * 20000 + 5 = 40005.
      for (int i = 0; i < kItems; ++i) queue->Push(p * kItems + i);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    // Order is not checked here: a pop that meets a cell still being written takes the ring for
    // empty and may take an overflow item ahead of older ones in the ring.
    // Half the consumers take batches of up to 1 + c items.
    threads.emplace_back([&, c] {
      int item;
      while (remaining.load() > 0) {
        if (c % 2 == 0) {
          // A failed pop proves nothing about the end of the work, so the consumer looks at
          // `remaining` again and retries.
          if (!queue->Pop(item)) continue;
          taken[item]++;
          remaining--;
        } else {
          // Consumers 1 and 3 ask for up to 2 and 4 items. The sink has marked the whole batch
          // before `remaining` drops, so the count reaches zero only after the marks are made.
          const size_t n = queue->PopBatch(1 + c, [&](int x) { taken[x]++; });
          remaining -= static_cast<int>(n);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::atomic<int>& t : taken) ASSERT_EQ(t.load(), 1);
}

using internal::LocalDeque;

// The owner works at the new end and thieves at the old end. From 0 to 4, the alternating takes
// give 4, 0, 3, 1 and 2, so the two ends meet at the last item.
TEST(LocalDeque, OwnerTakesNewestThievesOldestAndAFullDequeRefuses) {
  auto deque = std::make_unique<LocalDeque<int>>();
  int out = -1;
  EXPECT_FALSE(deque->Pop(out));
  EXPECT_FALSE(deque->Steal(out));
  EXPECT_TRUE(deque->EmptyForOwner());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(deque->Push(i));
  EXPECT_FALSE(deque->EmptyForOwner());
  ASSERT_TRUE(deque->Pop(out));
  EXPECT_EQ(out, 4);
  ASSERT_TRUE(deque->Steal(out));
  EXPECT_EQ(out, 0);
  // The index serves as a progress mark for the old end: a pop at the new end leaves it alone
  // while other items remain, and a steal changes it.
  const int64_t oldest = deque->OldestIndex();
  ASSERT_TRUE(deque->Pop(out));
  EXPECT_EQ(out, 3);
  EXPECT_EQ(deque->OldestIndex(), oldest);  // only taking the oldest moves it
  ASSERT_TRUE(deque->Steal(out));
  EXPECT_EQ(out, 1);
  EXPECT_NE(deque->OldestIndex(), oldest);
  ASSERT_TRUE(deque->Pop(out));
  EXPECT_EQ(out, 2);
  EXPECT_TRUE(deque->EmptyForOwner());
  EXPECT_FALSE(deque->Pop(out));
  EXPECT_FALSE(deque->Steal(out));

  // Full after kCells live items, wherever the ring's indices stand; room again after a take.
  for (int64_t i = 0; i < LocalDeque<int>::kCells; ++i)
    ASSERT_TRUE(deque->Push(static_cast<int>(i)));
  // A refused push must leave the contents untouched; the takes below find every earlier item and
  // no -1.
  EXPECT_FALSE(deque->Push(-1));
  ASSERT_TRUE(deque->Steal(out));
  EXPECT_EQ(out, 0);
  // The steal freed exactly one cell. This item is now the newest, so the owner gets it back
  // before the older ones.
  EXPECT_TRUE(deque->Push(-2));
  ASSERT_TRUE(deque->Pop(out));
  EXPECT_EQ(out, -2);
  // Counts down because the owner takes the newest first, and stops at 1 because 0 was stolen
  // above.
  for (int64_t i = LocalDeque<int>::kCells - 1; i >= 1; --i) {
    ASSERT_TRUE(deque->Pop(out));
    ASSERT_EQ(out, i);
  }
  EXPECT_FALSE(deque->Pop(out));
}

// Push and Pop are called from the test's own thread alone, while the other threads only steal.
// That split is the deque's contract, so a second thread calling Push or Pop here would break the
// test itself.
TEST(LocalDeque, OwnerAndThievesTakeEveryItemOnce) {
  // The owner pushes in bursts and pops some of each burst back while thieves steal, so that the
  // owner and a thief often race for the last item.
  constexpr int kThieves = 3, kItems = 200000;
  auto deque = std::make_unique<LocalDeque<int>>();
  std::vector<std::atomic<int>> taken(kItems);
  std::atomic<int> remaining{kItems};
  std::vector<std::thread> thieves;
  for (int t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&] {
      int item;
      while (remaining.load() > 0) {
        // Steal may fail because the deque is empty for the moment, so a thief keeps trying until
        // every item is accounted for.
        if (!deque->Steal(item)) continue;
        taken[item]++;
        remaining--;
      }
    });
  }
  int item;
  for (int next = 0; next < kItems;) {
    // The burst size depends on `next`: starting from 0 it is 1, then 2 at item 1, then 4 at item
    // 3, and again 1 at item 7, as long as no push is refused. Short bursts keep the deque close
    // to empty, where owner and thieves collide.
    const int burst = 1 + next % 7;
    for (int k = 0; k < burst && next < kItems; ++k) {
      // `next` advances only when the push succeeds. On a full deque the owner takes one item to
      // make room, and the same value is offered again on a later turn, so none is skipped.
      if (deque->Push(next)) {
        ++next;
      } else if (deque->Pop(item)) {
        taken[item]++;
        remaining--;
      }
    }
    if (next % 3 == 0 && deque->Pop(item)) {
      taken[item]++;
      remaining--;
    }
  }
  // The owner helps to drain what is left. A failed pop may just mean that a thief has taken the
  // last item but not yet counted it, hence the loop on `remaining`.
  while (remaining.load() > 0) {
    if (!deque->Pop(item)) continue;
    taken[item]++;
    remaining--;
  }
  for (std::thread& t : thieves) t.join();
  for (const std::atomic<int>& t : taken) ASSERT_EQ(t.load(), 1);
}

// FakePool is a pool without threads, for the pure decisions.
struct FakePool {
  // The pool only borrows the array through a raw pointer. With no thread behind the workers,
  // nothing changes their counts or consumes a wake unless the test does it by hand.
  explicit FakePool(size_t n) : workers(new internal::Worker[n]) {
    pool.workers = workers.get();
    pool.worker_count = n;
  }
  // Sets the two counts that make up a worker's load without queuing anything, which is enough for
  // code that only compares loads.
  void Queue(size_t i, int ready, int posted) {
    workers[i].ready_count = ready;
    workers[i].posted_count = posted;
  }
  // Both marks are needed: the mask tells a waker which workers to consider, and the state lets it
  // claim one. The mask has one bit per worker, so `i` must be below 64.
  void Park(size_t i) {
    pool.parked_mask |= uint64_t{1} << i;
    workers[i].park_state = internal::Worker::kParked;
  }
  // Copies the sequence numbers in worker order, so that one comparison shows who was signalled,
  // how often, and that nobody else was.
  std::vector<uint64_t> WakeSeqs() {
    std::vector<uint64_t> seqs;
    for (size_t i = 0; i < pool.worker_count; ++i) seqs.push_back(workers[i].wake_seq.load());
    return seqs;
  }
  // Declared before `pool`, so it is destroyed after it and the pool's borrowed pointer stays
  // valid until the pool is gone.
  std::unique_ptr<internal::Worker[]> workers;
  internal::WorkerPool pool;
};

TEST(ChooseWorker, PrefersParkedIdleHotWorkersThenIdleThenRoundRobin) {
  {
    SCOPED_TRACE("parked idle worker among the hot ones");
    FakePool f(8);
    f.Queue(0, 1, 0);
    f.Park(2);
    f.Park(6);
    // Worker 1 is idle too and has a lower index, but it is not parked, so worker 2 wins.
    EXPECT_EQ(internal::ChooseWorker(&f.pool), 2u);
  }
  {
    SCOPED_TRACE("idle but none parked: the first idle one");
    FakePool f(8);
    // A posted item counts as load just as a ready fiber does, so worker 0 is not idle.
    f.Queue(0, 0, 1);
    EXPECT_EQ(internal::ChooseWorker(&f.pool), 1u);
  }
  {
    SCOPED_TRACE("hot workers busy: an idle one beyond them, parked first");
    FakePool f(8);
    for (size_t i = 0; i < 4; ++i) f.Queue(i, 2, 0);
    f.Park(7);
    // Workers 4 to 6 are idle as well; being parked puts 7 ahead of them.
    EXPECT_EQ(internal::ChooseWorker(&f.pool), 7u);
  }
  {
    SCOPED_TRACE("everyone busy: round robin");
    FakePool f(3);
    for (size_t i = 0; i < 3; ++i) f.Queue(i, 1, 0);
    std::vector<size_t> picks;
    for (int k = 0; k < 5; ++k) picks.push_back(internal::ChooseWorker(&f.pool));
    // With no worker to recruit, a cursor kept in the pool moves on by one per call and wraps at
    // the worker count.
    EXPECT_EQ(picks, (std::vector<size_t>{0, 1, 2, 0, 1}));
  }
  {
    SCOPED_TRACE("recruiting off: round robin even with idle workers");
    FakePool f(3);
    // A worker is recruited when its load is below this bound. No load is below 0, so even the
    // parked, empty worker 2 is passed over.
    f.pool.recruit_below = 0;
    f.Park(2);
    EXPECT_EQ(internal::ChooseWorker(&f.pool), 0u);
    EXPECT_EQ(internal::ChooseWorker(&f.pool), 1u);
  }
  {
    SCOPED_TRACE("recruit below 3 accepts a worker with two queued items");
    FakePool f(4);
    f.pool.recruit_below = 3;
    f.Queue(0, 2, 1);
    f.Queue(1, 1, 1);
    // The loads are 2 + 1 = 3, which is not below 3, and 1 + 1 = 2, which is. Workers 2 and 3 are
    // empty, yet the first worker under the bound is taken, not the least loaded one.
    EXPECT_EQ(internal::ChooseWorker(&f.pool), 1u);
  }
}

TEST(WakeWorker, SignalsTheHintOrTheLowestParkedUnlessSomeoneSpins) {
  {
    SCOPED_TRACE("hint parked");
    FakePool f(4);
    f.Park(1);
    f.Park(3);
    internal::WakeWorker(&f.pool, 3, false);
    // Worker 1 is parked and lower, but a parked hint takes precedence.
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0, 0, 1}));
  }
  {
    SCOPED_TRACE("hint not parked: lowest parked");
    FakePool f(4);
    f.Park(2);
    f.Park(3);
    internal::WakeWorker(&f.pool, 0, false);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0, 1, 0}));
  }
  {
    SCOPED_TRACE("a spinner will find the work, unless forced");
    FakePool f(4);
    f.Park(2);
    f.pool.spinners = 1;
    internal::WakeWorker(&f.pool, 2, false);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0, 0, 0}));
    // Force overrides the spinner check only; the next case shows that it does not override a
    // pending wake.
    internal::WakeWorker(&f.pool, 2, true);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0, 1, 0}));
  }
  {
    SCOPED_TRACE("a wake the worker has not consumed covers the next one, until it consumes it");
    FakePool f(2);
    f.Park(1);
    internal::WakeWorker(&f.pool, 1, false);
    internal::WakeWorker(&f.pool, 1, true);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 1}));
    f.workers[1].wake_pending = false;  // what the worker loop does before it looks again
    internal::WakeWorker(&f.pool, 1, false);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 2}));
  }
  {
    SCOPED_TRACE("nobody parked");
    FakePool f(2);
    // A forced wake still needs a parked worker to go to, so here it changes nothing.
    internal::WakeWorker(&f.pool, 0, true);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0}));
  }
  {
    SCOPED_TRACE("always wake: every worker, parked or not, spinners or not");
    FakePool f(3);
    f.pool.always_wake = true;
    f.pool.spinners = 1;
    f.pool.stats_enabled = true;
    internal::WakeWorker(&f.pool, 0, false);
    // In this mode the hint, the parked mask and the spinner count are all ignored, which is why
    // workers that never parked are signalled.
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{1, 1, 1}));
    EXPECT_EQ(f.workers[1].signals.load(), 1u);
    internal::WakeWorker(&f.pool, 0, false);  // even with the first wakes not consumed
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{2, 2, 2}));
  }
}

// WakeSpinner counts the worker it wakes as a spinner at once, before that worker runs. Later
// calls in the same burst see the count and stop, so one burst does not wake the whole pool.
TEST(WakeSpinner, OneWakeInFlightAtATime) {
  {
    SCOPED_TRACE("a burst wakes the lowest parked worker once");
    FakePool f(4);
    f.Park(1);
    f.Park(3);
    for (int i = 0; i < 3; ++i) internal::WakeSpinner(&f.pool);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 1, 0, 0}));
    // The claimed state marks the wake as already given; together with the raised spinner count it
    // absorbs the second and third call.
    EXPECT_EQ(f.workers[1].park_state.load(), internal::Worker::kClaimed);
    EXPECT_EQ(f.pool.spinners.load(), 1u);
    // What the woken loop does: it leaves its park, then looks for work and ends the count.
    f.pool.parked_mask &= ~uint64_t{2};
    f.workers[1].park_state = internal::Worker::kAwake;
    f.pool.spinners = 0;
    internal::WakeSpinner(&f.pool);
    // Worker 1 has left the mask and the count is back at zero, so the next wake goes to worker 3,
    // the only one still parked.
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 1, 0, 1}));
  }
  {
    SCOPED_TRACE("a spinning worker will find the work");
    FakePool f(2);
    f.Park(1);
    f.pool.spinners = 1;
    internal::WakeSpinner(&f.pool);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0}));
  }
  {
    SCOPED_TRACE("a parked worker already leaving by itself is not claimed, nor counted");
    FakePool f(3);
    f.Park(0);
    f.Park(2);
    // The mask bit is still set while the state already says awake, as for a worker between the
    // two steps of leaving its park. The claim fails and the search goes on to worker 2.
    f.workers[0].park_state = internal::Worker::kAwake;
    internal::WakeSpinner(&f.pool);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0, 1}));
    // The successful claim of worker 2 left the count at 1. Without this reset the next call would
    // return at the spinner check and never try a claim.
    f.pool.spinners = 0;
    f.workers[2].park_state = internal::Worker::kAwake;
    internal::WakeSpinner(&f.pool);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0, 1}));
    // A failed claim must not leave a spinner counted, or later calls would rely on a searcher
    // that does not exist.
    EXPECT_EQ(f.pool.spinners.load(), 0u);
  }
  {
    SCOPED_TRACE("nobody parked");
    FakePool f(2);
    internal::WakeSpinner(&f.pool);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(f.pool.spinners.load(), 0u);
  }
  {
    SCOPED_TRACE("always wake: every worker, every time");
    FakePool f(2);
    f.pool.always_wake = true;
    f.pool.spinners = 1;
    internal::WakeSpinner(&f.pool);
    internal::WakeSpinner(&f.pool);
    EXPECT_EQ(f.WakeSeqs(), (std::vector<uint64_t>{2, 2}));
  }
}

// The ratios divide by the 8 items served: parks 4 / 8 = 0.500, steals 2 / 8 = 0.250, signals 8 /
// 8 = 1.000. Worker 1 served none, hence 2/3 workers.
TEST(PoolStatistics, ExactText) {
  FakePool f(3);
  const uint64_t items[] = {5, 0, 3}, parks[] = {1, 3, 0}, hits[] = {2, 0, 0}, misses[] = {0, 1, 0},
                 steals[] = {0, 0, 2}, signals[] = {4, 4, 0};
  // A CPU of -1 means the worker is not pinned and prints as a dash.
  const int32_t cpus[] = {2, -1, 5};
  for (int i = 0; i < 3; ++i) {
    f.workers[i].items = items[i];
    f.workers[i].parks = parks[i];
    f.workers[i].spin_hits = hits[i];
    f.workers[i].spin_misses = misses[i];
    f.workers[i].steals = steals[i];
    f.workers[i].signals = signals[i];
    f.workers[i].cpu = cpus[i];
  }
  EXPECT_EQ(internal::FormatPoolStatistics(&f.pool, 7),
            "pool served 8 items across 2/3 workers: 5 0 3\n"
            "pool cpus 2 - 5\n"
            "pool fibers started 7\n"
            "pool parks 4 (0.500/item) spins 2 hit / 1 miss, steals 2 (0.250/item), signals 8 "
            "(1.000/item)\n");
  // Without items there is nothing to divide by, so each ratio prints as 0.000 even though nine
  // parks were counted.
  FakePool idle(2);
  idle.workers[0].parks = 9;
  EXPECT_EQ(internal::FormatPoolStatistics(&idle.pool, 0),
            "pool served 0 items across 0/2 workers: 0 0\n"
            "pool cpus - -\n"
            "pool fibers started 0\n"
            "pool parks 9 (0.000/item) spins 0 hit / 0 miss, steals 0 (0.000/item), signals 0 "
            "(0.000/item)\n");
}

TEST(ParsePoolAffinitySpec, Table) {
  const std::vector<int> allowed = {0, 1, 2, 3};
  // A lone "1" or "0" is a switch, not a CPU number. Lists keep the order asked for and drop
  // repeats, so "2-3,1,2" gives 2, 3, 1. CPUs outside the allowed set are left out ("2,9" gives
  // 2), but one malformed item voids the whole list, as "0-3,x" shows.
  const struct {
    const char* spec;
    std::vector<int> cpus;
  } cases[] = {
      {nullptr, {}},         {"", {}},
      {" off ", {}},         {"No", {}},
      {"false", {}},         {"0", {}},
      {"ALL", {0, 1, 2, 3}}, {" yes", {0, 1, 2, 3}},
      {"1", {0, 1, 2, 3}},   {"2-3,1,2", {2, 3, 1}},
      {"0-3,x", {}},         {"-1", {}},
      {"3-1", {}},           {" 1 ,, 2 ", {1, 2}},
      {"1 - 2", {1, 2}},     {"2,9", {2}},
      {"5-7", {}},           {"+2", {2}},
      {"3,0-1", {3, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec == nullptr ? "(null)" : c.spec);
    EXPECT_EQ(ParsePoolAffinitySpec(c.spec, allowed), c.cpus);
  }
}

TEST(ProcessAllowedCpus, IsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const std::vector<int> cpus = ProcessAllowedCpus();
  EXPECT_EQ(static_cast<int>(cpus.size()), CPU_COUNT(&set));
  for (int cpu : cpus) EXPECT_TRUE(CPU_ISSET(cpu, &set));
  EXPECT_TRUE(std::is_sorted(cpus.begin(), cpus.end()));
}

// Environment runs each case's body in a fresh process with exactly these pool variables set.
class PoolEnvironmentDeathTest : public ::testing::Test {
 protected:
  // A variable the pool reads but that is absent from this list would keep its value from the
  // caller's environment and could change the results.
  static constexpr const char* kVariables[] = {
      "K27_POOL_THREADS",     "K27_POOL_SPINNERS", "K27_POOL_RECRUIT", "K27_POOL_HOT",
      "K27_POOL_ALWAYS_WAKE", "K27_POOL_NO_STEAL", "K27_POOL_PIN",     "K27_POOL_SPIN_US",
      "K27_POOL_STATS",       "K27_FIBER_CENSUS"};
  // Runs in the parent, and the child of the following death test sees the result. The parent
  // itself must not create the pool, or a forked child would inherit one built from older
  // settings.
  void SetEnvironment(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [name, value] : vars) setenv(name, value, 1);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
  }
};

// DescribePool prints the configuration the pool took from the environment, then exits without
// running exit handlers.
[[noreturn]] void DescribePool() {
  internal::WorkerPool* pool = internal::GetWorkerPool();
  size_t pinned = 0;
  // Adds one for each worker that has a CPU; unpinned workers hold -1.
  for (size_t i = 0; i < pool->worker_count; ++i) pinned += pool->workers[i].cpu >= 0;
  std::fprintf(stderr,
               "workers=%zu spinners=%u recruit=%u hot=%u always=%d nosteal=%d stats=%d "
               "spin=%s pinned=%zu\n",
               pool->worker_count, pool->max_spinners, pool->recruit_below, pool->hot_workers,
               pool->always_wake, pool->no_steal, pool->stats_enabled,
               absl::FormatDuration(internal::SpinTime()).c_str(), pinned);
  _exit(0);
}

TEST_F(PoolEnvironmentDeathTest, VariablesParsedAsTheTableSays) {
  const std::string hw = absl::StrCat(std::thread::hardware_concurrency());
  const std::string defaults_after_workers =
      " spinners=1 recruit=1 hot=4 always=0 nosteal=0 stats=0 spin=30us pinned=0\n";
  // Thread counts that parse are clamped to 1 to 64, while text with spaces, a plus sign or
  // letters falls back to the default. ALWAYS_WAKE and NO_STEAL go by presence alone, so "0" and
  // an empty value both turn them on.
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string expected;
  } cases[] = {
      {{}, "workers=" + hw + defaults_after_workers},
      {{{"K27_POOL_THREADS", "0"}}, "workers=1" + defaults_after_workers},
      {{{"K27_POOL_THREADS", "-3"}}, "workers=1" + defaults_after_workers},
      {{{"K27_POOL_THREADS", "abc"}}, "workers=" + hw + defaults_after_workers},
      {{{"K27_POOL_THREADS", " 8"}}, "workers=" + hw + defaults_after_workers},
      {{{"K27_POOL_THREADS", "8 "}}, "workers=" + hw + defaults_after_workers},
      {{{"K27_POOL_THREADS", "+8"}}, "workers=" + hw + defaults_after_workers},
      {{{"K27_POOL_THREADS", "3"}}, "workers=3" + defaults_after_workers},
      {{{"K27_POOL_THREADS", "100"}},
       "W[^\n]*pool_config.cc:[0-9]+\\] Worker pool clamped from 100 to 64 threads\\.\nworkers=64" +
           defaults_after_workers},
      {{{"K27_POOL_THREADS", "2"},
        {"K27_POOL_HOT", "0"},
        {"K27_POOL_SPINNERS", "-1"},
        {"K27_POOL_RECRUIT", "-2"}},
       "workers=2 spinners=0 recruit=0 hot=1 always=0 nosteal=0 stats=0 spin=30us pinned=0\n"},
      {{{"K27_POOL_THREADS", "2"},
        {"K27_POOL_ALWAYS_WAKE", "0"},
        {"K27_POOL_NO_STEAL", ""},
        {"K27_POOL_SPIN_US", "1500000"},
        {"K27_POOL_STATS", "0"}},
       "workers=2 spinners=1 recruit=1 hot=4 always=1 nosteal=1 stats=0 spin=1.5s pinned=0\n"},
      {{{"K27_POOL_THREADS", "2"}, {"K27_POOL_STATS", "abc"}, {"K27_POOL_SPIN_US", "-4"}},
       "workers=2 spinners=1 recruit=1 hot=4 always=0 nosteal=0 stats=0 spin=0 pinned=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SetEnvironment(c.vars);
    // The pattern is anchored at both ends, so an unexpected warning before the line fails the
    // case too.
    EXPECT_EXIT(DescribePool(), ::testing::ExitedWithCode(0), "^" + c.expected + "$");
  }
}

TEST_F(PoolEnvironmentDeathTest, PinRequests) {
  const std::vector<int> allowed = ProcessAllowedCpus();
  ASSERT_FALSE(allowed.empty());
  // A CPU that is not available and a malformed list end the same way, with this message and an
  // unpinned pool. The patterns for the off spellings start at "^workers", which shows that those
  // stay silent.
  const std::string refused =
      " asked the worker pool to pin its threads, and it will not: none of the requested CPUs is "
      "available to this process\\. The pool runs unpinned\\.\n";
  const struct {
    const char* pin;
    std::string expected;
  } cases[] = {
      {"OFF", "^workers=2 .* pinned=0\n$"},
      {" no ", "^workers=2 .* pinned=0\n$"},
      {"", "^workers=2 .* pinned=0\n$"},
      {"all", "^workers=2 .* pinned=2\n$"},
      {"4000", "K27_POOL_PIN=4000" + refused + "workers=2 .* pinned=0\n$"},
      {"1-x", "K27_POOL_PIN=1-x" + refused + "workers=2 .* pinned=0\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    SetEnvironment({{"K27_POOL_THREADS", "2"}, {"K27_POOL_PIN", c.pin}});
    EXPECT_EXIT(DescribePool(), ::testing::ExitedWithCode(0), c.expected);
  }
}

TEST_F(PoolEnvironmentDeathTest, PinnedWorkersRunOnlyOnTheirCpu) {
  const std::vector<int> allowed = ProcessAllowedCpus();
  SetEnvironment({{"K27_POOL_THREADS", "3"}, {"K27_POOL_PIN", "all"}});
  EXPECT_EXIT(
      {
        std::atomic<int> bad{0};
        std::atomic<int> done{0};
        constexpr int kCallbacks = 300;
        for (int i = 0; i < kCallbacks; ++i) {
          // The callback refers to locals of this block, which is why the block waits for all 300
          // before it goes on.
          Post([&] {
            const int index = ThisWorkerIndex();
            const int cpu = ThisWorkerAffinityCpu();
            cpu_set_t set;
            sched_getaffinity(0, sizeof(set), &set);
            // Workers share the allowed CPUs in turn: with CPUs 0 and 1, workers 0, 1 and 2 get 0,
            // 1 and 0. The checks cover the recorded CPU, the thread's real mask and the CPU it is
            // running on.
            if (cpu != allowed[index % allowed.size()] || CPU_COUNT(&set) != 1 ||
                !CPU_ISSET(cpu, &set) || sched_getcpu() != cpu) {
              ++bad;
            }
            // Counted last, so once `done` reaches 300 every failure is already in `bad`.
            ++done;
          });
        }
        while (done.load() < kCallbacks) std::this_thread::yield();
        std::fprintf(stderr, "bad=%d outside=%d\n", bad.load(), ThisWorkerAffinityCpu());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^bad=0 outside=-1\n$");
}

TEST_F(PoolEnvironmentDeathTest, StatisticsReportAtExit) {
  const std::vector<int> allowed = ProcessAllowedCpus();
  // The modulo keeps the index valid on a machine with one allowed CPU, where both workers are
  // pinned to it.
  const std::string cpus = absl::StrCat(allowed[0], " ", allowed[1 % allowed.size()]);
  auto start_three = [] {
    // The census case below expects all three fibers under one creation site; copies of an
    // unrolled body could count as separate sites.
    K27_TEST_NO_UNROLL
    for (int i = 0; i < 3; ++i) {
      Fiber fiber(
          Fiber::Unstarted{}, [] {}, TreeOptions{});
      fiber.Start();
      fiber.Join();
    }
    std::fprintf(stderr, "starts=%llu\n", static_cast<unsigned long long>(FiberStartCount()));
    // The report is printed by an exit handler, so this must be std::exit; _exit would skip it.
    std::exit(0);
  };
  // Parks, spins, steals and signals depend on timing, so only their format is matched.
  const std::string tail =
      "pool parks [0-9]+ \\([0-9.]+/item\\) spins [0-9]+ hit / [0-9]+ miss, steals [0-9]+ "
      "\\([0-9.]+/item\\), signals [0-9]+ \\([0-9.]+/item\\)\n$";
  // The value decides two things separately: "1" counts fiber starts and prints the report, "2"
  // prints it with the starts left at 0, and "1x" counts starts but prints no report.
  const struct {
    const char* stats;
    const char* pin;
    std::string expected;
  } cases[] = {
      {"1", "all",
       "^starts=3\npool served [3-9] items across [12]/2 workers: [0-9]+ [0-9]+\npool cpus " +
           cpus + "\npool fibers started 3\n" + tail},
      {"2", "off",
       "^starts=0\npool served [3-9] items across [12]/2 workers: [0-9]+ [0-9]+\npool cpus - "
       "-\npool fibers started 0\n" +
           tail},
      {"1x", "off", "^starts=3\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    SetEnvironment(
        {{"K27_POOL_THREADS", "2"}, {"K27_POOL_STATS", c.stats}, {"K27_POOL_PIN", c.pin}});
    EXPECT_EXIT(start_three(), ::testing::ExitedWithCode(0), c.expected);
  }
  // Asking for the worker count creates the pool without giving it work. The workers may still
  // park and spin, so those totals vary while items and ratios stay zero.
  SetEnvironment({{"K27_POOL_THREADS", "2"}, {"K27_POOL_STATS", "1"}});
  EXPECT_EXIT(
      {
        PoolWorkerCount();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^pool served 0 items across 0/2 workers: 0 0\npool cpus - -\npool fibers started 0\npool "
      "parks [0-9]+ \\(0\\.000/item\\) spins [0-9]+ hit / [0-9]+ miss, steals 0 "
      "\\(0\\.000/item\\), "
      "signals [0-9]+ \\(0\\.000/item\\)\n$");
  SetEnvironment({{"K27_POOL_THREADS", "2"}, {"K27_POOL_STATS", "1"}, {"K27_FIBER_CENSUS", "1"}});
  EXPECT_EXIT(start_three(), ::testing::ExitedWithCode(0),
              "pool fibers started 3\n.*\n\n=== fiber creation census \\(1 distinct sites\\)\n  "
              "     3 fibers:\n");
}

TEST_F(PoolEnvironmentDeathTest, AlwaysWakeSignalsEveryWorkerForEveryPost) {
  SetEnvironment(
      {{"K27_POOL_THREADS", "4"}, {"K27_POOL_ALWAYS_WAKE", "1"}, {"K27_POOL_STATS", "3"}});
  EXPECT_EXIT(
      {
        internal::WorkerPool* pool = internal::GetWorkerPool();
        std::atomic<int> done{0};
        for (int i = 0; i < 10; ++i) {
          // Each post is waited for before the next one, so the ten wakes are separate rounds, not
          // one burst.
          Post([&] { ++done; });
          while (done.load() <= i) std::this_thread::yield();
        }
        uint64_t min_signals = ~uint64_t{0};
        for (size_t i = 0; i < 4; ++i) {
          // Taking the minimum means that a single worker missed by a single post is enough to
          // fail the test.
          min_signals = std::min<uint64_t>(min_signals, pool->workers[i].signals.load());
        }
        std::fprintf(stderr, "every worker signalled at least 10 times: %d\n", min_signals >= 10);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^every worker signalled at least 10 times: 1\n$");
}

TEST_F(PoolEnvironmentDeathTest, AddingWorkAfterShutdownIsFatal) {
  // Nothing in the runtime sets the flag; set it by hand to see the checks.
  SetEnvironment({{"K27_POOL_THREADS", "1"}});
  // Called inside each death statement, so the flag is set on the child's own pool and the next
  // case starts with a fresh one.
  auto shut_down = [] { internal::GetWorkerPool()->state_.SetShuttingDownForTesting(); };
  EXPECT_DEATH(
      {
        shut_down();
        Post([] {});
      },
      "Check failed: !state_\\.shutting_down\\(\\) Cannot post work after worker-pool shutdown\\.");
  // The time is already due, yet the check belongs to the call itself and has its own message,
  // distinct from that of Post.
  EXPECT_DEATH(
      {
        shut_down();
        PostAt(absl::Now(), [] {});
      },
      "Check failed: !state_\\.shutting_down\\(\\) Cannot post timed work after worker-pool "
      "shutdown\\.");
  // Creating the fiber is still allowed; the check fires when Start hands it to the pool.
  EXPECT_DEATH(
      {
        shut_down();
        Fiber fiber(
            Fiber::Unstarted{}, [] {}, TreeOptions{});
        fiber.Start();
      },
      "Check failed: !state_\\.shutting_down\\(\\) Cannot schedule work after worker-pool "
      "shutdown\\.");
}

}  // namespace
}  // namespace thread
