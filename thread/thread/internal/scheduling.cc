#include "thread/thread/internal/scheduling.h"

#include <atomic>
#include <boost/fiber/algo/algorithm.hpp>
#include <boost/fiber/context.hpp>
#include <boost/fiber/scheduler.hpp>
#include <boost/fiber/type.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "k27/logging.h"
#include "thread/thread/internal/fiber_properties.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/running.h"
#include "thread/thread/internal/sanitizer.h"
#include "thread/thread/internal/thread_mutex.h"
#include "thread/thread/internal/wake.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace internal {
namespace {

// kIdleWaitCap bounds every idle wait of a thread outside the pool, so that a lost wake-up costs
// at most this long.
constexpr auto kIdleWaitCap = std::chrono::milliseconds(50);
// kWorkerIdleWaitCap bounds an idle wait of a worker thread. Such a thread idles while its loop
// is parked, and the park's own time-out (at most a second, worker.cc) ends the wait sooner; a
// shorter cap only woke every idle worker for nothing, 20 times a second each.
constexpr auto kWorkerIdleWaitCap = std::chrono::seconds(1);

// Whether this thread has installed one of the runtime's scheduling algorithms.
thread_local bool t_algorithm_installed = false;

using boost::fibers::context;

struct ParkGuardHooks {
  absl::AnyInvocable<uint64_t()> on_park;
  absl::AnyInvocable<void(uint64_t)> on_unpark;
};
std::atomic<ParkGuardHooks*> g_park_guard{nullptr};

// ParkGuardScope runs the park guard's hooks around one idle wait of a scheduler.
class ParkGuardScope {
 public:
  ParkGuardScope() : guard_(g_park_guard.load(std::memory_order_acquire)) {
    if (guard_ != nullptr) token_ = guard_->on_park();
  }
  ParkGuardScope(const ParkGuardScope&) = delete;
  ParkGuardScope& operator=(const ParkGuardScope&) = delete;
  ~ParkGuardScope() {
    if (guard_ != nullptr) guard_->on_unpark(token_);
  }

