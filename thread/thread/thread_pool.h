// The worker pool: a fixed set of worker threads that run started fibers and posted callbacks.
//
//   thread::Post([] { Log("runs once on some worker"); });
//   thread::PostAt(absl::Now() + absl::Seconds(1), [] { Log("a second later, or after"); });
//
//   thread::Fiber fiber(thread::Fiber::Unstarted{}, [] { Work(); }, thread::TreeOptions{});
//   fiber.Start();  // fiber.h
//   fiber.Join();
//
// The pool is created on the first `Post`, `PostAt` or `Fiber::Start` of the process, configured
// from the environment at that moment (K27_POOL_THREADS, K27_POOL_SPINNERS, K27_POOL_RECRUIT,
// K27_POOL_HOT, K27_POOL_ALWAYS_WAKE, K27_POOL_NO_STEAL, K27_POOL_PIN, K27_POOL_SPIN_US,
// K27_POOL_STATS), and runs until the process ends. Each worker owns a queue of ready fibers and a
// queue of callbacks; callbacks posted from outside the pool wait in one queue that the workers
// share and take from in batches. Idle workers take work from the others, spin briefly, then park
// with a growing time-out; work added to a parked pool wakes one worker, and a worker that finds
// more than it takes wakes the next. Fibers move between workers whenever they become ready.
//
// Posted callbacks run on a worker's own loop, not on a fiber: they must not block for long. An
// exception escaping a callback is logged at ERROR and dropped.
//
// Thread-safety: everything here may be called from any thread or fiber.

#ifndef THREAD_THREAD_THREAD_POOL_H_
#define THREAD_THREAD_THREAD_POOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"

namespace thread {

// Post runs `fn` once on some worker. An empty `fn` is ignored. From a worker, `fn` goes to that
// worker's own queue.
void Post(absl::AnyInvocable<void() &&> fn);

// PostAt runs `fn` once on some worker at or after `when`. Callbacks due at the same time run in
// the order they were posted. An empty `fn` is ignored.
void PostAt(absl::Time when, absl::AnyInvocable<void() &&> fn);

// ParsePoolAffinitySpec turns a K27_POOL_PIN value into CPUs, keeping only those in `allowed`, in
// the order of first appearance. Accepts "all"-like words (every allowed CPU), false-like words or
// null (none), and lists such as "0-3,8,10-11"; any malformed piece makes the whole list empty.
std::vector<int> ParsePoolAffinitySpec(const char* spec, const std::vector<int>& allowed);

// ProcessAllowedCpus returns the CPUs this process may run on, in increasing order.
std::vector<int> ProcessAllowedCpus();

// ThisWorkerAffinityCpu returns the CPU the calling worker is pinned to, or -1 when it is not
// pinned or the caller is not a pool worker.
int ThisWorkerAffinityCpu();

// ThisWorkerIndex returns the calling pool worker's index, or -1 off the pool's threads.
int ThisWorkerIndex();

// PoolWorkerCount returns the number of workers, creating the pool if needed.
size_t PoolWorkerCount();

// PoolStatsRequested tells whether `Fiber::Start` counts starts: K27_POOL_STATS present with '1'
// as its first character. Read once.
bool PoolStatsRequested();

// FiberStartCount is the number of fibers started while `PoolStatsRequested()`.
uint64_t FiberStartCount();

// SchedulerParkGuard is a pair of hooks run around every idle wait of a thread's scheduler, on that
// thread: `on_park` before it blocks, `on_unpark` with `on_park`'s token after it wakes. The hooks
// must not block or use the fiber runtime.
struct SchedulerParkGuard {
  absl::AnyInvocable<uint64_t()> on_park;
  absl::AnyInvocable<void(uint64_t)> on_unpark;
};

// SetSchedulerParkGuard publishes `guard` for every thread; with either hook empty it removes the
// guard. A guard replaced or removed is never destroyed, since a parking thread may still use it.
void SetSchedulerParkGuard(SchedulerParkGuard guard);

}  // namespace thread

#endif  // THREAD_THREAD_THREAD_POOL_H_
