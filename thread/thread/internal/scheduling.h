// The runtime's two Boost.Fiber scheduling algorithms, and their bridge to ThreadSanitizer.
//
// A pool worker's algorithm (`InstallPoolAlgorithm`) moves every context that becomes ready into
// the worker queues, from which any worker takes it: the worker's own deque, newest first, for the
// fibers it readies itself, and its first-in first-out queue for the ones that yield (the order
// and its fairness rules are `PoolAlgorithm::TakeOwn`'s, in scheduling.cc). Every other thread
// that waits for the runtime gets a first-in first-out algorithm (`InstallThreadAlgorithm`). Both
// record the running context (running.h), run the scheduler park guard (thread_pool.h) around
// their idle waits and, under ThreadSanitizer, announce every switch they cause
// (bench/fiber/README.md).
//
// Thread-safety: the installers act on the calling thread only, once per thread; an installed
// algorithm is notified from any thread through Boost.Fiber's scheduler.

#ifndef THREAD_THREAD_INTERNAL_SCHEDULING_H_
#define THREAD_THREAD_INTERNAL_SCHEDULING_H_

#include <cstddef>
#include <cstdint>

#include "absl/functional/any_invocable.h"
#include "thread/thread/internal/pool.h"

namespace thread::internal {

// AlgorithmInstalled tells whether the calling thread runs one of the runtime's algorithms.
bool AlgorithmInstalled();

// InstallPoolAlgorithm makes the calling thread worker `index` of `pool`, unless it already runs
// one of the runtime's algorithms.
void InstallPoolAlgorithm(WorkerPool* pool, size_t index);

// InstallThreadAlgorithm gives the calling thread the algorithm for threads outside the pool,
// unless it already runs one of the runtime's algorithms.
void InstallThreadAlgorithm();

// SetParkGuard makes `on_park` and `on_unpark` the hooks around every idle wait of every thread's
// algorithm (`SetSchedulerParkGuard`, thread_pool.h); with either empty there are none. Hooks
// replaced are kept for ever, since a parking thread may still run them.
void SetParkGuard(absl::AnyInvocable<uint64_t()> on_park,
                  absl::AnyInvocable<void(uint64_t)> on_unpark);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_SCHEDULING_H_
