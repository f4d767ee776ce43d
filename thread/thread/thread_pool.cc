#include "thread/thread/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/fiber/algo/algorithm.hpp>
#include <boost/fiber/context.hpp>
#include <boost/fiber/operations.hpp>
#include <boost/fiber/scheduler.hpp>
#include <boost/fiber/type.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "absl/base/call_once.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "k27/logging.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/running.h"
#include "thread/thread/internal/sanitizer.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace internal {
namespace {

constexpr size_t kMaxWorkers = 64;
constexpr absl::Duration kMinParkBackoff = absl::Milliseconds(50);
constexpr absl::Duration kMaxParkBackoff = absl::Seconds(1);
constexpr auto kIdleWaitCap = std::chrono::milliseconds(50);
constexpr int kReapEveryIterations = 7;
constexpr size_t kReapPendingThreshold = 64;
constexpr int kSpinRound = 32;
constexpr size_t kMinStackSize = 32 * 1024;
constexpr size_t kDefaultStackSize = 512 * 1024;

thread_local int t_worker_index = -1;
// Whether this thread has installed one of the runtime's scheduling algorithms.
thread_local bool t_algorithm_installed = false;

std::atomic<WorkerPool*> g_pool{nullptr};
std::atomic<uint64_t> g_fiber_starts{0};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// ----------------------------------------------------------------------------------------------
// Configuration.

// ParseWholeInt reads the entire text as a base-10 int; anything else gives false.
bool ParseWholeInt(const char* text, int* out) {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  int value = 0;
  const std::from_chars_result r = std::from_chars(text, end, value);
  if (r.ec != std::errc() || r.ptr != end || r.ptr == text) return false;
  *out = value;
  return true;
}

std::string NormalizedWord(absl::string_view text) {
  return absl::AsciiStrToLower(absl::StripAsciiWhitespace(text));
}

bool FalseLike(absl::string_view text) {
  const std::string word = NormalizedWord(text);
  return word.empty() || word == "0" || word == "no" || word == "off" || word == "false";
}

bool TrueLike(absl::string_view text) {
  const std::string word = NormalizedWord(text);
  return word == "1" || word == "on" || word == "yes" || word == "all" || word == "true";
}

// The last park time-outs of each worker, for tests of the back-off.
struct ParkLog {
  std::mutex mu;
  std::deque<absl::Duration> backoffs;  // guarded by mu
};
ParkLog* g_park_logs = nullptr;  // worker_count entries, set before the workers start

void RecordPark(size_t index, absl::Duration backoff) {
  ParkLog& log = g_park_logs[index];
  std::lock_guard<std::mutex> lock(log.mu);
  log.backoffs.push_back(backoff);
  if (log.backoffs.size() > 64) log.backoffs.pop_front();
}

// ----------------------------------------------------------------------------------------------
// Scheduling algorithms.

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
  boost::fibers::fiber_properties* properties = ctx->get_properties();
  if (properties == nullptr || typeid(*properties) != typeid(FiberProperties)) return nullptr;
  return static_cast<FiberProperties*>(properties)->tsan_fiber;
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
// ready leaves this thread's scheduler and waits in the worker's queue, from which any worker may
// take it. The thread's main and dispatcher contexts never leave the thread.
class PoolAlgorithm final : public boost::fibers::algo::algorithm {
 public:
  PoolAlgorithm(WorkerPool* pool, size_t index) : pool_(pool), index_(index) {}

  ~PoolAlgorithm() override { SetRunning(nullptr); }

