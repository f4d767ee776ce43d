// The worker pool's state: its workers with their queues and counts, its timers, the process's
// pool once it is made, and which worker the calling thread is. The steps that hand work to the
// workers and wake them are wake.h's; the workers' loop is worker.h's.
//
// Thread-safety: stated per member. The pool is created once and never destroyed.

#ifndef THREAD_THREAD_INTERNAL_POOL_H_
#define THREAD_THREAD_INTERNAL_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/internal/thread_mutex.h"
#include "thread/thread/internal/work_queue.h"

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread::internal {

constexpr int64_t kNoTimeNs = std::numeric_limits<int64_t>::max();

using Callback = absl::AnyInvocable<void() &&>;

// Worker is one pool thread's state. Counts are hints that may briefly disagree with the queues.
struct alignas(128) Worker {
  std::atomic<int32_t> ready_count{0};  // contexts in fiber_queue and local, not run_next
  // posted_count counts the callbacks in callback_queue. Every worker reads every worker's count
  // on each pick while its loop waits; on a line of its own it is not invalidated by the owner's
  // writes of ready_count and items beside it, which cost a cache miss per worker and pick (7% of
  // skynet's samples at 4 workers).
  alignas(128) std::atomic<int32_t> posted_count{0};
  // Statistics; `items` is always counted, the others only with statistics on.
  alignas(128) std::atomic<uint64_t> items{0};
  std::atomic<uint64_t> parks{0};
  std::atomic<uint64_t> spin_hits{0};
  std::atomic<uint64_t> spin_misses{0};
  std::atomic<uint64_t> steals{0};
  std::atomic<uint64_t> signals{0};
  int32_t cpu = -1;  // pinned CPU, -1 when unpinned; set before the thread starts
  // run_next holds the fiber this worker readied last, which it runs next: the newest end of
  // `local`, kept where thieves do not look. A fiber started and then joined, or woken and then
  // waited for, thus stays on its worker, and nobody is woken to take it. Only a thief that saw
  // the slot occupied while the worker served nothing for a whole spin takes it (worker.cc).
  // Written by the owner, and by such a thief's exchange.
  std::atomic<boost::fibers::context*> run_next{nullptr};
  // local holds the other fibers this worker readied itself; fiber_queue the ones that yielded, the
  // ones started from outside the pool and whatever did not fit in local.
  LocalDeque<boost::fibers::context*> local;
  WorkQueue<boost::fibers::context*> fiber_queue;
  WorkQueue<Callback> callback_queue;
  Mutex park_mu;  // the worker loop parks holding it; wakers signal park_cv holding it
  CondVar park_cv;
  // wake_mu orders the increments of wake_seq against the idle wait on wake_cv. wake_seq itself is
  // atomic, since the spinning loop reads it without the lock.
  ThreadMutex wake_mu;
  std::condition_variable wake_cv;  // the thread blocks on it when none of its contexts is ready
  std::atomic<uint64_t> wake_seq{0};
  // wake_pending is set by the signal that finds it clear and cleared only by the worker loop,
  // which then looks at every queue again before it can park; the loop never parks while it is set.
  // A signal that finds it set has nothing to add, and skips the lock and the wake-ups.
  std::atomic<bool> wake_pending{false};
  std::atomic<int64_t> park_deadline_ns{kNoTimeNs};  // when a parked loop wakes by itself
  // park_state says whether the loop is parked, and whether a waker has claimed it as the pool's
  // next spinner (`WakeSpinner`): the claim and the loop's return from its park both exchange it,
  // so exactly one of them knows the claim, whether the loop woke by the signal or by itself.
  std::atomic<uint8_t> park_state{kAwake};
  static constexpr uint8_t kAwake = 0, kParked = 1, kClaimed = 2;
  // counted_spinner: this worker is counted in `spinners` by a claim it has not ended yet. Only
  // the worker's own thread uses it (its loop and its scheduling algorithm).
  bool counted_spinner = false;
  uint64_t seen_wake_seq = 0;  // the last wake_seq consumed; only the worker's own thread uses it
  // The last park time-outs, for tests of the back-off: a ring twice the size reported, written
  // only by the worker's own thread (slot, then count with release), so that a reader that sees
  // the count move by less than kParkLogSize while it reads knows its entries are intact.
  static constexpr size_t kParkLogSize = 64;
  std::atomic<int64_t> park_log_ns[2 * kParkLogSize] = {};
  std::atomic<uint64_t> park_log_count{0};
  std::thread thread;
};

// TimerEntry is one `PostAt` callback; the heap's top is the earliest `when`, then smallest `seq`.
struct TimerEntry {
  absl::Time when;
  uint64_t seq;
  Callback fn;
};

// PoolState holds the shutting-down flag. Nothing in the runtime sets it; once set, adding work is
// fatal and workers leave their loop.
class PoolState {
 public:
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  // SetShuttingDownForTesting lets tests see the refusals; the workers then leave their loops.
  void SetShuttingDownForTesting() { shutting_down_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> shutting_down_{false};
};

struct WorkerPool {
  Worker* workers = nullptr;  // worker_count workers, 128-byte aligned, never freed
  size_t worker_count = 0;
  uint32_t max_spinners = 1;
  bool always_wake = false;
  bool no_steal = false;
  bool stats_enabled = false;
  uint32_t recruit_below = 1;
  uint32_t hot_workers = 4;
  std::vector<int> pin_cpus;
  // Every post reads these two, and workers write them only when they start or stop spinning or
  // parking: each on a line of its own, away from anything written per item.
  // spinners counts the workers spinning, and the wake in flight to a claimed worker.
  alignas(128) std::atomic<uint32_t> spinners{0};
  alignas(128) std::atomic<uint64_t> parked_mask{0};  // bit i set while worker i is parked
  alignas(128) std::atomic<uint32_t> next_worker{0};
  // injected holds the callbacks posted from outside the pool; workers take them in batches.
  WorkQueue<Callback, 4096> injected;
  PoolState state_;
  ThreadMutex timer_mu;
  std::vector<TimerEntry> timers ABSL_GUARDED_BY(timer_mu);
  uint64_t timer_seq ABSL_GUARDED_BY(timer_mu) = 0;
  // next_timer_ns is the earliest timer in Unix ns, written under timer_mu and read without it.
  std::atomic<int64_t> next_timer_ns{kNoTimeNs};
};

// t_worker_index is the calling thread's worker index, -1 off the pool's threads.
extern thread_local int t_worker_index;

// ExistingWorkerPool is the process's pool once it has been published, else null; it never
// creates it (worker.h's `GetWorkerPool` does).
WorkerPool* ExistingWorkerPool();

// PublishWorkerPool makes `pool` the process's pool, before its workers start. Called once.
void PublishWorkerPool(WorkerPool* pool);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_POOL_H_
