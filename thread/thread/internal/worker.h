// The worker pool's threads: the pool's creation, each worker's loop (callbacks, timers, spinning,
// parking) and the timers it moves into the callback queues. What hands work to the workers and
// wakes them is wake.h's; their scheduling of fibers is scheduling.h's.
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

// GetWorkerPool creates the pool and installs the diagnostics from the environment once per
// process, then returns it.
WorkerPool* GetWorkerPool();

// CheckAcceptingWork stops the process with `what` once the pool is shutting down.
void CheckAcceptingWork(const WorkerPool& pool, const char* what);

// AddTimer queues `fn` to be moved into a worker's callbacks at or after `when`, and wakes a
// parked worker when none would wake in time by itself.
void AddTimer(WorkerPool* pool, absl::Time when, Callback fn);

// ParkBackoffForTesting returns the park time-outs, in order, that worker `index` has used since
// the pool started, as far as the worker recorded them (the last `Worker::kParkLogSize`).
std::vector<absl::Duration> ParkBackoffForTesting(size_t index);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_WORKER_H_
