/*
 * Gives callers outside the runtime their way into the worker pool. Post and PostAt fetch the
 * pool, drop empty callbacks, check that work is still accepted, and then hand the callback to a
 * queue or to the timers. The thread-local worker index decides which queue Post uses and what the
 * per-worker queries answer. The rest forwards to the internal pool code.
 */
#include "thread/thread/thread_pool.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/pool_config.h"
#include "thread/thread/internal/pool_stats.h"
#include "thread/thread/internal/scheduling.h"
#include "thread/thread/internal/wake.h"
#include "thread/thread/internal/worker.h"

namespace thread {

using internal::GetWorkerPool;
using internal::WorkerPool;

void Post(absl::AnyInvocable<void() &&> fn) {
  WorkerPool* pool = GetWorkerPool();
  internal::Callback callback = std::move(fn);
  // The pool has been fetched by now, so even an empty callback creates it on first use.
  if (!callback) return;
  internal::CheckAcceptingWork(*pool, "Cannot post work after worker-pool shutdown.");
  if (internal::t_worker_index >= 0) {
    internal::Worker& w = pool->workers[internal::t_worker_index];
    w.callback_queue.Push(std::move(callback));
    w.posted_count.fetch_add(1, std::memory_order_seq_cst);
  } else {
    // From outside, into the queue that every worker drains: the poster neither picks a worker
    // nor touches the lines the workers write.
    pool->injected.Push(std::move(callback));
  }
  // Waking comes after the push, so that a worker roused here can find the callback already
  // queued.
  internal::WakeSpinner(pool);
}

void PostAt(absl::Time when, absl::AnyInvocable<void() &&> fn) {
  WorkerPool* pool = GetWorkerPool();
  internal::Callback callback = std::move(fn);
  if (!callback) return;
  internal::CheckAcceptingWork(*pool, "Cannot post timed work after worker-pool shutdown.");
  internal::AddTimer(pool, when, std::move(callback));
}

int ThisWorkerAffinityCpu() {
  if (internal::t_worker_index < 0) return -1;
  // A non-negative index means that the caller is a worker, so the pool must already exist.
  return internal::ExistingWorkerPool()->workers[internal::t_worker_index].cpu;
}

int ThisWorkerIndex() { return internal::t_worker_index; }

size_t PoolWorkerCount() { return GetWorkerPool()->worker_count; }

bool PoolStatsRequested() {
  // The static initialiser runs once, even with concurrent first callers; later changes to the
  // variable have no effect.
  static const bool requested = [] {
    const char* value = std::getenv("K27_POOL_STATS");
    return value != nullptr && value[0] == '1';
  }();
  return requested;
}

uint64_t FiberStartCount() { return internal::FiberStarts(); }

std::vector<int> ParsePoolAffinitySpec(const char* spec, const std::vector<int>& allowed) {
  return internal::ParseAffinitySpec(spec, allowed);
}

std::vector<int> ProcessAllowedCpus() { return internal::AllowedCpus(); }

void SetSchedulerParkGuard(SchedulerParkGuard guard) {
  internal::SetParkGuard(std::move(guard.on_park), std::move(guard.on_unpark));
}

}  // namespace thread