  void awakened(context* ctx) noexcept override {
    ForgetIfRunning(ctx);
    if (ctx->is_context(boost::fibers::type::pinned_context)) {
      if (ctx->is_context(boost::fibers::type::dispatcher_context)) dispatcher_ = ctx;
      ctx->ready_link(pinned_);
      return;
    }
    ctx->detach();
    Worker& w = pool_->workers[index_];
    w.fiber_queue.Push(ctx);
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
    if (w.fiber_queue.Pop(ctx)) {
      w.ready_count.fetch_sub(1, std::memory_order_relaxed);
      w.items.fetch_add(1, std::memory_order_relaxed);
    } else if (!pool_->no_steal) {
      for (size_t i = 1; i < n; ++i) {
        Worker& victim = pool_->workers[(index_ + i) % n];
        if (victim.ready_count.load(std::memory_order_relaxed) == 0) continue;
        if (victim.fiber_queue.Pop(ctx)) {
          victim.ready_count.fetch_sub(1, std::memory_order_relaxed);
          victim.items.fetch_add(1, std::memory_order_relaxed);
          if (pool_->stats_enabled) w.steals.fetch_add(1, std::memory_order_relaxed);
          break;
        }
      }
    }
    if (ctx != nullptr) {
      __builtin_prefetch(ctx);
      ActiveContext()->attach(ctx);
      return ctx;
    }
    if (!pinned_.empty()) return TakePinned();
    return nullptr;
  }

  bool has_ready_fibers() const noexcept override {
    return !pinned_.empty() ||
           pool_->workers[index_].ready_count.load(std::memory_order_relaxed) != 0;
  }

  void suspend_until(const std::chrono::steady_clock::time_point& tp) noexcept override {
    Worker& w = pool_->workers[index_];
    ParkGuardScope guard;
    std::unique_lock<std::mutex> lock(w.wake_mu);
    // Without stealing, fibers queued elsewhere are not this worker's to run: waiting for them
    // here would only spin.
    const bool work_elsewhere = pool_->no_steal ? w.ready_count.load(std::memory_order_relaxed) != 0
                                                : AnyReadyFibers(pool_);
    if (w.wake_seq.load(std::memory_order_relaxed) == w.seen_wake_seq && !work_elsewhere) {
      const auto cap = std::chrono::steady_clock::now() + kIdleWaitCap;
      const auto until = cap < tp ? cap : tp;
      while (w.wake_seq.load(std::memory_order_relaxed) == w.seen_wake_seq &&
             std::chrono::steady_clock::now() < until) {
        w.wake_cv.wait_until(lock, until);
      }
    }
    w.seen_wake_seq = w.wake_seq.load(std::memory_order_relaxed);
  }

  void notify() noexcept override {
    TsanAcquire(this);
    Worker& w = pool_->workers[index_];
    if (pool_->stats_enabled) w.signals.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(w.wake_mu);
      w.wake_seq.fetch_add(1, std::memory_order_seq_cst);
    }
    w.wake_cv.notify_one();
  }

 private:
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

  boost::fibers::scheduler::ready_queue_type pinned_;
  WorkerPool* pool_;
  size_t index_;
  bool alternate_ = false;
  int picks_since_dispatch_ = 0;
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
    std::unique_lock<std::mutex> lock(mu_);
    const auto cap = t0 + kIdleWaitCap;
    const auto until = cap < tp ? cap : tp;
    while (notify_seq_ == seen_seq_ && std::chrono::steady_clock::now() < until) {
      cv_.wait_until(lock, until);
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
    std::lock_guard<std::mutex> lock(mu_);
    ++notify_seq_;
    cv_.notify_all();
  }

