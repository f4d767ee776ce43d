#include "thread/thread/boost_primitives.h"

#include <atomic>
#include <boost/fiber/context.hpp>
#include <boost/fiber/detail/spinlock.hpp>
#include <boost/fiber/exceptions.hpp>
#include <boost/fiber/operations.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>

#include "absl/time/clock.h"
#include "k27/logging.h"
#include "thread/thread/internal/running.h"
#include "thread/thread/internal/sanitizer.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

// SteadyDeadline is now plus `d` on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point SteadyDeadline(absl::Duration d) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = steady_clock::now();
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  const int64_t room =
      std::numeric_limits<int64_t>::max() -
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns >= room) return steady_clock::time_point::max();
  return now + std::chrono::nanoseconds(ns);
}

// The texts Boost.Fiber's own mutex gives for the same misuse, so that the messages stay as they
// were when it did the checking.
[[noreturn]] void FatalLockMisuse(const char* what, std::errc code, const char* text) {
  const boost::fibers::lock_error error(std::make_error_code(code), text);
  LOG(FATAL) << what << error.what();
  __builtin_unreachable();
}

[[noreturn]] void FatalDeadlock(const char* what) {
  FatalLockMisuse(what, std::errc::resource_deadlock_would_occur,
                  "boost fiber: a deadlock is detected");
}

[[noreturn]] void FatalNotHeld(const char* what) {
  FatalLockMisuse(what, std::errc::operation_not_permitted,
                  "boost fiber: no  privilege to perform the operation");
}

// The contexts waiting for a mutex wait in one of a fixed set of queues, chosen by the mutex's
// address. A release that finds the mutex contended frees it first and only then looks for a
// waiter here, so that it never touches the mutex again: the fiber that takes the free mutex may
// be the last to use it and destroy it (a child's mutex, taken by its parent's join). A queue kept
// inside the mutex would be touched after the mutex was free. A waiter of another mutex at the
// same address is only ever woken for nothing, and looks again.
struct MutexWaiter {
  const void* mutex;
  boost::fibers::context* context;
  MutexWaiter* next;
};

struct alignas(64) MutexWaitQueue {
  boost::fibers::detail::spinlock lock;
  MutexWaiter* head = nullptr;  // guarded by lock; oldest first
  MutexWaiter* tail = nullptr;  // guarded by lock
};

constexpr size_t kMutexWaitQueues = 64;

MutexWaitQueue& MutexWaitQueueOf(const void* mutex) {
  static MutexWaitQueue* queues = new MutexWaitQueue[kMutexWaitQueues];
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mutex) >> 4);
  return queues[(key * 0x9E3779B97F4A7C15ull) >> 58];
}
static_assert(kMutexWaitQueues == 64, "MutexWaitQueueOf keeps the hash's top six bits");

}  // namespace

boost::fibers::context* Mutex::ActiveContextForLock() noexcept { return internal::ActiveContext(); }

// The waiter marks the mutex contended under its queue's lock before it queues, so a release that
// sees the mark finds it queued or finds it about to take the mutex itself; a woken waiter
// competes again (a newcomer may have taken the mutex meanwhile) and keeps the mark, since others
// may wait.
__attribute__((noinline)) void Mutex::RawLockSlow(boost::fibers::context* me) noexcept {
  MutexWaitQueue& queue = MutexWaitQueueOf(this);
  for (;;) {
    boost::fibers::detail::spinlock_lock queue_lock{queue.lock};
    internal::TsanAcquire(&queue);
    if (state_.exchange(kContended, std::memory_order_acquire) == kFree) return;
    MutexWaiter waiter{this, me, nullptr};
    if (queue.tail == nullptr) {
      queue.head = &waiter;
    } else {
      queue.tail->next = &waiter;
    }
    queue.tail = &waiter;
    me->twstatus.store(0, std::memory_order_release);
    // The queue's lock is released once this context is switched out, inside Boost.Fiber, where
    // ThreadSanitizer does not see it: the release is announced here.
    internal::TsanRelease(&queue);
    me->suspend(queue_lock);
  }
}

// Called once the mutex is free: from here on `this` is only an address.
__attribute__((noinline)) void Mutex::WakeOneWaiter(boost::fibers::context* me) noexcept {
  MutexWaitQueue& queue = MutexWaitQueueOf(this);
  boost::fibers::context* next = nullptr;
  {
    boost::fibers::detail::spinlock_lock queue_lock{queue.lock};
    internal::TsanAcquire(&queue);
    MutexWaiter* prev = nullptr;
    for (MutexWaiter* w = queue.head; w != nullptr; prev = w, w = w->next) {
      if (w->mutex != this) continue;
      (prev == nullptr ? queue.head : prev->next) = w->next;
      if (queue.tail == w) queue.tail = prev;
      next = w->context;
      break;
    }
  }
  if (next != nullptr) me->schedule(next);
}

