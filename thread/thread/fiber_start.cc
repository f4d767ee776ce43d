// Fiber::Start: a fiber's context on its own stack, handed to the worker pool. Apart from the rest
// of the fiber (fiber.cc), which the pool's workers use to reap finished fibers: the tree of
// fibers lies below the pool, and starting one lies above it.

#include <boost/fiber/context.hpp>
#include <memory>

#include "k27/logging.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/fiber_properties.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/pool_stats.h"
#include "thread/thread/internal/scheduling.h"
#include "thread/thread/internal/stacks.h"
#include "thread/thread/internal/wake.h"
#include "thread/thread/internal/worker.h"
#include "thread/thread/introspect.h"
#include "thread/thread/thread_pool.h"

namespace thread {

void Fiber::Start() {
  internal::WorkerPool* pool = internal::GetWorkerPool();
  if (PoolStatsRequested()) internal::CountFiberStart();
  if (FiberCensusRequested()) RecordFiberCreation();
  internal::InstallThreadAlgorithm();

  mu_.Lock();
  if (options_.stack_kind != 0) {
    LOG(FATAL) << "Segmented stacks are not supported. You need to compile Boost with "
                  "BOOST_USE_SEGMENTED_STACKS.";
  }
  const size_t stack_size = internal::FiberStackSize(options_.stack_size);
  boost::fibers::context* context;
  try {
    context = internal::MakeFiberContext(this, stack_size);
  } catch (...) {
    mu_.Unlock();
    throw;
  }
  context->set_properties(new internal::FiberProperties(context, this, &diagnostics_));
  boost_state_.reset(context);
  diagnostics_.context.store(context, std::memory_order_relaxed);

  internal::CheckAcceptingWork(*pool, "Cannot schedule work after worker-pool shutdown.");
  CHECK(context->get_scheduler() == nullptr) << "Cannot schedule an already scheduled context.";
  if (internal::t_worker_index >= 0) {
    const size_t self = static_cast<size_t>(internal::t_worker_index);
    internal::Worker& w = pool->workers[self];
    // Newest first on the worker that started it: a tree of fibers unfolds depth first.
    internal::ReadyNext(w, context);
    internal::WakeWorkerToSteal(pool, self);
  } else {
    const bool force = internal::AllWorkersIdle(pool);
    const size_t target = internal::ChooseWorker(pool);
    internal::Worker& w = pool->workers[target];
    w.fiber_queue.Push(context);
    w.ready_count.fetch_add(1, std::memory_order_seq_cst);
    internal::WakeWorker(pool, target, force);
  }
  mu_.Unlock();
}

void Fiber::StartDetached(std::unique_ptr<Fiber> fiber) {
  Fiber* f = fiber.release();
  f->mu_.Lock();
  f->detached_ = true;
  f->mu_.Unlock();
  f->Start();
}

}  // namespace thread
