// Select and events on ordinary threads; thread_pool_test.cc runs selects on pool fibers.

#include "thread/thread/select.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

using test_support::WaitUntil;

// SelectingThread runs one select on its own (adopted) thread and exposes its wait record.
class SelectingThread {
 public:
  SelectingThread(absl::Time deadline, absl::InlinedVector<Case, 4> cases)
      : thread_([this, deadline, cases] {
          // Published before the select starts, so that the test's thread can watch the wait
          // begin.
          record_ = Fiber::Current()->diagnostics();
          result_ = SelectUntil(deadline, cases);
          done_ = true;
        }) {}
  // A failed ASSERT leaves the test before Join, and destroying a std::thread that is still
  // joinable terminates the process.
  ~SelectingThread() {
    if (thread_.joinable()) thread_.join();
  }
  // WaitUntilBlocked returns once the select is recorded as waiting, selectables included.
  bool WaitUntilBlocked() {
    // The count is checked as well as the kind because SelectUntil opens its wait scope first and
    // records the selectables afterwards. By then every case has been offered, so the events'
    // waiter counts can be asserted without a race.
    return WaitUntil([this] {
      FiberDiagnostics* r = record_.load();
      return r != nullptr && r->wait_kind.load() == WaitKind::SELECT &&
             r->num_selectables.load() != 0;
    });
  }
  // `result_` is a plain int; the join is what orders this read after the other thread's write.
  int Join() {
    thread_.join();
    return result_;
  }
  FiberDiagnostics* record() { return record_; }
  bool done() const { return done_; }

 private:
  std::atomic<FiberDiagnostics*> record_{nullptr};
  std::atomic<bool> done_{false};
  // SelectUntil never returns -2, so an unset result cannot pass for a win or a timeout.
  int result_ = -2;
  // Declared last: members are initialised in order, and the lambda writes the fields above as
  // soon as the thread starts.
  std::thread thread_;
};

TEST(MakeShuffledCaseStateArray, IndicesArePermutationsAndAllOrdersOccur) {
  // Zero covers the early return for an empty array, and counts above 4 go past the vector's
  // inline capacity.
  for (size_t count = 0; count <= 9; ++count) {
    SCOPED_TRACE(count);
    auto clauses = MakeShuffledCaseStateArray(count);
    ASSERT_EQ(clauses.size(), count);
    std::vector<int> indices;
    for (const auto& c : clauses) {
      indices.push_back(c.index);
      EXPECT_EQ(c.prev, nullptr);
      EXPECT_EQ(c.state, nullptr);
    }
    std::sort(indices.begin(), indices.end());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(indices[i], static_cast<int>(i));
  }
  std::set<std::vector<int>> orders;
  // Three indices have 3! = 6 orders. The loop stops once all have appeared, and with a fair
  // shuffle 2000 draws make missing one extremely unlikely.
  for (int i = 0; i < 2000 && orders.size() < 6; ++i) {
    auto clauses = MakeShuffledCaseStateArray(3);
    orders.insert({clauses[0].index, clauses[1].index, clauses[2].index});
  }
  EXPECT_EQ(orders.size(), 6u);
}

TEST(SelectUntil, ReadyCasesWinWithAboutEqualFrequency) {
  constexpr int kCalls = 30000;
  int wins[3] = {};
  for (int i = 0; i < kCalls; ++i) {
    const int r =
        SelectUntil(absl::InfiniteFuture(),
                    {AlwaysSelectableCase(), AlwaysSelectableCase(), AlwaysSelectableCase()});
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 3);
    ++wins[r];
  }
  // Each case expects 10000 wins. For independent fair draws the standard deviation is sqrt(30000
  // * 1/3 * 2/3), about 82, so the 1500 margin fails on a real bias and not on chance.
  for (int w : wins) {
    EXPECT_GT(w, kCalls / 3 - 1500);
    EXPECT_LT(w, kCalls / 3 + 1500);
  }
}

// The shuffle decides what is tested: if `idle` is offered before the ready case, its clause is
// queued and must be taken off again; if after, it is never offered. Fifty rounds make both very
// likely.
TEST(SelectUntil, ReadyCaseAmongNonReadyWinsAndLeavesNoWaiter) {
  PermanentEvent idle;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(
        SelectUntil(absl::InfiniteFuture(), {{&idle}, NonSelectableCase(), AlwaysSelectableCase()}),
        2);
    EXPECT_EQ(idle.WaiterCountForTesting(), 0u);
  }
}

