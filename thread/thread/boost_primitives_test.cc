// Mutex, CondVar and SleepFor on ordinary threads; their behaviour on pool fibers is covered by
// thread_pool_test.cc. Registered twice: with owner tracking on (the default) and off.

#include "thread/thread/boost_primitives.h"

#include <atomic>
#include <boost/fiber/context.hpp>
#include <limits>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

using test_support::WaitUntil;

// Lock opens a wait scope only when tracking is on and an owner is already noted, so taking a free
// mutex leaves the record untouched in both registrations.
TEST(Mutex, UncontendedLockRecordsNoWait) {
  FiberDiagnostics* record = Fiber::Current()->diagnostics();
  // The thread's record may already count waits of earlier tests, so only the change in the count
  // means anything.
  const uint64_t completed = record->completed_waits.load();
  Mutex mu;
  mu.Lock();
  EXPECT_EQ(mu.owner(), OwnerTrackingEnabled() ? boost::fibers::context::active() : nullptr);
  mu.Unlock();
  EXPECT_EQ(mu.owner(), nullptr);
  EXPECT_EQ(record->completed_waits.load(), completed);
  EXPECT_EQ(record->wait_kind.load(), WaitKind::OS_THREAD);
}

// The holder keeps the mutex until told to release it, so the waiter finds it taken and the main
// thread can read the waiter's record mid-wait. With tracking off, Lock goes straight to the Boost
// mutex and the same contention leaves no trace.
TEST(Mutex, ContendedLockNamesTheHolderWhenTracking) {
  Mutex mu;
  std::atomic<const void*> holder{nullptr};
  std::atomic<FiberDiagnostics*> waiter_record{nullptr};
  std::atomic<bool> release{false};
  int shared = 0;

  std::thread holder_thread([&] {
    mu.Lock();
    shared = 1;
    // Published only after Lock has returned, so a non-null holder proves that the mutex is taken
    // before the waiter starts.
    holder = boost::fibers::context::active();
    while (!release) std::this_thread::yield();
    shared = 2;
    mu.Unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return holder.load() != nullptr; }));

  std::thread waiter_thread([&] {
    FiberDiagnostics* record = Fiber::Current()->diagnostics();
    waiter_record = record;
    const uint64_t completed = record->completed_waits.load();
    mu.Lock();
    EXPECT_EQ(shared, 2);
    mu.Unlock();
    EXPECT_EQ(record->completed_waits.load(), completed + (OwnerTrackingEnabled() ? 1 : 0));
    EXPECT_EQ(record->wait_owner.load(), OwnerTrackingEnabled() ? holder.load() : nullptr);
  });
  ASSERT_TRUE(WaitUntil([&] { return waiter_record.load() != nullptr; }));
  FiberDiagnostics* record = waiter_record;
  if (OwnerTrackingEnabled()) {
    // Lock opens the wait scope first and fills in the owner with a separate call, so a reader can
    // see MUTEX with the owner still null; both are awaited.
    ASSERT_TRUE(WaitUntil([&] {
      return record->wait_kind.load() == WaitKind::MUTEX && record->wait_owner.load() != nullptr;
    }));
    EXPECT_EQ(record->wait_object.load(), &mu);
    EXPECT_EQ(record->wait_owner.load(), holder.load());
    EXPECT_EQ(record->wait_seq.load() % 2, 1u);
  }
  release = true;
  holder_thread.join();
  waiter_thread.join();
}

// One condition variable carries a handshake in both directions: stage goes 1 (waiter ready), 2
// (main answered), 3 (waiter finished). At most one side waits at a time, so Signal cannot wake
// the wrong one, and the loops cover a signal sent before the other side began to wait.
TEST(CondVar, SignalWakesAWaiterOnAnotherThread) {
  Mutex mu;
  CondVar cv;
  int stage = 0;  // guarded by mu
  std::thread waiter([&] {
    mu.Lock();
    stage = 1;
    cv.Signal();
    while (stage != 2) cv.Wait(&mu);
    stage = 3;
    cv.SignalAll();
    mu.Unlock();
  });
  mu.Lock();
  while (stage != 1) cv.Wait(&mu);
  stage = 2;
  cv.Signal();
  while (stage != 3) cv.Wait(&mu);
  mu.Unlock();
  waiter.join();
}

TEST(CondVar, WaitIsRecordedAsCondvarOnTheCondVar) {
  Mutex mu;
  CondVar cv;
  bool go = false;
  std::atomic<FiberDiagnostics*> waiter_record{nullptr};
  std::thread waiter([&] {
    waiter_record = Fiber::Current()->diagnostics();
    mu.Lock();
    while (!go) cv.Wait(&mu);
    // Holding the mutex again, the waiter is its owner again.
    EXPECT_EQ(mu.owner(), OwnerTrackingEnabled() ? boost::fibers::context::active() : nullptr);
    mu.Unlock();
  });
  ASSERT_TRUE(WaitUntil([&] {
    FiberDiagnostics* r = waiter_record.load();
    return r != nullptr && r->wait_kind.load() == WaitKind::CONDVAR;
  }));
  FiberDiagnostics* record = waiter_record;
  EXPECT_EQ(record->wait_object.load(), &cv);
  // Wait gives its scope a deadline of 0, which the record shows as the largest int64, that is, no
  // deadline.
  EXPECT_EQ(record->wait_deadline_ns.load(), std::numeric_limits<int64_t>::max());
  // The mutex is free while its holder waits: taking it is no contended wait.
  EXPECT_EQ(mu.owner(), nullptr);
  FiberDiagnostics* mine = Fiber::Current()->diagnostics();
  const uint64_t completed = mine->completed_waits.load();
  mu.Lock();
  EXPECT_EQ(mine->completed_waits.load(), completed);
  go = true;
  cv.Signal();
  mu.Unlock();
  waiter.join();
}

