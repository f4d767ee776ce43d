#include "thread/thread/internal/worker.h"

#include <algorithm>
#include <atomic>
#include <boost/fiber/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/time/clock.h"
#include "k27/logging.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/pool_config.h"
#include "thread/thread/internal/pool_stats.h"
#include "thread/thread/internal/scheduling.h"
#include "thread/thread/internal/thread_mutex.h"
#include "thread/thread/internal/wake.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace internal {
namespace {

constexpr absl::Duration kMinParkBackoff = absl::Milliseconds(50);
constexpr absl::Duration kMaxParkBackoff = absl::Seconds(1);
constexpr int kReapEveryIterations = 7;
constexpr size_t kReapPendingThreshold = 64;
constexpr int kSpinRound = 32;
// A turn of the loop runs up to this many callbacks while none of its worker's fibers is ready:
// the yield after a turn costs two context switches, more than a short callback.
constexpr int kCallbacksPerTurn = 32;
// The most callbacks a worker takes from the injection queue at a time (TakeInjected).
constexpr size_t kInjectedShare = kCallbacksPerTurn / 2;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// RecordPark keeps `backoff` in the worker's park log; only the worker's own thread calls it.
void RecordPark(Worker& w, absl::Duration backoff) {
  const uint64_t n = w.park_log_count.load(std::memory_order_relaxed);
  w.park_log_ns[n % (2 * Worker::kParkLogSize)].store(absl::ToInt64Nanoseconds(backoff),
                                                      std::memory_order_relaxed);
  w.park_log_count.store(n + 1, std::memory_order_release);
}

bool EarlierTimerFirst(const TimerEntry& a, const TimerEntry& b) {
  return a.when != b.when ? a.when > b.when : a.seq > b.seq;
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
    ThreadMutexLock lock(&pool->timer_mu);
    const absl::Time now = absl::Now();
    while (!pool->timers.empty() && pool->timers.front().when <= now) {
      std::pop_heap(pool->timers.begin(), pool->timers.end(), EarlierTimerFirst);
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

// TurnBatch holds the callbacks a worker took from the injection queue for the turn it runs them
// in, on its own thread: moving each through the worker's shared queue cost two more atomic
// updates per callback. What a turn leaves goes to the shared queue, where other workers may take
// it.
struct TurnBatch {
  Callback items[kInjectedShare];
  size_t next = 0;
  size_t count = 0;

  bool Take(Callback& out) {
    if (next == count) return false;
    out = std::move(items[next++]);
    return true;
  }

  // Leave moves what the turn did not run into worker `w`'s shared queue.
  void Leave(Worker& w) {
    if (next == count) return;
    const size_t left = count - next;
    while (next < count) w.callback_queue.Push(std::move(items[next++]));
    w.posted_count.fetch_add(static_cast<int32_t>(left), std::memory_order_seq_cst);
    next = count = 0;
  }
};

// TakeInjected takes a share of the injection queue, up to half a turn's: the first callback into
// `out`, the rest into `batch` (empty). The share is fixed rather than the queue's size divided by
// the workers: reading the size reads the enqueue position that the poster updates on every post,
// and each read made its next post wait for that line. A worker that took a whole share leaves
// more behind and wakes the next spinner, so that a burst recruits workers one wake at a time.
// One that took less does not: recruited for a few callbacks each, every worker of a big pool ended
// up polling the queue's head that the poster writes (62% of the samples in `TakeCallback` at 14
// workers). Callbacks must not block for long (thread_pool.h), so the few a share holds behind a
// slow one wait little.
bool TakeInjected(WorkerPool* pool, Worker& w, Callback& out, TurnBatch& batch) {
  if (pool->injected.EmptyHint()) return false;
  bool first = true;
  batch.next = batch.count = 0;
  const size_t taken = pool->injected.PopBatch(kInjectedShare, [&](Callback fn) {
    if (first) {
      out = std::move(fn);
      first = false;
    } else {
      batch.items[batch.count++] = std::move(fn);
    }
  });
  if (taken == 0) return false;
  w.items.fetch_add(taken, std::memory_order_relaxed);
  if (taken == kInjectedShare) WakeSpinner(pool);
  return true;
}

// TakeCallback pops this worker's next callback: from the turn's batch, else its own queue, else a
// share of the injection queue, else one from the first other worker that has one.
bool TakeCallback(WorkerPool* pool, size_t index, Callback& out, TurnBatch& batch) {
  if (batch.Take(out)) return true;
  Worker& w = pool->workers[index];
  if (w.callback_queue.Pop(out)) {
    w.posted_count.fetch_sub(1, std::memory_order_relaxed);
    w.items.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (TakeInjected(pool, w, out, batch)) return true;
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

// RunNextWatch is what a spinning worker saw of the other workers' run-next slots when its spin
// began: which were occupied, and how many items each of those workers had served.
struct RunNextWatch {
  uint64_t occupied = 0;
  uint64_t items[kMaxWorkers];
};

void WatchRunNext(const WorkerPool* pool, size_t index, RunNextWatch& watch) {
  watch.occupied = 0;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    const Worker& v = pool->workers[i];
    if (i == index || v.run_next.load(std::memory_order_relaxed) == nullptr) continue;
    watch.occupied |= uint64_t{1} << i;
    watch.items[i] = v.items.load(std::memory_order_relaxed);
  }
}

enum class RunNextScan { kNone, kTaken, kWatching };

// TakeStaleRunNext takes, into worker `index`'s own deque, a fiber that has waited in another
// worker's run-next slot through the whole spin while that worker served nothing: it is busy
// with one fiber, and the one it readied last would wait for it. kWatching: a slot is occupied
// that was not watched so, and deserves another spin.
RunNextScan TakeStaleRunNext(WorkerPool* pool, size_t index, const RunNextWatch& watch) {
  Worker& w = pool->workers[index];
  bool watching = false;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    Worker& v = pool->workers[i];
    if (i == index) continue;
    boost::fibers::context* ctx = v.run_next.load(std::memory_order_acquire);
    if (ctx == nullptr) continue;
    if (((watch.occupied >> i) & 1) == 0 ||
        v.items.load(std::memory_order_relaxed) != watch.items[i]) {
      watching = true;
      continue;
    }
    if (!v.run_next.compare_exchange_strong(ctx, nullptr, std::memory_order_acq_rel)) continue;
    if (!w.local.Push(ctx)) w.fiber_queue.Push(ctx);
    w.ready_count.fetch_add(1, std::memory_order_seq_cst);
    if (pool->stats_enabled) w.steals.fetch_add(1, std::memory_order_relaxed);
    return RunNextScan::kTaken;
  }
  return watching ? RunNextScan::kWatching : RunNextScan::kNone;
}

// kRunNextRounds bounds the spins a worker adds to watch run-next slots that filled meanwhile.
constexpr int kRunNextRounds = 4;

bool TryBecomeSpinner(WorkerPool* pool) {
  uint32_t current = pool->spinners.load(std::memory_order_relaxed);
  while (current < pool->max_spinners) {
    if (pool->spinners.compare_exchange_weak(current, current + 1, std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

// RunCallbackTurn runs a turn of worker `index`'s loop if a callback is there to take: that one,
// and more while none of the worker's fibers is ready, up to kCallbacksPerTurn. Returns whether it
// ran any.
bool RunCallbackTurn(WorkerPool* pool, size_t index, TurnBatch& batch) {
  Worker& w = pool->workers[index];
  Callback fn;
  if (!TakeCallback(pool, index, fn, batch)) return false;
  EndCountedSpin(pool, w);
  int ran = 0;
  do {
    RunCallback(fn);
  } while (++ran < kCallbacksPerTurn && w.ready_count.load(std::memory_order_relaxed) == 0 &&
           w.run_next.load(std::memory_order_relaxed) == nullptr &&
           TakeCallback(pool, index, fn, batch));
  batch.Leave(w);
  return true;
}

// SpinForWork spins worker `index` for work, if it may spin: a claimed worker spins as one of the
// spinners allowed, another only if it becomes one; with none allowed, it has looked. While it
// spins it watches the other workers' run-next slots. Returns whether it found work.
bool SpinForWork(WorkerPool* pool, size_t index) {
  Worker& w = pool->workers[index];
  const bool spin = w.counted_spinner ? pool->max_spinners != 0 : TryBecomeSpinner(pool);
  if (!spin) {
    EndCountedSpin(pool, w);
    return false;
  }
  w.counted_spinner = true;
  bool hit = false;
  for (int round = 0; round <= kRunNextRounds; ++round) {
    RunNextWatch watch;
    if (!pool->no_steal) WatchRunNext(pool, index, watch);
    hit = Spin(pool, w);
    if (hit || pool->no_steal) break;
    const RunNextScan scan = TakeStaleRunNext(pool, index, watch);
    hit = scan == RunNextScan::kTaken;
    if (scan != RunNextScan::kWatching) break;
  }
  EndCountedSpin(pool, w);
  if (pool->stats_enabled) (hit ? w.spin_hits : w.spin_misses).fetch_add(1);
  if (!hit) return false;
  // The wake is consumed here: left pending, it would make every later spin hit at once, and a
  // loop that only yields to itself never reaches the scheduler's idle wait that would otherwise
  // consume it.
  w.wake_pending.exchange(false, std::memory_order_seq_cst);
  w.seen_wake_seq = w.wake_seq.load(std::memory_order_acquire);
  return true;
}

// Park parks worker `index`'s loop until it is signalled, the pool's next timer falls due or
// `backoff` has passed, unless work or a wake arrived since the loop last looked. Returns the
// back-off of the next park: twice this one (at most kMaxParkBackoff) when nothing woke the
// worker, else the shortest.
absl::Duration Park(WorkerPool* pool, size_t index, absl::Duration backoff) {
  Worker& w = pool->workers[index];
  const uint64_t bit = uint64_t{1} << index;
  pool->parked_mask.fetch_or(bit, std::memory_order_seq_cst);
  w.park_state.store(Worker::kParked, std::memory_order_seq_cst);
  w.park_mu.Lock();
  if (w.wake_seq.load(std::memory_order_seq_cst) == w.seen_wake_seq &&
      !w.wake_pending.load(std::memory_order_seq_cst) &&
      w.park_state.load(std::memory_order_seq_cst) != Worker::kClaimed && !AnyQueued(pool) &&
      !pool->state_.shutting_down()) {
    const int64_t next_timer = pool->next_timer_ns.load(std::memory_order_acquire);
    const absl::Time timer =
        next_timer == kNoTimeNs ? absl::InfiniteFuture() : absl::FromUnixNanos(next_timer);
    const absl::Time deadline = std::min(absl::Now() + backoff, timer);
    w.park_deadline_ns.store(DeadlineNanos(deadline), std::memory_order_seq_cst);
    if (pool->stats_enabled) w.parks.fetch_add(1, std::memory_order_relaxed);
    RecordPark(w, backoff);
    w.park_cv.WaitWithDeadline(&w.park_mu, deadline);
    w.park_deadline_ns.store(kNoTimeNs, std::memory_order_seq_cst);
  }
  w.park_mu.Unlock();
  pool->parked_mask.fetch_and(~bit, std::memory_order_seq_cst);
  if (w.park_state.exchange(Worker::kAwake, std::memory_order_seq_cst) == Worker::kClaimed) {
    w.counted_spinner = true;
  }
  w.wake_pending.exchange(false, std::memory_order_seq_cst);
  const uint64_t seq = w.wake_seq.load(std::memory_order_seq_cst);
  const bool woken = seq != w.seen_wake_seq;
  w.seen_wake_seq = seq;
  return woken ? kMinParkBackoff : std::min(backoff * 2, kMaxParkBackoff);
}

// WorkerMain is worker `index`'s loop: reap, move due timers, run a turn of callbacks or let the
// ready fibers run, else spin, else park.
void WorkerMain(WorkerPool* pool, size_t index) {
  t_worker_index = static_cast<int>(index);
  Worker& w = pool->workers[index];
  if (w.cpu >= 0) PinThisThread(w.cpu);
  InstallPoolAlgorithm(pool, index);
  if (pool->state_.shutting_down()) return;

  int reap_counter = 0;
  absl::Duration backoff = kMinParkBackoff;
  TurnBatch batch;
  // A waker may count this loop as the pool's next spinner (WakeSpinner, `counted_spinner`). The
  // count ends when the worker finds work, before it runs any (a worker busy with work must not
  // stop others from being woken), or when its spin ends.
  while (!pool->state_.shutting_down()) {
    if (++reap_counter > kReapEveryIterations || PendingReapCount() >= kReapPendingThreshold) {
      ReapFinishedFibers();
      reap_counter = 0;
    }
    const bool timers_due = MoveDueTimers(pool, w);
    if (RunCallbackTurn(pool, index, batch)) {
      boost::this_fiber::yield();
      backoff = kMinParkBackoff;
      continue;
    }
    boost::this_fiber::yield();
    if (timers_due || AnyQueued(pool)) {
      EndCountedSpin(pool, w);
      backoff = kMinParkBackoff;
      continue;
    }
    if (SpinForWork(pool, index)) {
      backoff = kMinParkBackoff;
      continue;
    }
    ReapFinishedFibers();
    backoff = Park(pool, index, backoff);
    reap_counter = 0;
  }
}

WorkerPool* CreatePool() {
  const size_t n = ConfiguredWorkerCount();
  auto* pool = new WorkerPool;
  pool->worker_count = n;
  pool->workers = new Worker[n];
  ReadPoolConfiguration(pool);
  for (size_t i = 0; i < n && !pool->pin_cpus.empty(); ++i) {
    pool->workers[i].cpu = pool->pin_cpus[i % pool->pin_cpus.size()];
  }
  if (pool->stats_enabled) std::atexit(ReportPoolStatistics);
  PublishWorkerPool(pool);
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
  return ExistingWorkerPool();
}

void CheckAcceptingWork(const WorkerPool& pool, const char* what) {
  // The check's text names `state_`, as the refusal's message has always read.
  const PoolState& state_ = pool.state_;
  CHECK(!state_.shutting_down()) << what;
}

void AddTimer(WorkerPool* pool, absl::Time when, Callback fn) {
  int64_t previous, earliest;
  {
    ThreadMutexLock lock(&pool->timer_mu);
    pool->timers.push_back(TimerEntry{when, pool->timer_seq++, std::move(fn)});
    std::push_heap(pool->timers.begin(), pool->timers.end(), EarlierTimerFirst);
    const absl::Time top = pool->timers.front().when;
    earliest = top == absl::InfinitePast()     ? std::numeric_limits<int64_t>::min()
               : top == absl::InfiniteFuture() ? kNoTimeNs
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
  SignalWorker(pool, pool->workers[__builtin_ctzll(parked)]);
}

std::vector<absl::Duration> ParkBackoffForTesting(size_t index) {
  Worker& w = GetWorkerPool()->workers[index];
  constexpr uint64_t kRing = 2 * Worker::kParkLogSize;
  for (;;) {
    const uint64_t end = w.park_log_count.load(std::memory_order_acquire);
    const uint64_t begin = end > Worker::kParkLogSize ? end - Worker::kParkLogSize : 0;
    std::vector<absl::Duration> backoffs;
    for (uint64_t i = begin; i < end; ++i) {
      backoffs.push_back(
          absl::Nanoseconds(w.park_log_ns[i % kRing].load(std::memory_order_relaxed)));
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // The worker overwrites entry `begin` with its write number begin + kRing.
    if (w.park_log_count.load(std::memory_order_relaxed) < begin + kRing) return backoffs;
  }
}

}  // namespace internal
}  // namespace thread
