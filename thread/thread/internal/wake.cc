#include "thread/thread/internal/wake.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/thread_mutex.h"

namespace thread::internal {

bool AllWorkersIdle(const WorkerPool* pool) {
  if (!pool->injected.EmptyHint()) return false;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    const Worker& w = pool->workers[i];
    if (w.ready_count.load(std::memory_order_seq_cst) +
            w.posted_count.load(std::memory_order_seq_cst) !=
        0) {
      return false;
    }
  }
  return true;
}

size_t ChooseWorker(WorkerPool* pool) {
  const size_t n = pool->worker_count;
  if (pool->recruit_below != 0) {
    const uint64_t parked = pool->parked_mask.load(std::memory_order_seq_cst);
    auto scan = [&](size_t from, size_t to) -> int {
      int first_idle = -1;
      for (size_t i = from; i < to; ++i) {
        const Worker& w = pool->workers[i];
        const int64_t queued = static_cast<int64_t>(w.ready_count.load(std::memory_order_relaxed)) +
                               w.posted_count.load(std::memory_order_relaxed);
        if (queued >= static_cast<int64_t>(pool->recruit_below)) continue;
        if ((parked >> i) & 1) return static_cast<int>(i);
        if (first_idle < 0) first_idle = static_cast<int>(i);
      }
      return first_idle;
    };
    const size_t hot = std::min<size_t>(pool->hot_workers, n);
    int chosen = scan(0, hot);
    if (chosen < 0 && hot < n) chosen = scan(hot, n);
    if (chosen >= 0) return static_cast<size_t>(chosen);
  }
  const uint32_t i = pool->next_worker.fetch_add(1, std::memory_order_relaxed);
  return i < n ? i : i % n;
}

void SignalWorker(WorkerPool* pool, Worker& w) {
  // A wake the loop has not consumed yet covers this one: the loop will look at the queues after
  // it consumes it (the exchange makes whatever was queued before this call visible to it). Only
  // always-wake, which promises a signal per worker for every piece of work, sends it again.
  if (!pool->always_wake && w.wake_pending.load(std::memory_order_seq_cst)) return;
  if (w.wake_pending.exchange(true, std::memory_order_seq_cst) && !pool->always_wake) return;
  // Signalling under park_mu closes the gap between the parking loop's last look at the queues and
  // its wait: a signal sent in that gap would be lost, and the worker would sleep its whole
  // back-off with work queued. (Boost.Fiber's try_lock yields the caller, so it is no cheaper.)
  w.park_mu.Lock();
  w.park_cv.Signal();
  w.park_mu.Unlock();
  if (pool->stats_enabled) w.signals.fetch_add(1, std::memory_order_relaxed);
  {
    ThreadMutexLock lock(&w.wake_mu);
    w.wake_seq.fetch_add(1, std::memory_order_seq_cst);
  }
  w.wake_cv.notify_one();
}

void WakeWorker(WorkerPool* pool, size_t hint, bool force) {
  if (pool->always_wake) {
    for (size_t i = 0; i < pool->worker_count; ++i) SignalWorker(pool, pool->workers[i]);
    return;
  }
  if (!force && pool->spinners.load(std::memory_order_seq_cst) != 0) return;
  const uint64_t parked = pool->parked_mask.load(std::memory_order_seq_cst);
  if (parked == 0) return;
  const size_t target =
      (hint < pool->worker_count && ((parked >> hint) & 1)) ? hint : __builtin_ctzll(parked);
  SignalWorker(pool, pool->workers[target]);
}

bool ReadyNext(Worker& w, boost::fibers::context* ctx) {
  boost::fibers::context* displaced = w.run_next.exchange(ctx, std::memory_order_acq_rel);
  if (displaced == nullptr) return false;
  if (!w.local.Push(displaced)) w.fiber_queue.Push(displaced);
  w.ready_count.fetch_add(1, std::memory_order_seq_cst);
  return true;
}

void WakeSpinner(WorkerPool* pool) {
  if (pool->always_wake) {
    WakeWorker(pool, 0, false);
    return;
  }
  // The callback was published by a sequentially consistent store, and a parking worker announces
  // itself the same way before it looks at the queues for the last time: one of the two sees the
  // other.
  if (pool->spinners.load(std::memory_order_seq_cst) != 0) return;
  uint64_t parked = pool->parked_mask.load(std::memory_order_seq_cst);
  if (parked == 0) return;
  uint32_t none = 0;
  if (!pool->spinners.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) return;
  for (; parked != 0; parked &= parked - 1) {
    Worker& w = pool->workers[__builtin_ctzll(parked)];
    uint8_t expected = Worker::kParked;
    if (w.park_state.compare_exchange_strong(expected, Worker::kClaimed,
                                             std::memory_order_seq_cst)) {
      SignalWorker(pool, w);
      return;
    }
  }
  // Every parked worker was leaving its park by itself: it looks at the queues before it parks.
  pool->spinners.fetch_sub(1, std::memory_order_seq_cst);
}

void WakeWorkerToSteal(WorkerPool* pool, size_t self) {
  if (pool->always_wake) {
    WakeWorker(pool, self, false);
    return;
  }
  if (pool->no_steal) return;
  // `self` is running, not parked: the claim never picks it.
  WakeSpinner(pool);
}

}  // namespace thread::internal