TEST(SelectUntil, PollNeverBlocksNorRecordsNorQueues) {
  FiberDiagnostics* record = Fiber::Current()->diagnostics();
  // Earlier waits on this thread may have counted already, so the last check compares with this
  // value instead of zero.
  const uint64_t completed = record->completed_waits.load();
  PermanentEvent event;
  EXPECT_EQ(SelectUntil(absl::InfinitePast(), {NonSelectableCase()}), -1);
  EXPECT_EQ(SelectUntil(absl::InfinitePast(), {{&event}}), -1);
  EXPECT_EQ(event.WaiterCountForTesting(), 0u);
  event.Notify();
  EXPECT_EQ(SelectUntil(absl::InfinitePast(), {{&event}}), 0);
  // The result is the position in the caller's list, whatever order the shuffle offered the cases
  // in.
  EXPECT_EQ(SelectUntil(absl::InfinitePast(), {NonSelectableCase(), {&event}}), 1);
  EXPECT_EQ(event.WaiterCountForTesting(), 0u);
  EXPECT_EQ(record->completed_waits.load(), completed);
}

TEST(SelectUntil, DeadlinePassesThenLateNotifyChangesNothing) {
  FiberDiagnostics* record = Fiber::Current()->diagnostics();
  PermanentEvent a, b;
  const absl::Time deadline = absl::Now() + absl::Milliseconds(20);
  EXPECT_EQ(SelectUntil(deadline, {{&a}, {&b}}), -1);
  EXPECT_GE(absl::Now(), deadline);
  EXPECT_EQ(a.WaiterCountForTesting(), 0u);
  EXPECT_EQ(b.WaiterCountForTesting(), 0u);
  // After the wait the kind reads OS_THREAD, while the deadline of the finished wait stays in the
  // record.
  EXPECT_EQ(record->wait_kind.load(), WaitKind::OS_THREAD);
  EXPECT_EQ(record->wait_deadline_ns.load(), DeadlineNanos(deadline));
  a.Notify();  // nobody waits any more: returns at once
  EXPECT_TRUE(a.HasBeenNotified());
  // A deadline already past is an ordinary select that times out at once.
  EXPECT_EQ(SelectUntil(absl::Now() - absl::Seconds(1), {{&b}}), -1);
  // Unlike an InfinitePast poll, this select does queue its clause, so zero here shows that the
  // timeout removed it.
  EXPECT_EQ(b.WaiterCountForTesting(), 0u);
}