  ~InstrumentedRoundRobin() override {
    SetRunning(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
  }

 private:
  boost::fibers::scheduler::ready_queue_type ready_;
  context* dispatcher_ = nullptr;  // this thread's dispatcher, once it has been ready
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notify_seq_ = 0;  // guarded by mu_
  uint64_t seen_seq_ = 0;    // guarded by mu_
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

// ----------------------------------------------------------------------------------------------
// Stacks.

// StackClass is the cache of one stack size. A slot holds the start of a free block rather than
// its top, which is the same stack: a pointer one past the end would not keep the block reachable
// for a leak checker.
struct StackClass {
  size_t size;
  size_t slot_count;
  std::atomic<void*>* slots;
};

template <size_t kSize, size_t kSlots>
StackClass MakeStackClass() {
  static std::atomic<void*> slots[kSlots];
  return StackClass{kSize, kSlots, slots};
}

// Every class up to 64 KiB holds at most 4 MiB of stacks; 512 KiB, the default fiber stack, 32.
StackClass* FindStackClass(size_t size) {
  static StackClass classes[] = {
      MakeStackClass<128, 32768>(), MakeStackClass<256, 16384>(), MakeStackClass<512, 8192>(),
      MakeStackClass<1024, 4096>(), MakeStackClass<2048, 2048>(), MakeStackClass<4096, 1024>(),
      MakeStackClass<8192, 512>(),  MakeStackClass<16384, 256>(), MakeStackClass<32768, 128>(),
      MakeStackClass<65536, 64>(),  MakeStackClass<524288, 32>(),
  };
  for (StackClass& c : classes) {
    if (c.size == size) return &c;
  }
  return nullptr;
}

// CachedStackAllocator gives the stack back to the cache when Boost.Context releases a context.
struct CachedStackAllocator {
  size_t size;

  void deallocate(boost::context::stack_context& sctx) noexcept {
    ReleaseStack(sctx.size, sctx.sp);
  }
};

// FiberEntry is the function of a fiber's Boost.Fiber context.
struct FiberEntry {
  Fiber* fiber;
  size_t stack_size;

  void operator()() const noexcept { fiber->RunBody(stack_size); }
};

using FiberContext = boost::fibers::worker_context<FiberEntry>;

// MakeFiberContext builds the worker context at the top of a fresh stack of `size` bytes, the way
// Boost.Fiber places its own.
context* MakeFiberContext(Fiber* fiber, size_t size) {
  boost::context::stack_context sctx;
  sctx.size = size;
  sctx.sp = AllocateStack(size);
  void* storage = reinterpret_cast<void*>(
      (reinterpret_cast<uintptr_t>(sctx.sp) - static_cast<uintptr_t>(sizeof(FiberContext))) &
      ~static_cast<uintptr_t>(0xff));
  void* stack_bottom = static_cast<char*>(sctx.sp) - size;
  const size_t usable =
      reinterpret_cast<uintptr_t>(storage) - reinterpret_cast<uintptr_t>(stack_bottom);
  return new (storage)
      FiberContext(boost::fibers::launch::post, boost::context::preallocated(storage, usable, sctx),
                   CachedStackAllocator{size}, FiberEntry{fiber, size});
}

// ----------------------------------------------------------------------------------------------
// The pool.

void CheckAcceptingWork(const WorkerPool& pool, const char* what) {
  const PoolState& state_ = pool.state_;
  CHECK(!state_.shutting_down()) << what;
}

void RunCallback(Callback& fn) {
  try {
    std::move(fn)();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Unobserved stackless callback exception: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unobserved stackless callback non-standard exception";
  }
  fn = nullptr;
}

bool AnyQueued(const WorkerPool* pool) { return !AllWorkersIdle(pool); }

// MoveDueTimers moves the timers due now into worker `w`'s callback queue. Returns whether any
// fell due.
bool MoveDueTimers(WorkerPool* pool, Worker& w) {
  // With no timer there is nothing the clock could make due: no need to read it.
  const int64_t next_timer_ns = pool->next_timer_ns.load(std::memory_order_acquire);
  if (next_timer_ns == kNoTimeNs || absl::GetCurrentTimeNanos() < next_timer_ns) return false;
  std::vector<Callback> due;
  {
    std::lock_guard<std::mutex> lock(pool->timer_mu);
    const absl::Time now = absl::Now();
    auto later = [](const TimerEntry& a, const TimerEntry& b) {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    };
    while (!pool->timers.empty() && pool->timers.front().when <= now) {
      std::pop_heap(pool->timers.begin(), pool->timers.end(), later);
      due.push_back(std::move(pool->timers.back().fn));
      pool->timers.pop_back();
    }
    pool->next_timer_ns.store(
        pool->timers.empty() ? kNoTimeNs : DeadlineNanos(pool->timers.front().when),
        std::memory_order_release);
  }
  for (Callback& fn : due) {
    w.callback_queue.Push(std::move(fn));
    w.posted_count.fetch_add(1, std::memory_order_seq_cst);
  }
  return !due.empty();
}

// TakeCallback pops this worker's next callback, or one from the first other worker that has one.
bool TakeCallback(WorkerPool* pool, size_t index, Callback& out) {
  Worker& w = pool->workers[index];
  if (w.callback_queue.Pop(out)) {
    w.posted_count.fetch_sub(1, std::memory_order_relaxed);
    w.items.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const size_t n = pool->worker_count;
  for (size_t i = 1; i < n; ++i) {
    Worker& victim = pool->workers[(index + i) % n];
    if (victim.posted_count.load(std::memory_order_relaxed) == 0) continue;
    if (victim.callback_queue.Pop(out)) {
      victim.posted_count.fetch_sub(1, std::memory_order_relaxed);
      victim.items.fetch_add(1, std::memory_order_relaxed);
      if (pool->stats_enabled) w.steals.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// Spin waits briefly for work. Returns true on a hit. It times itself on the steady clock: several
// spinners reading Abseil's clock contend for the lock of its slow path.
bool Spin(WorkerPool* pool, Worker& w) {
  const auto end = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(SpinTime());
  for (;;) {
    for (int k = 0; k < kSpinRound; ++k) {
      if (w.wake_seq.load(std::memory_order_acquire) != w.seen_wake_seq ||
          pool->state_.shutting_down()) {
        return true;
      }
      if (k % 8 == 0 && AnyQueued(pool)) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

bool TryBecomeSpinner(WorkerPool* pool) {
  uint32_t current = pool->spinners.load(std::memory_order_relaxed);
  while (current < pool->max_spinners) {
    if (pool->spinners.compare_exchange_weak(current, current + 1, std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (error != 0) {
    LOG(WARNING) << "Worker pool thread could not be pinned to CPU " << cpu << ": "
                 << std::strerror(error);
  }
}

void WorkerMain(WorkerPool* pool, size_t index) {
  t_worker_index = static_cast<int>(index);
  Worker& w = pool->workers[index];
  if (w.cpu >= 0) PinThisThread(w.cpu);
  if (!t_algorithm_installed) InstallAlgorithm(new PoolAlgorithm(pool, index));
  if (pool->state_.shutting_down()) return;

  const uint64_t bit = uint64_t{1} << index;
  int reap_counter = 0;
  absl::Duration backoff = kMinParkBackoff;
  while (!pool->state_.shutting_down()) {
    if (++reap_counter > kReapEveryIterations || PendingReapCount() >= kReapPendingThreshold) {
      ReapFinishedFibers();
      reap_counter = 0;
    }
    const bool timers_due = MoveDueTimers(pool, w);

    Callback fn;
    if (TakeCallback(pool, index, fn)) {
      RunCallback(fn);
      boost::this_fiber::yield();
      backoff = kMinParkBackoff;
      continue;
    }

    boost::this_fiber::yield();
    if (timers_due || AnyQueued(pool)) {
      backoff = kMinParkBackoff;
      continue;
    }

    if (TryBecomeSpinner(pool)) {
      const bool hit = Spin(pool, w);
      pool->spinners.fetch_sub(1, std::memory_order_seq_cst);
      if (pool->stats_enabled) (hit ? w.spin_hits : w.spin_misses).fetch_add(1);
      if (hit) {
        // The wake is consumed here: left pending, it would make every later spin hit at once,
        // and a loop that only yields to itself never reaches the scheduler's idle wait that
        // would otherwise consume it.
        w.wake_pending.exchange(false, std::memory_order_seq_cst);
        w.seen_wake_seq = w.wake_seq.load(std::memory_order_acquire);
        backoff = kMinParkBackoff;
        continue;
      }
    }

    ReapFinishedFibers();
    pool->parked_mask.fetch_or(bit, std::memory_order_seq_cst);
    w.park_mu.Lock();
    if (w.wake_seq.load(std::memory_order_seq_cst) == w.seen_wake_seq &&
        !w.wake_pending.load(std::memory_order_seq_cst) && !AnyQueued(pool) &&
        !pool->state_.shutting_down()) {
      const int64_t next_timer = pool->next_timer_ns.load(std::memory_order_acquire);
      const absl::Time timer =
          next_timer == kNoTimeNs ? absl::InfiniteFuture() : absl::FromUnixNanos(next_timer);
      const absl::Time deadline = std::min(absl::Now() + backoff, timer);
      w.park_deadline_ns.store(DeadlineNanos(deadline), std::memory_order_seq_cst);
      if (pool->stats_enabled) w.parks.fetch_add(1, std::memory_order_relaxed);
      RecordPark(index, backoff);
      w.park_cv.WaitWithDeadline(&w.park_mu, deadline);
      w.park_deadline_ns.store(kNoTimeNs, std::memory_order_seq_cst);
    }
    w.park_mu.Unlock();
    pool->parked_mask.fetch_and(~bit, std::memory_order_seq_cst);
    w.wake_pending.exchange(false, std::memory_order_seq_cst);
    const uint64_t seq = w.wake_seq.load(std::memory_order_seq_cst);
    if (seq == w.seen_wake_seq) {
      backoff = std::min(backoff * 2, kMaxParkBackoff);
    } else {
      backoff = kMinParkBackoff;
    }
    w.seen_wake_seq = seq;
    reap_counter = 0;
  }
}

void ReportPoolStatistics() {
  WorkerPool* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return;
  const std::string text = FormatPoolStatistics(pool, g_fiber_starts.load());
  std::fwrite(text.data(), 1, text.size(), stderr);
  ReportFiberCensus();
}

void ReadPoolConfiguration(WorkerPool* pool) {
  int value = 0;
  if (ParseWholeInt(std::getenv("K27_POOL_SPINNERS"), &value)) {
    pool->max_spinners = static_cast<uint32_t>(std::max(value, 0));
  }
  if (ParseWholeInt(std::getenv("K27_POOL_RECRUIT"), &value)) {
    pool->recruit_below = static_cast<uint32_t>(std::max(value, 0));
  }
  if (ParseWholeInt(std::getenv("K27_POOL_HOT"), &value)) {
    pool->hot_workers = static_cast<uint32_t>(std::max(value, 1));
  }
  pool->always_wake = std::getenv("K27_POOL_ALWAYS_WAKE") != nullptr;
  pool->no_steal = std::getenv("K27_POOL_NO_STEAL") != nullptr;
  if (const char* pin = std::getenv("K27_POOL_PIN"); pin != nullptr && !FalseLike(pin)) {
    pool->pin_cpus = ParsePoolAffinitySpec(pin, ProcessAllowedCpus());
    if (pool->pin_cpus.empty()) {
      LOG(WARNING) << "K27_POOL_PIN=" << pin
                   << " asked the worker pool to pin its threads, and it will not: "
                   << "none of the requested CPUs is available to this process"
                   << ". The pool runs unpinned.";
    }
  }
  if (ParseWholeInt(std::getenv("K27_POOL_STATS"), &value)) pool->stats_enabled = value != 0;
}

WorkerPool* CreatePool() {
  size_t n = std::thread::hardware_concurrency();
  int requested = 0;
  if (ParseWholeInt(std::getenv("K27_POOL_THREADS"), &requested)) {
    n = static_cast<size_t>(std::max(requested, 0));
  }
  if (n == 0) n = 1;
  if (n > kMaxWorkers) {
    LOG(WARNING) << "Worker pool clamped from " << n << " to " << kMaxWorkers << " threads.";
    n = kMaxWorkers;
  }
  auto* pool = new WorkerPool;
  pool->worker_count = n;
  pool->workers = new Worker[n];
  g_park_logs = new ParkLog[n];
  ReadPoolConfiguration(pool);
  for (size_t i = 0; i < n && !pool->pin_cpus.empty(); ++i) {
    pool->workers[i].cpu = pool->pin_cpus[i % pool->pin_cpus.size()];
  }
  if (pool->stats_enabled) std::atexit(ReportPoolStatistics);
  g_pool.store(pool, std::memory_order_release);
  for (size_t i = 0; i < n; ++i) {
    try {
      pool->workers[i].thread = std::thread(WorkerMain, pool, i);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "thread constructor failed");
    }
  }
  return pool;
}

absl::once_flag g_pool_once;

}  // namespace

WorkerPool* GetWorkerPool() {
  absl::call_once(g_pool_once, [] {
    CreatePool();
    InstallFiberDiagnosticsFromEnvironment();
  });
  return g_pool.load(std::memory_order_acquire);
}

bool AllWorkersIdle(const WorkerPool* pool) {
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
    std::lock_guard<std::mutex> lock(w.wake_mu);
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

void WakeWorkerToSteal(WorkerPool* pool, size_t self) {
  if (pool->always_wake) {
    WakeWorker(pool, self, false);
    return;
  }
  if (pool->no_steal || pool->spinners.load(std::memory_order_seq_cst) != 0) return;
  const uint64_t parked =
      pool->parked_mask.load(std::memory_order_seq_cst) & ~(uint64_t{1} << self);
  if (parked == 0) return;
  SignalWorker(pool, pool->workers[__builtin_ctzll(parked)]);
}

std::string FormatPoolStatistics(const WorkerPool* pool, uint64_t fiber_starts) {
  uint64_t items = 0, parks = 0, hits = 0, misses = 0, steals = 0, signals = 0;
  size_t active = 0;
  std::vector<std::string> item_list, cpu_list;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    const Worker& w = pool->workers[i];
    const uint64_t worker_items = w.items.load();
    items += worker_items;
    parks += w.parks.load();
    hits += w.spin_hits.load();
    misses += w.spin_misses.load();
    steals += w.steals.load();
    signals += w.signals.load();
    if (worker_items != 0) ++active;
    item_list.push_back(absl::StrCat(worker_items));
    cpu_list.push_back(w.cpu < 0 ? std::string("-") : absl::StrCat(w.cpu));
  }
  auto per_item = [items](uint64_t count) {
    return items == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(items);
  };
  return absl::StrFormat(
      "pool served %llu items across %zu/%zu workers: %s\npool cpus %s\npool fibers started "
      "%llu\npool parks %llu (%.3f/item) spins %llu hit / %llu miss, steals %llu (%.3f/item), "
      "signals %llu (%.3f/item)\n",
      static_cast<unsigned long long>(items), active, pool->worker_count,
      absl::StrJoin(item_list, " "), absl::StrJoin(cpu_list, " "),
      static_cast<unsigned long long>(fiber_starts), static_cast<unsigned long long>(parks),
      per_item(parks), static_cast<unsigned long long>(hits),
      static_cast<unsigned long long>(misses), static_cast<unsigned long long>(steals),
      per_item(steals), static_cast<unsigned long long>(signals), per_item(signals));
}

absl::Duration SpinTime() {
  static const absl::Duration spin = [] {
    int us = 30;
    if (int value = 0; ParseWholeInt(std::getenv("K27_POOL_SPIN_US"), &value)) {
      us = std::max(value, 0);
    }
    return absl::Microseconds(us);
  }();
  return spin;
}

std::vector<absl::Duration> ParkBackoffForTesting(size_t index) {
  GetWorkerPool();
  ParkLog& log = g_park_logs[index];
  std::lock_guard<std::mutex> lock(log.mu);
  return std::vector<absl::Duration>(log.backoffs.begin(), log.backoffs.end());
}

void* AllocateStack(size_t size) {
  if (StackClass* c = FindStackClass(size)) {
    for (size_t i = 0; i < c->slot_count; ++i) {
      if (c->slots[i].load(std::memory_order_relaxed) == nullptr) continue;
      if (void* block = c->slots[i].exchange(nullptr, std::memory_order_acquire)) {
        ForgetStackHistory(block, size);
        return static_cast<char*>(block) + size;
      }
    }
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block) + size;
}

void ReleaseStack(size_t size, void* top) {
  void* block = static_cast<char*>(top) - size;
  if (StackClass* c = FindStackClass(size)) {
    for (size_t i = 0; i < c->slot_count; ++i) {
      void* expected = nullptr;
      if (c->slots[i].load(std::memory_order_relaxed) != nullptr) continue;
      if (c->slots[i].compare_exchange_strong(expected, block, std::memory_order_release)) return;
    }
  }
  std::free(block);
}

size_t CachedStackCount(size_t size) {
  StackClass* c = FindStackClass(size);
  if (c == nullptr) return 0;
  size_t count = 0;
  for (size_t i = 0; i < c->slot_count; ++i) {
    if (c->slots[i].load(std::memory_order_relaxed) != nullptr) ++count;
  }
  return count;
}

size_t CachedStackCapacity(size_t size) {
  StackClass* c = FindStackClass(size);
  return c == nullptr ? 0 : c->slot_count;
}

size_t FiberStackSize(size_t requested) {
  if (requested == 0) return kDefaultStackSize;
  return std::max(requested, kMinStackSize);
}

}  // namespace internal

using internal::GetWorkerPool;
using internal::WorkerPool;

void Post(absl::AnyInvocable<void() &&> fn) {
  WorkerPool* pool = GetWorkerPool();
  internal::Callback callback = std::move(fn);
  if (!callback) return;
  internal::CheckAcceptingWork(*pool, "Cannot post work after worker-pool shutdown.");
  const size_t target = internal::t_worker_index >= 0
                            ? static_cast<size_t>(internal::t_worker_index)
                            : internal::ChooseWorker(pool);
  internal::Worker& w = pool->workers[target];
  w.callback_queue.Push(std::move(callback));
  w.posted_count.fetch_add(1, std::memory_order_seq_cst);
  internal::WakeWorker(pool, target, false);
}

void PostAt(absl::Time when, absl::AnyInvocable<void() &&> fn) {
  WorkerPool* pool = GetWorkerPool();
  internal::Callback callback = std::move(fn);
  if (!callback) return;
  internal::CheckAcceptingWork(*pool, "Cannot post timed work after worker-pool shutdown.");
  int64_t previous, earliest;
  {
    std::lock_guard<std::mutex> lock(pool->timer_mu);
    pool->timers.push_back(internal::TimerEntry{when, pool->timer_seq++, std::move(callback)});
    std::push_heap(pool->timers.begin(), pool->timers.end(),
                   [](const internal::TimerEntry& a, const internal::TimerEntry& b) {
                     return a.when != b.when ? a.when > b.when : a.seq > b.seq;
                   });
    const absl::Time top = pool->timers.front().when;
    earliest = top == absl::InfinitePast()     ? std::numeric_limits<int64_t>::min()
               : top == absl::InfiniteFuture() ? internal::kNoTimeNs
                                               : absl::ToUnixNanos(top);
    previous = pool->next_timer_ns.exchange(earliest, std::memory_order_seq_cst);
  }
  if (previous == earliest) return;
  const uint64_t parked = pool->parked_mask.load(std::memory_order_seq_cst);
  if (parked == 0) return;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    if (((parked >> i) & 1) &&
        pool->workers[i].park_deadline_ns.load(std::memory_order_seq_cst) <= earliest) {
      return;  // that worker wakes in time by itself
    }
  }
  internal::SignalWorker(pool, pool->workers[__builtin_ctzll(parked)]);
}

std::vector<int> ParsePoolAffinitySpec(const char* spec, const std::vector<int>& allowed) {
  if (spec == nullptr || internal::FalseLike(spec)) return {};
  if (internal::TrueLike(spec)) return allowed;
  std::vector<int> result;
  for (absl::string_view piece : absl::StrSplit(spec, ',', absl::SkipEmpty())) {
    piece = absl::StripAsciiWhitespace(piece);
    absl::string_view first_text = piece, last_text = piece;
    const size_t dash = piece.size() > 1 ? piece.find('-', 1) : absl::string_view::npos;
    if (dash != absl::string_view::npos) {
      first_text = absl::StripAsciiWhitespace(piece.substr(0, dash));
      last_text = absl::StripAsciiWhitespace(piece.substr(dash + 1));
    }
    int first = 0, last = 0;
    if (!absl::SimpleAtoi(first_text, &first) || !absl::SimpleAtoi(last_text, &last) || first < 0 ||
        last < first) {
      return {};
    }
    for (int cpu = first; cpu <= last; ++cpu) {
      if (std::find(allowed.begin(), allowed.end(), cpu) != allowed.end() &&
          std::find(result.begin(), result.end(), cpu) == result.end()) {
        result.push_back(cpu);
      }
    }
  }
  return result;
}

std::vector<int> ProcessAllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

int ThisWorkerAffinityCpu() {
  if (internal::t_worker_index < 0) return -1;
  return internal::g_pool.load(std::memory_order_acquire)->workers[internal::t_worker_index].cpu;
}

int ThisWorkerIndex() { return internal::t_worker_index; }

size_t PoolWorkerCount() { return GetWorkerPool()->worker_count; }

bool PoolStatsRequested() {
  static const bool requested = [] {
    const char* value = std::getenv("K27_POOL_STATS");
    return value != nullptr && value[0] == '1';
  }();
  return requested;
}

uint64_t FiberStartCount() { return internal::g_fiber_starts.load(std::memory_order_relaxed); }

void SetSchedulerParkGuard(SchedulerParkGuard guard) {
  internal::ParkGuardHooks* hooks = nullptr;
  if (guard.on_park && guard.on_unpark) {
    hooks = new internal::ParkGuardHooks{std::move(guard.on_park), std::move(guard.on_unpark)};
  }
  internal::ParkGuardHooks* replaced = internal::g_park_guard.exchange(hooks);
  if (replaced != nullptr) {
    // A parking thread may still be using it: kept for ever, and reachable.
    static std::mutex mu;
    static auto* retired = new std::vector<internal::ParkGuardHooks*>;
    std::lock_guard<std::mutex> lock(mu);
    retired->push_back(replaced);
  }
}

void Fiber::Start() {
  WorkerPool* pool = GetWorkerPool();
  if (PoolStatsRequested()) internal::g_fiber_starts.fetch_add(1, std::memory_order_relaxed);
  if (FiberCensusRequested()) RecordFiberCreation();
  if (!internal::t_algorithm_installed) {
    internal::InstallAlgorithm(new internal::InstrumentedRoundRobin);
  }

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
  context->set_properties(new FiberProperties(context, this));
  boost_state_.reset(context);
  diagnostics_.context.store(context, std::memory_order_relaxed);

  internal::CheckAcceptingWork(*pool, "Cannot schedule work after worker-pool shutdown.");
  CHECK(context->get_scheduler() == nullptr) << "Cannot schedule an already scheduled context.";
  if (internal::t_worker_index >= 0) {
    const size_t self = static_cast<size_t>(internal::t_worker_index);
    internal::Worker& w = pool->workers[self];
    w.fiber_queue.Push(context);
    w.ready_count.fetch_add(1, std::memory_order_seq_cst);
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
