#include "thread/thread/boost_primitives.h"

#include <atomic>
#include <boost/fiber/context.hpp>
#include <boost/fiber/exceptions.hpp>
#include <boost/fiber/operations.hpp>
#include <chrono>
#include <cstdint>
#include <limits>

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

}  // namespace

void Mutex::Lock() noexcept {
  try {
    if (!OwnerTrackingEnabled()) {
      impl_.lock();
    } else {
      const void* me = internal::ActiveContext();
      const void* prev = owner_.load(std::memory_order_relaxed);
      if (prev != nullptr) {
        WaitScope scope(WaitKind::MUTEX, this, __builtin_frame_address(0), 0);
        if (scope.record() != nullptr) SetWaitOwnerContext(scope.record(), prev);
        impl_.lock();
      } else {
        impl_.lock();
      }
      owner_.store(me, std::memory_order_relaxed);
    }
  } catch (const boost::fibers::lock_error& e) {
    LOG(FATAL) << "Fiber mutex lock failed: " << e.what();
  }
  internal::TsanAcquire(this);
}

void Mutex::Unlock() noexcept {
  owner_.store(nullptr, std::memory_order_relaxed);
  internal::TsanRelease(this);
  try {
    impl_.unlock();
  } catch (const boost::fibers::lock_error& e) {
    LOG(FATAL) << "Fiber mutex unlock failed: " << e.what();
  }
}

// The wait releases the mutex and takes it again inside Boost, past Lock and Unlock: the owner is
// cleared for the wait, so that a fiber locking the free mutex meanwhile (a notifier, mostly) does
// not take it for held and record a contended wait, and set again once the waiter holds it.
void CondVar::Wait(Mutex* mu) noexcept {
  WaitScope scope(WaitKind::CONDVAR, this, __builtin_frame_address(0), 0);
  const void* owner = mu->owner_.exchange(nullptr, std::memory_order_relaxed);
  internal::TsanRelease(mu);
  try {
    impl_.wait(mu->impl_);
  } catch (const boost::fibers::lock_error& e) {
    LOG(FATAL) << "Fiber condition wait failed: " << e.what();
  }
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
  WaitScope scope(WaitKind::CONDVAR, this, __builtin_frame_address(0), DeadlineNanos(deadline));
  const void* owner = mu->owner_.exchange(nullptr, std::memory_order_relaxed);
  internal::TsanRelease(mu);
  bool timed_out = false;
  try {
    timed_out =
        impl_.wait_until(mu->impl_, SteadyDeadline(remaining)) == boost::fibers::cv_status::timeout;
  } catch (const boost::fibers::lock_error& e) {
    LOG(FATAL) << "Fiber condition timed wait failed: " << e.what();
  }
  internal::TsanAcquire(this);
  internal::TsanAcquire(mu);
  mu->owner_.store(owner, std::memory_order_relaxed);
  return timed_out;
}

void CondVar::Signal() noexcept {
  internal::TsanRelease(this);
  impl_.notify_one();
}

void CondVar::SignalAll() noexcept {
  internal::TsanRelease(this);
  impl_.notify_all();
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