TEST(SelectUntil, NotifyWhileWaitingWinsAndUnregistersTheOthers) {
  PermanentEvent a, b, c;
  SelectingThread select(absl::InfiniteFuture(), {{&a}, {&b}, {&c}});
  ASSERT_TRUE(select.WaitUntilBlocked());
  FiberDiagnostics* record = select.record();
  EXPECT_EQ(record->num_selectables.load(), 3u);
  EXPECT_EQ(record->selectables[0].load(), &a);
  EXPECT_EQ(record->selectables[1].load(), &b);
  EXPECT_EQ(record->selectables[2].load(), &c);
  // A wait without limit is recorded as the largest int64_t.
  EXPECT_EQ(record->wait_deadline_ns.load(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(a.WaiterCountForTesting(), 1u);
  // The clauses leave by two routes: Notify takes the one on `b` off its list, and the woken
  // select unregisters those on `a` and `c`.
  b.Notify();
  EXPECT_EQ(select.Join(), 1);
  EXPECT_EQ(a.WaiterCountForTesting(), 0u);
  EXPECT_EQ(b.WaiterCountForTesting(), 0u);
  EXPECT_EQ(c.WaiterCountForTesting(), 0u);
}

// Six cases exceed the four recorded slots. Notifying the last one shows that a case left out of
// the record can still win.
TEST(SelectUntil, SelectRecordsAtMostFourSelectablesInCallerOrder) {
  PermanentEvent e[6];
  SelectingThread select(absl::InfiniteFuture(),
                         {{&e[0]}, {&e[1]}, {&e[2]}, {&e[3]}, {&e[4]}, {&e[5]}});
  ASSERT_TRUE(select.WaitUntilBlocked());
  EXPECT_EQ(select.record()->num_selectables.load(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(select.record()->selectables[i].load(), &e[i]);
  e[5].Notify();
  EXPECT_EQ(select.Join(), 5);
  for (PermanentEvent& event : e) EXPECT_EQ(event.WaiterCountForTesting(), 0u);
}

TEST(PermanentEvent, OneNotifyCompletesEveryWaitingSelect) {
  PermanentEvent event, other;
  // `event` sits at position 1 here and 0 in the second select, so each result must come from that
  // select's own clause. The second also has a finite deadline, which puts a timed and an
  // unlimited wait on one list.
  SelectingThread first(absl::InfiniteFuture(), {{&other}, {&event}});
  ASSERT_TRUE(first.WaitUntilBlocked());
  SelectingThread second(absl::Now() + absl::Seconds(60), {{&event}});
  ASSERT_TRUE(second.WaitUntilBlocked());
  EXPECT_EQ(event.WaiterCountForTesting(), 2u);
  event.Notify();
  EXPECT_EQ(first.Join(), 1);
  EXPECT_EQ(second.Join(), 0);
  EXPECT_EQ(event.WaiterCountForTesting(), 0u);
  EXPECT_EQ(other.WaiterCountForTesting(), 0u);
  event.Notify();  // a second Notify does nothing more
  // The event is already notified, so Handle claims during the offer and the unlimited deadline
  // never leads to a wait.
  EXPECT_EQ(SelectUntil(absl::InfiniteFuture(), {{&event}}), 0);
}

TEST(PermanentEvent, ManyRacingNotifiersAndSelectors) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Events cannot be reset, so each round needs new ones.
    PermanentEvent a, b;
    std::atomic<int> results{0};
    // Both events fire, so either index is right here, while the second select can only return 0.
    // Each adds 1 for a correct result. A lost wake-up would show as a hang in join, not as a
    // wrong sum.
    std::thread s1([&] { results += SelectUntil(absl::InfiniteFuture(), {{&a}, {&b}}) >= 0; });
    std::thread s2([&] { results += SelectUntil(absl::InfiniteFuture(), {{&b}}) == 0; });
    std::thread n1([&] { a.Notify(); });
    std::thread n2([&] { b.Notify(); });
    s1.join();
    s2.join();
    n1.join();
    n2.join();
    ASSERT_EQ(results.load(), 2);
    ASSERT_EQ(a.WaiterCountForTesting() + b.WaiterCountForTesting(), 0u);
  }
}

// Zero maps to itself: once reached, every later value would be zero and the shuffle would always
// pick r = 0.
TEST(Rand32, NeverZero) {
  for (int i = 0; i < 100000; ++i) ASSERT_NE(Rand32(), 0u);
}

TEST(SelectDeathTest, MisuseIsFatalWithItsCheck) {
  EXPECT_DEATH(SelectUntil(absl::InfiniteFuture(), {}),
               "Check failed: !cases.empty\\(\\) No cases provided");
  // The statement runs in a child process, so its abort does not end the test run. Setting
  // `b.prev` by hand is enough to make `b` look enqueued, because that field is all the check
  // reads.
  EXPECT_DEATH(
      {
        internal::CaseInSelectClause a;
        internal::CaseInSelectClause b;
        internal::CaseInSelectClause* head = nullptr;
        internal::EnqueueWaiter(&head, &a);
        b.prev = &a;
        internal::EnqueueWaiter(&head, &b);
      },
      "Check failed: element->prev == nullptr .*Attempted to enqueue a CaseInSelectClause that is "
      "already on a list");
  EXPECT_DEATH(
      {
        internal::CaseInSelectClause a;
        internal::CaseInSelectClause b;
        internal::CaseInSelectClause* head = &a;  // a non-null head whose prev is null
        internal::EnqueueWaiter(&head, &b);
      },
      "Check failed: \\(\\*head\\)->prev != nullptr .*Waiter list head is corrupt: non-null head "
      "has null prev");
}

TEST(WaiterList, OldestFirstAndRemovalAnywhere) {
  internal::CaseInSelectClause c[3];
  internal::CaseInSelectClause* head = nullptr;
  for (auto& clause : c) internal::EnqueueWaiter(&head, &clause);
  EXPECT_EQ(head, &c[0]);
  EXPECT_EQ(c[0].next, &c[1]);
  EXPECT_EQ(c[2].next, &c[0]);
  EXPECT_EQ(c[0].prev, &c[2]);
  // Removes the head, then the tail, then the only element left: c0 c1 c2 becomes c1 c2, then c1
  // linked to itself, then a null head.
  internal::RemoveWaiter(&head, &c[0]);
  EXPECT_EQ(head, &c[1]);
  EXPECT_EQ(c[0].prev, nullptr);
  EXPECT_EQ(c[1].prev, &c[2]);
  internal::RemoveWaiter(&head, &c[2]);
  EXPECT_EQ(c[1].next, &c[1]);
  EXPECT_EQ(c[1].prev, &c[1]);
  internal::RemoveWaiter(&head, &c[1]);
  EXPECT_EQ(head, nullptr);
}

}  // namespace
}  // namespace thread
