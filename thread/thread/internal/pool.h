// The worker pool's shared state and its work queues, for the pool's units (worker.h,
// scheduling.h, pool_stats.h, pool_config.h) and their tests.
//
// Thread-safety: stated per member. The pool is created once and never destroyed.

#ifndef THREAD_THREAD_INTERNAL_POOL_H_
#define THREAD_THREAD_INTERNAL_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/internal/thread_mutex.h"

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread::internal {

constexpr int64_t kNoTimeNs = std::numeric_limits<int64_t>::max();

// WorkQueue is a first-in first-out queue for any number of producers and consumers: a lock-free
// ring of kCells cells (256 unless given) in front of an unbounded overflow list. A push never
// fails; once anything is in the overflow, pushes go there too until it is empty, so nothing
// overtakes it. A consumer may take a run of the oldest items at once (`PopBatch`), claiming them
// with one update of the shared dequeue position.
//
//   layout: dequeue_pos (own 128-byte line) | enqueue_pos (own line) | cells[kCells] {seq, value}
//           | overflow_count | overflow_mu | overflow (deque)
template <typename T, uint64_t kRingCells = 256>
class WorkQueue {
 public:
  static constexpr uint64_t kCells = kRingCells;

  WorkQueue() {
    for (uint64_t i = 0; i < kCells; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Push(T x) {
    if (overflow_count_.load(std::memory_order_acquire) == 0) {
      uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
      for (;;) {
        Cell& cell = cells_[pos % kCells];
        const uint64_t seq = cell.seq.load(std::memory_order_acquire);
        const int64_t dif = static_cast<int64_t>(seq) - static_cast<int64_t>(pos);
        if (dif == 0) {
          if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
            cell.value = std::move(x);
            // Sequentially consistent, as the overflow's count below: a producer that then looks
            // for parked workers and a worker that announced its park and then looks at the
            // queue cannot both miss each other.
            cell.seq.store(pos + 1, std::memory_order_seq_cst);
            return;
          }
        } else if (dif < 0) {
          break;  // the ring is full
        } else {
          pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
      }
    }
    ThreadMutexLock lock(&overflow_mu_);
    overflow_.push_back(std::move(x));
    overflow_count_.fetch_add(1, std::memory_order_seq_cst);
  }

  bool Pop(T& out) {
    uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % kCells];
      const uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const int64_t dif = static_cast<int64_t>(seq) - static_cast<int64_t>(pos + 1);
      if (dif == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(cell.value);
          cell.seq.store(pos + kCells, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        break;  // the ring is empty
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
    if (overflow_count_.load(std::memory_order_acquire) == 0) return false;
    ThreadMutexLock lock(&overflow_mu_);
    if (overflow_.empty()) return false;
    out = std::move(overflow_.front());
    overflow_.pop_front();
    overflow_count_.fetch_sub(1, std::memory_order_release);
    return true;
  }

  // PopBatch hands up to `max` of the oldest items, oldest first, to `sink` and returns how many it
  // took. The ring's run is claimed at once, so that consumers draining a busy queue meet on its
  // dequeue position once per batch rather than once per item.
  template <typename Sink>
  size_t PopBatch(size_t max, Sink&& sink) {
    if (max > kCells) max = kCells;
    size_t taken = 0;
    uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      // Cells are filled in order of position; a run of filled cells from `pos` stays filled
      // until the consumer that owns `pos` empties them.
      uint64_t run = 0;
      while (run < max &&
             cells_[(pos + run) % kCells].seq.load(std::memory_order_acquire) == pos + run + 1) {
        ++run;
      }
      if (run == 0) {
        const uint64_t seq = cells_[pos % kCells].seq.load(std::memory_order_acquire);
        if (static_cast<int64_t>(seq) - static_cast<int64_t>(pos + 1) < 0) break;  // empty
        pos = dequeue_pos_.load(std::memory_order_relaxed);
        continue;
      }
      if (dequeue_pos_.compare_exchange_weak(pos, pos + run, std::memory_order_relaxed)) {
        for (uint64_t i = 0; i < run; ++i) {
          Cell& cell = cells_[(pos + i) % kCells];
          sink(std::move(cell.value));
          cell.seq.store(pos + i + kCells, std::memory_order_release);
        }
        taken = run;
        break;
      }
    }
    if (taken < max && overflow_count_.load(std::memory_order_acquire) != 0) {
      ThreadMutexLock lock(&overflow_mu_);
      size_t from_overflow = 0;
      while (taken < max && !overflow_.empty()) {
        sink(std::move(overflow_.front()));
        overflow_.pop_front();
        ++taken;
        ++from_overflow;
      }
      overflow_count_.fetch_sub(from_overflow, std::memory_order_release);
    }
    return taken;
  }

  // EmptyHint tells whether the queue looked empty; an item pushed meanwhile may be missed. Its
  // loads are sequentially consistent, as the pushes' publishing stores.
  bool EmptyHint() const {
    const uint64_t pos = dequeue_pos_.load(std::memory_order_seq_cst);
    if (cells_[pos % kCells].seq.load(std::memory_order_seq_cst) == pos + 1) return false;
    return overflow_count_.load(std::memory_order_seq_cst) == 0;
  }

  // SizeHint is about how many items wait: exact when nobody pushes or pops meanwhile.
  uint64_t SizeHint() const {
    const uint64_t head = dequeue_pos_.load(std::memory_order_relaxed);
    const uint64_t tail = enqueue_pos_.load(std::memory_order_relaxed);
    return (tail > head ? tail - head : 0) + overflow_count_.load(std::memory_order_relaxed);
  }

  // OverflowCountForTesting is the number of items in the overflow list.
  uint64_t OverflowCountForTesting() const {
    return overflow_count_.load(std::memory_order_relaxed);
  }

 private:
  struct Cell {
    std::atomic<uint64_t> seq;
    T value;
  };

  alignas(128) std::atomic<uint64_t> dequeue_pos_{0};
  alignas(128) std::atomic<uint64_t> enqueue_pos_{0};
  alignas(128) Cell cells_[kCells];
  std::atomic<uint64_t> overflow_count_{0};
  ThreadMutex overflow_mu_;
  std::deque<T> overflow_ ABSL_GUARDED_BY(overflow_mu_);
};

// LocalDeque holds the fibers a worker readied itself (started, or woken from its own thread):
// its owner pushes and pops at the bottom, newest first, so that a tree of fibers unfolds depth
// first and only one path of it is alive at a time; other threads steal from the top, oldest first,
// which hands them the largest pieces of the tree. A bounded ring after Chase and Lev's deque: a
// push that finds it full fails, and the caller queues the item elsewhere.
//
// Thread-safety: Push and Pop only on the owner's thread; Steal from any thread.
template <typename T>
class LocalDeque {
 public:
  static constexpr int64_t kCells = 1024;

  LocalDeque() = default;
  LocalDeque(const LocalDeque&) = delete;
  LocalDeque& operator=(const LocalDeque&) = delete;

  bool Push(T x) {
    const int64_t b = bottom_.load(std::memory_order_relaxed);
    // A stale top is older, so the check errs on the side of full: no live cell is overwritten.
    if (b - top_.load(std::memory_order_acquire) >= kCells) return false;
    cells_[b % kCells].store(x, std::memory_order_relaxed);
    bottom_.store(b + 1, std::memory_order_release);
    return true;
  }

  bool Pop(T& out) {
    const int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    // The store of bottom and the load of top are both sequentially consistent, so that a thief
    // and the owner racing for the last item cannot both miss each other's claim.
    bottom_.store(b, std::memory_order_seq_cst);
    int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_relaxed);
      return false;
    }
    T x = cells_[b % kCells].load(std::memory_order_relaxed);
    if (t == b) {
      // The last item: whoever moves top past it owns it.
      const bool won = top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                                    std::memory_order_relaxed);
      bottom_.store(b + 1, std::memory_order_relaxed);
      if (!won) return false;
    }
    out = x;
    return true;
  }

  // OldestIndex moves on whenever the oldest item leaves; only the owner may rely on it.
  int64_t OldestIndex() const { return top_.load(std::memory_order_relaxed); }

  // EmptyForOwner tells the owner whether the deque is empty (a thief may empty it right after).
  bool EmptyForOwner() const {
    return bottom_.load(std::memory_order_relaxed) <= top_.load(std::memory_order_relaxed);
  }

  bool Steal(T& out) {
    int64_t t = top_.load(std::memory_order_seq_cst);
    const int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return false;
    T x = cells_[t % kCells].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return false;  // another thief or the owner took it first
    }
    out = x;
    return true;
  }

 private:
  alignas(128) std::atomic<int64_t> top_{0};
  alignas(128) std::atomic<int64_t> bottom_{0};
  alignas(128) std::atomic<T> cells_[kCells] = {};
};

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

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_POOL_H_
