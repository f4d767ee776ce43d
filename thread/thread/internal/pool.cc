/*
 * Holds the process-wide pool pointer; release store and acquire load pair up, so a reader seeing
 * it also sees earlier writes.
 */
#include "thread/thread/internal/pool.h"

#include <atomic>

namespace thread::internal {
namespace {

std::atomic<WorkerPool*> g_pool{nullptr};

}  // namespace

thread_local int t_worker_index = -1;

WorkerPool* ExistingWorkerPool() { return g_pool.load(std::memory_order_acquire); }

void PublishWorkerPool(WorkerPool* pool) { g_pool.store(pool, std::memory_order_release); }

}  // namespace thread::internal
