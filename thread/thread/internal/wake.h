// Handing work to the pool's workers: where a fiber readied on a worker waits, which worker takes
// a fiber started from outside the pool, and the waking of parked workers when work arrives. The
// starts of fibers, the posts of callbacks, the scheduling algorithm of a worker and the worker's
// own loop all take these steps.
//
// Thread-safety: every function may be called from any thread or fiber unless its comment says
// otherwise.

#ifndef THREAD_THREAD_INTERNAL_WAKE_H_
#define THREAD_THREAD_INTERNAL_WAKE_H_

#include <atomic>
#include <cstddef>

#include "thread/thread/internal/pool.h"

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread::internal {

// ChooseWorker picks the worker for a fiber started from outside the pool.
size_t ChooseWorker(WorkerPool* pool);

// WakeWorker wakes a parked worker, preferring `hint`, unless a worker spins (and `force` is
// false); with always-wake it signals every worker.
void WakeWorker(WorkerPool* pool, size_t hint, bool force);

// WakeWorkerToSteal is the wake for a fiber that worker `self` queued on itself: its own thread is
// awake and runs the fiber when the current one waits, so only another worker is woken, as the
// next spinner (WakeSpinner's rule: none while one spins or a wake is in flight), to take what
// `self` leaves in its deque, or its run-next fiber if `self` stays busy. Without stealing,
// nobody else could take it.
void WakeWorkerToSteal(WorkerPool* pool, size_t self);

// WakeSpinner is the wake for a callback queued where any worker may take it: unless a worker
// spins already (or a wake to one is in flight), it claims the lowest parked worker as the next
// spinner, counted in `spinners` until that worker has looked for work, and signals it. A burst
// of posts thus costs one wake; the woken worker, finding more than it takes, wakes the next.
// With always-wake it signals every worker.
void WakeSpinner(WorkerPool* pool);

// ReadyNext puts `ctx`, readied by worker `w`'s own thread, in `w`'s run-next slot; the fiber it
// displaces goes to the newest end of the deque (or to the queue when the deque is full), so the
// order is the deque's, newest first. Returns whether a fiber went to the deque, where thieves may
// take it. Only on `w`'s thread.
bool ReadyNext(Worker& w, boost::fibers::context* ctx);

// EndCountedSpin ends worker `w`'s count in `spinners` if a claim put it there: the worker found
// work, or looked and found none. Only on `w`'s thread. Inline: every pick of a fiber ends one.
inline void EndCountedSpin(WorkerPool* pool, Worker& w) {
  if (!w.counted_spinner) return;
  w.counted_spinner = false;
  pool->spinners.fetch_sub(1, std::memory_order_seq_cst);
}

// SignalWorker readies worker `w`'s parked loop and wakes its thread.
void SignalWorker(WorkerPool* pool, Worker& w);

// AllWorkersIdle tells whether no worker has anything queued, nor the pool's injection queue.
bool AllWorkersIdle(const WorkerPool* pool);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_WAKE_H_