 private:
  ParkGuardHooks* guard_;
  uint64_t token_ = 0;
};

bool AnyPosted(const WorkerPool* pool) {
  if (!pool->injected.EmptyHint()) return true;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    if (pool->workers[i].posted_count.load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

bool AnyReadyFibers(const WorkerPool* pool) {
  for (size_t i = 0; i < pool->worker_count; ++i) {
    if (pool->workers[i].ready_count.load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

#if defined(K27_TSAN)
// This thread's algorithm, and ThreadSanitizer's view of its main and dispatcher contexts.
thread_local const boost::fibers::algo::algorithm* t_algorithm = nullptr;
thread_local void* t_tsan_main = nullptr;
thread_local void* t_tsan_dispatcher = nullptr;

void* TsanFiberOf(context* ctx) {
  if (ctx->is_context(boost::fibers::type::main_context)) return t_tsan_main;
  if (ctx->is_context(boost::fibers::type::dispatcher_context)) {
    if (t_tsan_dispatcher == nullptr) t_tsan_dispatcher = TsanCreateFiber();
    return t_tsan_dispatcher;
  }
  FiberProperties* properties = FiberPropertiesOf(ctx);
  return properties == nullptr ? nullptr : properties->tsan_fiber;
}
#endif

// AnnounceSwitch tells ThreadSanitizer which context the thread runs next: every switch of a
// thread with one of these algorithms follows its pick_next, to the context picked or, when none
// is picked outside the dispatcher, to the dispatcher.
void AnnounceSwitch(context* next) {
#if defined(K27_TSAN)
  if (next != nullptr) {
    TsanSwitchToFiber(TsanFiberOf(next));
  } else if (!context::active()->is_context(boost::fibers::type::dispatcher_context)) {
    if (t_tsan_dispatcher == nullptr) t_tsan_dispatcher = TsanCreateFiber();
    TsanSwitchToFiber(t_tsan_dispatcher);
  }
#else
  (void)next;
#endif
}

// ForgetIfRunning drops the record of the running context when that context is made ready: the
// thread then switched away from it without asking the algorithm (a fiber launched with
// `launch::dispatch`), or is about to, and the record is no longer to be trusted until the next
// `pick_next`.
void ForgetIfRunning(context* ctx) {
  if (ctx == t_running.context) SetRunning(nullptr);
}

// PoolAlgorithm connects a worker thread's scheduler to the worker queues: a context that becomes
// ready leaves this thread's scheduler and waits in the worker's deque or queue, from which any
// worker may take it. The thread's main and dispatcher contexts never leave the thread.
class PoolAlgorithm final : public boost::fibers::algo::algorithm {
 public:
  PoolAlgorithm(WorkerPool* pool, size_t index) : pool_(pool), index_(index) {}

  ~PoolAlgorithm() override { SetRunning(nullptr); }

  void awakened(context* ctx) noexcept override {
    // A fiber that yields, or the running context made ready (a fiber launched with
    // `launch::dispatch` displaced it) goes behind everything else, so that it cannot starve them.
    const bool marked = ctx == t_yielding.load(std::memory_order_relaxed);
    if (marked) t_yielding.store(nullptr, std::memory_order_relaxed);
    const bool yielding = marked || ctx == t_running.context;
    // Made ready by the dispatcher: woken from another thread, or by its timer. Such a fiber goes
    // where thieves look, not to the run-next slot, so that the idle worker of the fiber that
    // woke it may take it: two fibers that wake each other from two workers come together again.
    const bool from_dispatcher = dispatcher_ != nullptr && t_running.context == dispatcher_;
    ForgetIfRunning(ctx);
    if (ctx->is_context(boost::fibers::type::pinned_context)) {
      if (ctx->is_context(boost::fibers::type::dispatcher_context)) dispatcher_ = ctx;
      ctx->ready_link(pinned_);
      return;
    }
    ctx->detach();
    Worker& w = pool_->workers[index_];
    if (yielding) {
      w.fiber_queue.Push(ctx);
    } else if (!from_dispatcher) {
      ReadyNext(w, ctx);
      return;
    } else if (!w.local.Push(ctx)) {
      w.fiber_queue.Push(ctx);
    }
    w.ready_count.fetch_add(1, std::memory_order_seq_cst);
  }

  context* pick_next() noexcept override {
    context* next = PickNext();
    AnnounceSwitch(next);
    SetRunning(next != nullptr ? next : dispatcher_);
    return next;
  }

  context* PickNext() {
    Worker& w = pool_->workers[index_];
    const size_t n = pool_->worker_count;
    if (!pinned_.empty() && n != 0 && AnyPosted(pool_)) {
      // While callbacks wait anywhere, the worker loop gets every other turn.
      const bool was = alternate_;
      alternate_ = !alternate_;
      if (!was) return TakePinned();
    }
    if (++picks_since_dispatch_ >= kPicksPerDispatch) {
      if (context* dispatcher = TakeDispatcher()) return dispatcher;
    }
    context* ctx = nullptr;
    if (TakeOwn(w, ctx)) {
      w.items.fetch_add(1, std::memory_order_relaxed);
    } else if (!pool_->no_steal) {
      for (size_t i = 1; i < n; ++i) {
        Worker& victim = pool_->workers[(index_ + i) % n];
        if (victim.ready_count.load(std::memory_order_relaxed) == 0) continue;
        if (victim.local.Steal(ctx) || victim.fiber_queue.Pop(ctx)) {
          victim.ready_count.fetch_sub(1, std::memory_order_relaxed);
          victim.items.fetch_add(1, std::memory_order_relaxed);
          if (pool_->stats_enabled) w.steals.fetch_add(1, std::memory_order_relaxed);
          break;
        }
      }
    }
    if (ctx != nullptr) {
      __builtin_prefetch(ctx);
      EndCountedSpin(pool_, w);  // it found work
      ActiveContext()->attach(ctx);
      return ctx;
    }
    if (!pinned_.empty()) return TakePinned();
    return nullptr;
  }

  bool has_ready_fibers() const noexcept override {
    const Worker& w = pool_->workers[index_];
    return !pinned_.empty() || w.ready_count.load(std::memory_order_relaxed) != 0 ||
           w.run_next.load(std::memory_order_relaxed) != nullptr;
  }

  void suspend_until(const std::chrono::steady_clock::time_point& tp) noexcept override {
    Worker& w = pool_->workers[index_];
    ParkGuardScope guard;
    ThreadMutexLock lock(&w.wake_mu);
    // Without stealing, fibers queued elsewhere are not this worker's to run: waiting for them
    // here would only spin.
    const bool work_elsewhere = pool_->no_steal ? w.ready_count.load(std::memory_order_relaxed) != 0
                                                : AnyReadyFibers(pool_);
    if (w.wake_seq.load(std::memory_order_relaxed) == w.seen_wake_seq && !work_elsewhere) {
      const auto cap = std::chrono::steady_clock::now() + kWorkerIdleWaitCap;
      const auto until = cap < tp ? cap : tp;
      while (w.wake_seq.load(std::memory_order_relaxed) == w.seen_wake_seq &&
             std::chrono::steady_clock::now() < until) {
        w.wake_mu.WaitUntil(w.wake_cv, until);
      }
    }
    w.seen_wake_seq = w.wake_seq.load(std::memory_order_relaxed);
  }

  void notify() noexcept override {
    TsanAcquire(this);
    Worker& w = pool_->workers[index_];
    if (pool_->stats_enabled) w.signals.fetch_add(1, std::memory_order_relaxed);
    {
      ThreadMutexLock lock(&w.wake_mu);
      w.wake_seq.fetch_add(1, std::memory_order_seq_cst);
    }
    w.wake_cv.notify_one();
  }

 private:
  // TakeOwn takes this worker's next fiber: the newest it readied itself (the run-next slot, then
  // the deque's newest), first. A run of those shares one turn, as it were, the slot included:
  // after kLocalRun of them in a row the next comes from the queue (fibers that yielded, or came
  // from outside). And once the deque's oldest fiber has waited kStalePicks picks of this worker,
  // it is taken next, so that fibers waking or starting each other cannot hold back one readied
  // before them. (Taking the oldest any sooner unfolds a tree breadth first again: every such
  // pick starts a new path of the tree.)
  bool TakeOwn(Worker& w, context*& ctx) {
    ++picks_;
    // An empty deque has no oldest: its next item starts waiting when it is pushed.
    const int64_t oldest = w.local.OldestIndex();
    if (oldest != oldest_seen_ || w.local.EmptyForOwner()) {
      oldest_seen_ = oldest;
      oldest_since_ = picks_;
    } else if (picks_ - oldest_since_ >= kStalePicks && TakeFromDeque(w, ctx, /*oldest=*/true)) {
      return true;
    }
    if (local_run_ < kLocalRun && (TakeRunNext(w, ctx) || TakeFromDeque(w, ctx, false))) {
      ++local_run_;
      return true;
    }
    local_run_ = 0;
    if (w.fiber_queue.Pop(ctx)) {
      w.ready_count.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    return TakeRunNext(w, ctx) || TakeFromDeque(w, ctx, false);
  }

  static bool TakeRunNext(Worker& w, context*& ctx) {
    if (w.run_next.load(std::memory_order_relaxed) == nullptr) return false;
    ctx = w.run_next.exchange(nullptr, std::memory_order_acq_rel);
    return ctx != nullptr;
  }

  static bool TakeFromDeque(Worker& w, context*& ctx, bool oldest) {
    if (!(oldest ? w.local.Steal(ctx) : w.local.Pop(ctx))) return false;
    w.ready_count.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  context* TakePinned() {
    context* ctx = &pinned_.front();
    pinned_.pop_front();
    if (ctx->is_context(boost::fibers::type::dispatcher_context)) picks_since_dispatch_ = 0;
    return ctx;
  }

  // TakeDispatcher unlinks and returns the dispatcher if it is ready. Only the dispatcher frees
  // the stacks of ended fibers, moves fibers woken by other threads into the queues and wakes
  // expired sleepers; were fibers always preferred to it, a worker that always has a fiber ready
  // would hold every ended fiber's stack and never resume a sleeper.
  context* TakeDispatcher() {
    for (context& ctx : pinned_) {
      if (ctx.is_context(boost::fibers::type::dispatcher_context)) {
        ctx.ready_unlink();
        picks_since_dispatch_ = 0;
        return &ctx;
      }
    }
    return nullptr;
  }

  static constexpr int kPicksPerDispatch = 8;
  static constexpr uint32_t kLocalRun = 16;
  static constexpr uint64_t kStalePicks = 4096;

  boost::fibers::scheduler::ready_queue_type pinned_;
  WorkerPool* pool_;
  size_t index_;
  bool alternate_ = false;
  int picks_since_dispatch_ = 0;
  uint32_t local_run_ = 0;         // fibers taken from the bottom of `local` in a row
  uint64_t picks_ = 0;             // calls of TakeOwn
  int64_t oldest_seen_ = 0;        // `local`'s oldest index when last looked at
  uint64_t oldest_since_ = 0;      // picks_ when it was first seen there
  context* dispatcher_ = nullptr;  // this thread's dispatcher, once it has been ready
};

// InstrumentedRoundRobin schedules the fibers of a thread that is not a pool worker (its main
// context, mostly, waiting for fibers on the pool) first in, first out, and records its idle waits.
class InstrumentedRoundRobin final : public boost::fibers::algo::algorithm {
 public:
  void awakened(context* ctx) noexcept override {
    CHECK(ctx != nullptr);
    CHECK(!ctx->ready_is_linked());
    CHECK(ctx->is_resumable());
    ForgetIfRunning(ctx);
    if (ctx->is_context(boost::fibers::type::dispatcher_context)) dispatcher_ = ctx;
    ctx->ready_link(ready_);
  }

  context* pick_next() noexcept override {
    context* next = PickNext();
    AnnounceSwitch(next);
    SetRunning(next != nullptr ? next : dispatcher_);
    return next;
  }

  context* PickNext() {
    if (ready_.empty()) return nullptr;
    context* victim = &ready_.front();
    ready_.pop_front();
    CHECK(!victim->ready_is_linked());
    CHECK(victim->is_resumable());
    return victim;
  }

  bool has_ready_fibers() const noexcept override { return !ready_.empty(); }

  void suspend_until(const std::chrono::steady_clock::time_point& tp) noexcept override {
    WaitScope scope(WaitKind::CONDVAR, this, __builtin_frame_address(0), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ParkGuardScope guard;
    ThreadMutexLock lock(&mu_);
    const auto cap = t0 + kIdleWaitCap;
    const auto until = cap < tp ? cap : tp;
    while (notify_seq_ == seen_seq_ && std::chrono::steady_clock::now() < until) {
      mu_.WaitUntil(cv_, until);
    }
    seen_seq_ = notify_seq_;
  }

  void notify() noexcept override {
    TsanAcquire(this);
#if defined(K27_TSAN)
    // A dispatcher notifies its own algorithm only when the thread's scheduler shuts down, just
    // before it returns to the main context for good.
    if (t_algorithm == this &&
        context::active()->is_context(boost::fibers::type::dispatcher_context)) {
      TsanSwitchToFiber(t_tsan_main);
    }
#endif
    // Notifying under the lock, with the destructor taking it too, keeps a thread that exits right
    // after being woken from destroying the condition variable under the notifier.
    ThreadMutexLock lock(&mu_);
    ++notify_seq_;
    cv_.notify_all();
  }

  ~InstrumentedRoundRobin() override {
    SetRunning(nullptr);
    ThreadMutexLock lock(&mu_);
  }

 private:
  boost::fibers::scheduler::ready_queue_type ready_;
  context* dispatcher_ = nullptr;  // this thread's dispatcher, once it has been ready
  ThreadMutex mu_;
  std::condition_variable cv_;
  uint64_t notify_seq_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t seen_seq_ ABSL_GUARDED_BY(mu_) = 0;
};

// InstallAlgorithm makes `algorithm` this thread's scheduling algorithm, replacing Boost.Fiber's
// default (the thread's scheduler is set up by the first question about the active context).
void InstallAlgorithm(boost::fibers::algo::algorithm* algorithm) {
#if defined(K27_TSAN)
  t_tsan_main = TsanCurrentFiber();
  t_algorithm = algorithm;
#endif
  // Other threads reach the algorithm through Boost.Fiber's scheduler to notify it.
  TsanRelease(algorithm);
  context* active = context::active();
  SetRunning(active);
  active->get_scheduler()->set_algo(boost::fibers::algo::algorithm::ptr_t(algorithm));
  t_algorithm_installed = true;
}

}  // namespace

bool AlgorithmInstalled() { return t_algorithm_installed; }

void InstallPoolAlgorithm(WorkerPool* pool, size_t index) {
  if (!t_algorithm_installed) InstallAlgorithm(new PoolAlgorithm(pool, index));
}

void InstallThreadAlgorithm() {
  if (!t_algorithm_installed) InstallAlgorithm(new InstrumentedRoundRobin);
}

void SetParkGuard(absl::AnyInvocable<uint64_t()> on_park,
                  absl::AnyInvocable<void(uint64_t)> on_unpark) {
  ParkGuardHooks* hooks = nullptr;
  if (on_park && on_unpark) hooks = new ParkGuardHooks{std::move(on_park), std::move(on_unpark)};
  ParkGuardHooks* replaced = g_park_guard.exchange(hooks);
  if (replaced != nullptr) {
    // A parking thread may still be using it: kept for ever, and reachable.
    static ThreadMutex mu;
    static auto* retired = new std::vector<ParkGuardHooks*>;
    ThreadMutexLock lock(&mu);
    retired->push_back(replaced);
  }
}

}  // namespace internal
}  // namespace thread
