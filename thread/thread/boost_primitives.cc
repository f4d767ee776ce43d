#include "thread/thread/boost_primitives.h"

#include <atomic>
#include <boost/fiber/context.hpp>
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

}  // namespace

boost::fibers::context* Mutex::ActiveContextForLock() noexcept { return internal::ActiveContext(); }

// The waiter marks the lock contended before it queues, under the queue's lock, so a release that
// sees the mark finds it queued or finds it about to take the lock itself; a woken waiter competes
// again (a newcomer may have taken the lock meanwhile) and keeps the mark, since others may wait.
__attribute__((noinline)) void Mutex::RawLockSlow(boost::fibers::context* me) noexcept {
  for (;;) {
    boost::fibers::detail::spinlock_lock queue_lock{waiters_lock_};
    if (state_.exchange(kContended, std::memory_order_acquire) == kFree) return;
    me->wait_link(waiters_);
    me->twstatus.store(0, std::memory_order_release);
    me->suspend(queue_lock);
  }
}

__attribute__((noinline)) void Mutex::WakeOneWaiter(boost::fibers::context* me) noexcept {
  boost::fibers::detail::spinlock_lock queue_lock{waiters_lock_};
  if (waiters_.empty()) return;
  boost::fibers::context* next = &waiters_.front();
  waiters_.pop_front();
  me->schedule(next);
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
