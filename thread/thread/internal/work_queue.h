// The worker pool's lock-free queues: `WorkQueue`, a first-in first-out queue for any thread, and
// `LocalDeque`, a worker's own deque that other workers steal from. They hold any value and know
// nothing of the pool (pool.h), whose workers each own one of each kind.
//
// Thread-safety: stated per class.

#ifndef THREAD_THREAD_INTERNAL_WORK_QUEUE_H_
#define THREAD_THREAD_INTERNAL_WORK_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "thread/thread/internal/thread_mutex.h"

namespace thread::internal {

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

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_WORK_QUEUE_H_