void Mutex::Lock() noexcept {
  boost::fibers::context* me = internal::ActiveContext();
  if (!TryRawLock()) {
    if (holder_.load(std::memory_order_relaxed) == me) FatalDeadlock("Fiber mutex lock failed: ");
    // A holder the tracking names is waited for on the record; a lock without one (a condition
    // waiter releasing it, or one taken before tracking began) is about to be free.
    const void* prev = OwnerTrackingEnabled() ? owner_.load(std::memory_order_relaxed) : nullptr;
    if (prev != nullptr) {
      WaitScope scope(WaitKind::MUTEX, this, __builtin_frame_address(0), 0);
      if (scope.record() != nullptr) SetWaitOwnerContext(scope.record(), prev);
      RawLockSlow(me);
    } else {
      RawLockSlow(me);
    }
  }
  holder_.store(me, std::memory_order_relaxed);
  if (OwnerTrackingEnabled()) owner_.store(me, std::memory_order_relaxed);
  internal::TsanAcquire(this);
}

void Mutex::Unlock() noexcept {
  boost::fibers::context* me = internal::ActiveContext();
  if (holder_.load(std::memory_order_relaxed) != me) FatalNotHeld("Fiber mutex unlock failed: ");
  owner_.store(nullptr, std::memory_order_relaxed);
  internal::TsanRelease(this);
  RawUnlock(me);
}

// The wait releases the mutex and takes it again inside Boost, past Lock and Unlock: the owner is
// cleared for the wait, so that a fiber locking the free mutex meanwhile (a notifier, mostly) does
// not take it for held and record a contended wait, and set again once the waiter holds it.
void CondVar::Wait(Mutex* mu) noexcept {
  if (mu->holder_.load(std::memory_order_relaxed) != internal::ActiveContext()) {
    FatalNotHeld("Fiber condition wait failed: ");
  }
  WaitScope scope(WaitKind::CONDVAR, this, __builtin_frame_address(0), 0);
  const void* owner = mu->owner_.exchange(nullptr, std::memory_order_relaxed);
  internal::TsanRelease(mu);
  waiters_.fetch_add(1, std::memory_order_relaxed);
  Mutex::RawLockable lockable{mu};
  impl_.wait(lockable);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  internal::TsanAcquire(this);
  internal::TsanAcquire(mu);
  mu->owner_.store(owner, std::memory_order_relaxed);
}

bool CondVar::WaitWithDeadline(Mutex* mu, const absl::Time& deadline) noexcept {
  if (deadline == absl::InfiniteFuture()) {
    Wait(mu);
    return false;
  }
  const absl::Duration remaining = deadline - absl::Now();
  if (remaining <= absl::ZeroDuration()) return true;
  if (mu->holder_.load(std::memory_order_relaxed) != internal::ActiveContext()) {
    FatalNotHeld("Fiber condition timed wait failed: ");
  }
  WaitScope scope(WaitKind::CONDVAR, this, __builtin_frame_address(0), DeadlineNanos(deadline));
  const void* owner = mu->owner_.exchange(nullptr, std::memory_order_relaxed);
  internal::TsanRelease(mu);
  waiters_.fetch_add(1, std::memory_order_relaxed);
  Mutex::RawLockable lockable{mu};
  const bool timed_out =
      impl_.wait_until(lockable, SteadyDeadline(remaining)) == boost::fibers::cv_status::timeout;
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  internal::TsanAcquire(this);
  internal::TsanAcquire(mu);
  mu->owner_.store(owner, std::memory_order_relaxed);
  return timed_out;
}

void CondVar::Signal() noexcept {
  internal::TsanRelease(this);
  if (waiters_.load(std::memory_order_relaxed) != 0) impl_.notify_one();
}

void CondVar::SignalAll() noexcept {
  internal::TsanRelease(this);
  if (waiters_.load(std::memory_order_relaxed) != 0) impl_.notify_all();
}

void SleepFor(absl::Duration d) {
  if (d <= absl::ZeroDuration()) {
    internal::t_yielding.store(internal::ActiveContext(), std::memory_order_relaxed);
    boost::this_fiber::yield();
    // When nothing else was ready to switch to, the mark is still there.
    internal::t_yielding.store(nullptr, std::memory_order_relaxed);
    return;
  }
  if (d == absl::InfiniteDuration()) {
    WaitScope scope(WaitKind::SLEEP, nullptr, __builtin_frame_address(0), 0);
    boost::this_fiber::sleep_until(std::chrono::steady_clock::time_point::max());
    return;
  }
  const absl::Time deadline = absl::Now() + d;
  WaitScope scope(WaitKind::SLEEP, nullptr, __builtin_frame_address(0), DeadlineNanos(deadline));
  boost::this_fiber::sleep_until(SteadyDeadline(d));
}

}  // namespace thread
