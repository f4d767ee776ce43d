// Fiber-aware mutex, condition variable and sleep: the blocking primitives of the fiber runtime.
//
// Blocking suspends only the calling context: on a fiber the worker thread goes on running other
// fibers; on an ordinary thread the thread waits inside its scheduling algorithm. A free mutex is
// taken and released with one atomic operation each, and a signal with no waiter touches nothing
// but a counter: only contention reaches Boost.Fiber's wait queues and context switches, so the
// common case costs no call into its shared library (whose every call looks up the thread's active
// context). Every wait is recorded in the caller's `FiberDiagnostics` (introspect.h), and misuse
// (locking a mutex the caller already holds, unlocking or waiting with one it does not hold) ends
// the process with a message instead of reaching the caller.
//
//   thread::Mutex mu;
//   thread::CondVar cv;
//   bool ready ABSL_GUARDED_BY(mu) = false;
//
//   mu.Lock();
//   while (!ready) cv.Wait(&mu);
//   mu.Unlock();
//
// Thread-safety: every operation may be called from any thread or fiber.

#ifndef THREAD_THREAD_BOOST_PRIMITIVES_H_
#define THREAD_THREAD_BOOST_PRIMITIVES_H_

#include <atomic>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/context.hpp>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"

namespace thread {

// Mutex is a non-recursive lock that suspends only the calling context while it waits. It carries
// clang's thread-safety attributes, so that `ABSL_GUARDED_BY(mu)` members are checked.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() = default;

  // Lock returns holding the lock. Locking a mutex the calling context already holds is fatal.
  // With owner tracking on (introspect.h) a contended lock records whom it waits for.
  void Lock() noexcept ABSL_EXCLUSIVE_LOCK_FUNCTION();

  // Unlock releases the lock, which the calling context must hold (fatal otherwise).
  void Unlock() noexcept ABSL_UNLOCK_FUNCTION();

  // owner is the context that last took the lock through `Lock()` while owner tracking was on, or
  // null after `Unlock()`. A diagnostic hint, not a statement about who holds the lock now.
  const void* owner() const { return owner_.load(std::memory_order_relaxed); }

 private:
  friend class CondVar;  // waits through RawLockable

  // The lock itself, without diagnostics: what the condition variable's wait releases and retakes.
  struct RawLockable {
    Mutex* mu;
    void lock() noexcept { mu->RawLock(ActiveContextForLock()); }
    void unlock() noexcept { mu->RawUnlock(ActiveContextForLock()); }
  };

  static boost::fibers::context* ActiveContextForLock() noexcept;

  bool TryRawLock() noexcept {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void RawLock(boost::fibers::context* me) noexcept {
    if (!TryRawLock()) RawLockSlow(me);
    holder_.store(me, std::memory_order_relaxed);
  }
  void RawUnlock(boost::fibers::context* me) noexcept {
    holder_.store(nullptr, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) != kHeld) WakeOneWaiter(me);
  }
  void RawLockSlow(boost::fibers::context* me) noexcept;
  void WakeOneWaiter(boost::fibers::context* me) noexcept;

  // kContended: held, and a context may wait for it, so the release must look for one. Waiters
  // queue outside the mutex (boost_primitives.cc), keyed by its address: a release touches
  // nothing of the mutex once it is free, so whoever takes it next may destroy it at once.
  enum : uint32_t { kFree = 0, kHeld = 1, kContended = 2 };
  std::atomic<uint32_t> state_{kFree};
  // holder_ is the context that holds the lock, for the misuse checks: only the holder can read
  // itself here, so a stale value never names the reader.
  std::atomic<boost::fibers::context*> holder_{nullptr};
  std::atomic<const void*> owner_{nullptr};
};

// MutexLock holds `mu` for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }

 private:
  Mutex* const mu_;
};

// CondVar is a condition variable for `Mutex`. Waits may wake spuriously; wait in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar() = default;

  // Wait releases `mu` (held by the caller), suspends until signalled, and returns holding `mu`.
  void Wait(Mutex* mu) noexcept ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // WaitWithDeadline is `Wait` with a deadline. Returns true when the deadline passed, false when
  // signalled. A deadline already past returns true at once, still holding `mu`, without waiting;
  // `absl::InfiniteFuture()` is `Wait` and returns false.
  bool WaitWithDeadline(Mutex* mu, const absl::Time& deadline) noexcept
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Signal wakes one waiter; SignalAll wakes all of them.
  void Signal() noexcept;
  void SignalAll() noexcept;

 private:
  // waiters_ counts the contexts inside a wait, changed while they hold the mutex: a signaller that
  // changed the condition under the same mutex sees every waiter that could have missed it, so a
  // zero lets it skip Boost.Fiber's queue.
  std::atomic<uint32_t> waiters_{0};
  boost::fibers::condition_variable_any impl_;
};

// SleepFor suspends the running context for `d`: on a fiber only the fiber waits, off a fiber the
// thread blocks. Zero or a negative `d` only lets the thread's other ready contexts run first and
// records no wait; `absl::InfiniteDuration()` sleeps for ever.
void SleepFor(absl::Duration d);

}  // namespace thread

#endif  // THREAD_THREAD_BOOST_PRIMITIVES_H_