TEST(CondVar, WaitWithDeadlineEdges) {
  FiberDiagnostics* record = Fiber::Current()->diagnostics();
  Mutex mu;
  CondVar cv;

  // A deadline already past returns at once, holding the mutex, recording nothing.
  uint64_t completed = record->completed_waits.load();
  mu.Lock();
  EXPECT_TRUE(cv.WaitWithDeadline(&mu, absl::Now() - absl::Seconds(1)));
  EXPECT_TRUE(cv.WaitWithDeadline(&mu, absl::InfinitePast()));
  mu.Unlock();  // fatal unless still held
  EXPECT_EQ(record->completed_waits.load(), completed);

  // A near deadline times out no earlier than the deadline and is recorded with it.
  mu.Lock();
  const absl::Time deadline = absl::Now() + absl::Milliseconds(20);
  EXPECT_TRUE(cv.WaitWithDeadline(&mu, deadline));
  EXPECT_GE(absl::Now(), deadline);
  mu.Unlock();
  // The two calls with past deadlines and the uncontended locks added nothing, so the one new wait
  // is the timed one.
  EXPECT_EQ(record->completed_waits.load(), completed + 1);
  EXPECT_EQ(record->wait_deadline_ns.load(), DeadlineNanos(deadline));
  EXPECT_EQ(record->wait_kind.load(), WaitKind::OS_THREAD);

  // InfiniteFuture is a plain wait: it returns false once signalled.
  bool go = false;
  std::thread signaller([&] {
    mu.Lock();
    go = true;
    cv.Signal();
    mu.Unlock();
  });
  mu.Lock();
  // Stays false if the signaller gets the mutex first: go is then already true and the loop body
  // does not run.
  bool timed_out = false;
  while (!go) timed_out = cv.WaitWithDeadline(&mu, absl::InfiniteFuture());
  EXPECT_FALSE(timed_out);
  mu.Unlock();
  signaller.join();
}

TEST(SleepFor, ZeroAndNegativeOnlyYield) {
  FiberDiagnostics* record = Fiber::Current()->diagnostics();
  const uint64_t completed = record->completed_waits.load();
  for (absl::Duration d :
       {absl::ZeroDuration(), absl::Milliseconds(-5), -absl::InfiniteDuration()}) {
    SCOPED_TRACE(absl::FormatDuration(d));
    // Qualified because the absl::Duration argument also brings in absl::SleepFor by
    // argument-dependent lookup, which would make a bare call ambiguous.
    thread::SleepFor(d);
  }
  EXPECT_EQ(record->completed_waits.load(), completed);
}

TEST(SleepFor, SleepsAtLeastTheDurationAndRecordsTheDeadline) {
  FiberDiagnostics* record = Fiber::Current()->diagnostics();
  const uint64_t completed = record->completed_waits.load();
  const absl::Time start = absl::Now();
  thread::SleepFor(absl::Milliseconds(15));
  const absl::Time end = absl::Now();
  EXPECT_GE(end - start, absl::Milliseconds(15));
  EXPECT_EQ(record->completed_waits.load(), completed + 1);
  EXPECT_EQ(record->wait_kind.load(), WaitKind::OS_THREAD);
  // SleepFor reads the clock itself between start and end. If start is 100 ms and that reading 101
  // ms, the deadline is 116 ms: no earlier than start plus 15 and no later than end.
  EXPECT_GE(record->wait_deadline_ns.load(), absl::ToUnixNanos(start + absl::Milliseconds(15)));
  EXPECT_LE(record->wait_deadline_ns.load(), absl::ToUnixNanos(end));
}

// A new thread that has not called Fiber::Current() has no root fiber; sleeping must work there
// and must not create one.
TEST(SleepFor, WithoutRootFiberRecordsNothing) {
  std::thread([] {
    thread::SleepFor(absl::Milliseconds(1));
    EXPECT_EQ(GetPerThreadFiberPtr(), nullptr);
  }).join();
}

// The misuses the thread-safety analysis refuses at compile time, committed anyway to see the
// runtime refuse them too (code built without the analysis, or past its reach).
void LockTwice() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  mu.Lock();
  // The second Lock runs in the context that already owns the mutex; Boost throws lock_error
  // instead of blocking, and Lock turns that into a fatal log.
  mu.Lock();
}

void UnlockUnheld() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  mu.Unlock();
}

void WaitUnheld() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  CondVar cv;
  cv.Wait(&mu);
}

void WaitWithDeadlineUnheld() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  CondVar cv;
  // The deadline must lie ahead: with one already past, the call returns true before it touches
  // the mutex and nothing fails.
  cv.WaitWithDeadline(&mu, absl::Now() + absl::Seconds(5));
}

// Each misuse expects its own prefix, so a failure caught in another function does not pass.
// EXPECT_DEATH runs the statement in a child process, which leaves the test itself alive.
TEST(PrimitivesDeathTest, BoostLockErrorsAreFatalWithTheirPrefix) {
  EXPECT_DEATH(LockTwice(), "Fiber mutex lock failed: .*deadlock");
  EXPECT_DEATH(UnlockUnheld(), "Fiber mutex unlock failed: ");
  EXPECT_DEATH(WaitUnheld(), "Fiber condition wait failed: ");
  EXPECT_DEATH(WaitWithDeadlineUnheld(), "Fiber condition timed wait failed: ");
}

}  // namespace
}  // namespace thread
