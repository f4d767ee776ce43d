// The worker pool's threads: their creation, their loop (callbacks, timers, spinning, parking)
// and the waking of parked workers when work arrives.
//
// Thread-safety: every function may be called from any thread or fiber unless its comment says
// otherwise. The pool is created once and never destroyed.

#ifndef THREAD_THREAD_INTERNAL_WORKER_H_
#define THREAD_THREAD_INTERNAL_WORKER_H_

#include <cstddef>
#include <vector>

#include "absl/time/time.h"
#include "thread/thread/internal/pool.h"

namespace thread::internal {

// t_worker_index is the calling thread's worker index, -1 off the pool's threads.
extern thread_local int t_worker_index;

// GetWorkerPool creates the pool and installs the diagnostics from the environment once per
// process, then returns it.
WorkerPool* GetWorkerPool();

// ExistingWorkerPool is the pool if it has been created, else null; it never creates it.
WorkerPool* ExistingWorkerPool();

// CheckAcceptingWork stops the process with `what` once the pool is shutting down.
void CheckAcceptingWork(const WorkerPool& pool, const char* what);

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
// work, or looked and found none. Only on `w`'s thread.
void EndCountedSpin(WorkerPool* pool, Worker& w);

// SignalWorker readies worker `w`'s parked loop and wakes its thread.
void SignalWorker(WorkerPool* pool, Worker& w);

// AllWorkersIdle tells whether no worker has anything queued, nor the pool's injection queue.
bool AllWorkersIdle(const WorkerPool* pool);

// AddTimer queues `fn` to be moved into a worker's callbacks at or after `when`, and wakes a
// parked worker when none would wake in time by itself.
void AddTimer(WorkerPool* pool, absl::Time when, Callback fn);

// ParkBackoffForTesting returns the park time-outs, in order, that worker `index` has used since
// the pool started, as far as the worker recorded them (the last `Worker::kParkLogSize`).
std::vector<absl::Duration> ParkBackoffForTesting(size_t index);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_WORKER_H_
