/*
 * Exercises the bookkeeping behind fiber introspection: the registry that links per-fiber records,
 * the scope that writes a wait into the current thread's record, and the helpers around both.
 * Registry and root-fiber state outlive a single test, so counters are read first and checked as
 * differences, and records that a test registers are unregistered before they leave scope. The
 * root record tests adopt the test thread through Fiber::Current() before they open any scope. The
 * environment switch is read once per process, so each of its cases runs in a death-test child.
 */
#include "thread/thread/introspect.h"

#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/registry.h"
#include "thread/thread/internal/test_support.h"

namespace thread {
namespace {

// Stands for a wait without a deadline. An infinite time converts to it, and a WaitScope given
// deadline 0 records it too.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Returns a copy of the walk's result, so it does not follow later changes; tests call it again
// after each unregistration.
std::vector<FiberDiagnostics*> RegistryOrder() {
  const internal::RegistryWalk walk;
  return walk.records();
}

TEST(WaitKindName, NamesEveryKind) {
  const struct {
    int kind;
    std::string name;
  } cases[] = {{0, "running"}, {1, "condvar"},   {2, "mutex"},   {3, "select"},   {4, "sleep"},
               {5, "join"},    {6, "os-thread"}, {7, "unknown"}, {255, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Casting from plain ints pins the number behind each kind, so reordering the enum fails here.
    // 7 and 255 have no name and must still give a string.
    EXPECT_EQ(WaitKindName(static_cast<WaitKind>(c.kind)), c.name);
  }
}

TEST(DeadlineNanos, InfiniteFutureIsMaxAndOthersRoundDown) {
  EXPECT_EQ(DeadlineNanos(absl::InfiniteFuture()), kNoDeadline);
  EXPECT_EQ(DeadlineNanos(absl::FromUnixNanos(1234567)), 1234567);
  EXPECT_EQ(DeadlineNanos(absl::FromUnixNanos(5) + absl::Nanoseconds(0.75)), 5);
  // Rounding is toward the past, not toward zero: -5.25 gives -6 where truncation would give -5.
  // Quarters of a nanosecond are exact in absl::Duration, so no rounding happens before the call.
  EXPECT_EQ(DeadlineNanos(absl::FromUnixNanos(-5) - absl::Nanoseconds(0.25)), -6);
}

TEST(NextFiberId, UniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kIds = 10000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one is already full size, so
    // no lock is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kIds; ++i) ids[t].push_back(NextFiberId());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (const std::vector<uint64_t>& v : ids) {
    // Increasing order is checked within one thread only; across threads the set below proves
    // uniqueness, since a single shared id would leave it short of 40000.
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIds));
  EXPECT_GE(*all.begin(), 1u);
}

TEST(Registry, NewestFirstAndUnregisterFromAnyPosition) {
  // Other fibers, such as this thread's own root, may already be registered, so only the
  // difference counts.
  const size_t before = RegisteredFiberCount();
  FiberDiagnostics a, b, c;
  // Newest is highest id, as every fiber's record gets one before it is registered.
  a.id = NextFiberId();
  b.id = NextFiberId();
  c.id = NextFiberId();
  RegisterFiberDiagnostics(&a);
  RegisterFiberDiagnostics(&b);
  RegisterFiberDiagnostics(&c);
  EXPECT_EQ(RegisteredFiberCount(), before + 3);
  std::vector<FiberDiagnostics*> order = RegistryOrder();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], &c);
  EXPECT_EQ(order[1], &b);
  EXPECT_EQ(order[2], &a);

  // Removal must join c directly to a and null both links of b.
  UnregisterFiberDiagnostics(&b);  // middle
  order = RegistryOrder();
  EXPECT_EQ(order[0], &c);
  EXPECT_EQ(order[1], &a);
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.prev, nullptr);
  UnregisterFiberDiagnostics(&c);  // head
  EXPECT_EQ(RegistryOrder()[0], &a);
  EXPECT_EQ(a.prev, nullptr);
  // The records are locals, so the registry must let go of the last one before the function
  // returns.
  UnregisterFiberDiagnostics(&a);
  EXPECT_EQ(RegisteredFiberCount(), before);
}

TEST(Registry, UnregisteringTwiceOrNeverRegisteredChangesNothing) {
  const size_t before = RegisteredFiberCount();
  FiberDiagnostics never, once;
  UnregisterFiberDiagnostics(&never);
  EXPECT_EQ(RegisteredFiberCount(), before);
  RegisterFiberDiagnostics(&once);
  UnregisterFiberDiagnostics(&once);
  UnregisterFiberDiagnostics(&once);
  EXPECT_EQ(RegisteredFiberCount(), before);
  for (FiberDiagnostics* r : RegistryOrder()) {
    EXPECT_NE(r, &never);
    EXPECT_NE(r, &once);
  }
}

TEST(Registry, TotalCompletedWaitsSumsRegisteredRecords) {
  const uint64_t before = TotalCompletedWaits();
  FiberDiagnostics a, b, unregistered;
  a.completed_waits = 3;
  b.completed_waits = 4;
  unregistered.completed_waits = 100;
  RegisterFiberDiagnostics(&a);
  RegisterFiberDiagnostics(&b);
  // 3 + 4 = 7, without the 100 of the record left out. The exact sum also relies on no other
  // registered fiber finishing a wait in between.
  EXPECT_EQ(TotalCompletedWaits(), before + 7);
  UnregisterFiberDiagnostics(&a);
  UnregisterFiberDiagnostics(&b);
}

TEST(WaitScope, RecordsNothingOnAThreadWithoutFiber) {
  // A new thread is needed because an earlier test may have adopted the test thread as a root
  // fiber.
  std::thread([] {
    EXPECT_EQ(CurrentWaitDiagnostics(), nullptr);
    EXPECT_EQ(CurrentFiberDiagnostics(), nullptr);
    EXPECT_EQ(CurrentFiberId(), 0u);
    WaitScope scope(WaitKind::SLEEP, nullptr, __builtin_frame_address(0), 0);
    EXPECT_EQ(scope.record(), nullptr);
    const void* selectables[1] = {&scope};
    scope.RecordSelectables(selectables, 1);  // inactive: nothing to write into
    SetCurrentFiberName("nobody");            // off a fiber: nothing to name
    // Still null at the end: none of the calls above adopted the thread as a side effect.
    EXPECT_EQ(GetPerThreadFiberPtr(), nullptr);
  }).join();
}

// An adopted OS thread: its root fiber's record rests in "os-thread".
class RootRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fiber::Current() has to come first, as it adopts the thread; until then
    // CurrentWaitDiagnostics() returns null. A failed assertion here keeps the test body from
    // running.
    record_ = Fiber::Current()->diagnostics();
    ASSERT_EQ(record_, CurrentWaitDiagnostics());
  }
  FiberDiagnostics* record_ = nullptr;
};

TEST_F(RootRecordTest, RootRecordStartsAtRestAsOsThread) {
  EXPECT_EQ(record_->wait_kind.load(), WaitKind::OS_THREAD);
  EXPECT_EQ(record_->parent_id, 0u);
  EXPECT_GE(record_->id, 1u);
  EXPECT_EQ(record_->created_at, nullptr);
  EXPECT_EQ(record_->stack_lo.load(), nullptr);
  EXPECT_EQ(CurrentFiberDiagnostics(), nullptr);  // not a scheduled fiber
  EXPECT_EQ(Fiber::Current(), GetCurrentFiberPtr());
}

TEST_F(RootRecordTest, ScopeWritesTheWaitAndReturnsToOsThread) {
  // The sequence is even at rest and odd during a wait, as beginning and ending each add one: 6
  // becomes 7 inside the scope and 8 after it, while completed_waits grows by one.
  const uint32_t seq = record_->wait_seq.load();
  const uint64_t completed = record_->completed_waits.load();
  ASSERT_EQ(seq % 2, 0u);
  int object = 0;
  int frame = 0;
  const int64_t start = absl::GetCurrentTimeNanos();
  {
    WaitScope scope(WaitKind::CONDVAR, &object, &frame, 0);
    EXPECT_EQ(scope.record(), record_);
    EXPECT_EQ(record_->wait_kind.load(), WaitKind::CONDVAR);
    EXPECT_EQ(record_->wait_seq.load(), seq + 1);
    EXPECT_EQ(record_->wait_object.load(), &object);
    EXPECT_EQ(record_->wait_frame.load(), &frame);
    EXPECT_EQ(record_->wait_deadline_ns.load(), kNoDeadline);
    EXPECT_GE(record_->wait_start_ns.load(), start);
    EXPECT_LE(record_->wait_start_ns.load(), absl::GetCurrentTimeNanos());
  }
  EXPECT_EQ(record_->wait_kind.load(), WaitKind::OS_THREAD);
  EXPECT_EQ(record_->wait_seq.load(), seq + 2);
  EXPECT_EQ(record_->completed_waits.load(), completed + 1);
  EXPECT_EQ(record_->wait_object.load(), &object);  // last values stay
}

TEST_F(RootRecordTest, NestedScopeLeavesTheOuterWaitAlone) {
  const uint64_t completed = record_->completed_waits.load();
  int outer = 0, inner = 0;
  {
    WaitScope join(WaitKind::JOIN, &outer, nullptr, 42);
    {
      // The outer wait already occupies the record, so this scope stays inactive. Its destructor
      // must not end the outer wait either, which is why the kind is checked again after the inner
      // block and the pair counts as one completed wait.
      WaitScope select(WaitKind::SELECT, &inner, nullptr, 7);
      EXPECT_EQ(select.record(), nullptr);
      EXPECT_EQ(record_->wait_kind.load(), WaitKind::JOIN);
      EXPECT_EQ(record_->wait_object.load(), &outer);
      EXPECT_EQ(record_->wait_deadline_ns.load(), 42);
    }
    EXPECT_EQ(record_->wait_kind.load(), WaitKind::JOIN);
  }
  EXPECT_EQ(record_->completed_waits.load(), completed + 1);
}

TEST_F(RootRecordTest, OwnerIsClearedOnlyWhenTheNextWaitBegins) {
  int holder = 0;
  {
    WaitScope scope(WaitKind::MUTEX, this, nullptr, 0);
    SetWaitOwnerContext(scope.record(), &holder);
  }
  // The owner survives the end of its wait and goes when the next one begins, so a value read at
  // rest describes the previous wait.
  EXPECT_EQ(record_->wait_owner.load(), &holder);
  WaitScope next(WaitKind::SLEEP, nullptr, nullptr, 0);
  EXPECT_EQ(record_->wait_owner.load(), nullptr);
}

TEST_F(RootRecordTest, RecordSelectablesKeepsAtMostFour) {
  // Only the addresses matter; the values are never read.
  int s[6];
  const void* six[6] = {&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]};
  {
    WaitScope scope(WaitKind::SELECT, nullptr, nullptr, 0);
    scope.RecordSelectables(six, 6);
    // The count is cut along with the list, so it never exceeds the slots filled: six given, the
    // first four kept in order.
    EXPECT_EQ(record_->num_selectables.load(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record_->selectables[i].load(), six[i]);
  }
  {
    WaitScope scope(WaitKind::SELECT, nullptr, nullptr, 0);
    EXPECT_EQ(record_->num_selectables.load(), 0u);  // reset when the wait began
    scope.RecordSelectables(six, 0);
    EXPECT_EQ(record_->num_selectables.load(), 0u);
    // A null array must not be read, whatever count comes with it.
    scope.RecordSelectables(nullptr, 3);
    EXPECT_EQ(record_->num_selectables.load(), 0u);
  }
}

TEST(RootFiber, RetiredAndUnregisteredAtThreadExit) {
  const uint64_t live = LiveFiberCountForTesting();
  uint64_t id = 0;
  // The id is copied out because the record goes away with its thread. join() returns after the
  // thread's exit cleanup, so the checks below need no waiting.
  std::thread([&id] { id = Fiber::Current()->diagnostics()->id; }).join();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(LiveFiberCountForTesting(), live);
  for (FiberDiagnostics* r : RegistryOrder()) EXPECT_NE(r->id, id);
}

TEST(OwnerTrackingDeathTest, ReadOnceFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    bool enabled;
  } cases[] = {{nullptr, true}, {"0", false}, {"00", true},
               {"false", true}, {"", true},   {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("K27_FIBER_OWNER_TRACKING");
    } else {
      setenv("K27_FIBER_OWNER_TRACKING", c.value, 1);
    }
    // The exit code packs two answers: 1 if the first read was enabled, 2 if the second read
    // agreed after the variable was flipped. Enabled and kept gives 3, disabled and kept gives 2;
    // a fresh read on the second call would give 1 or 0.
    EXPECT_EXIT(
        {
          const bool first = OwnerTrackingEnabled();
          setenv("K27_FIBER_OWNER_TRACKING", first ? "0" : "1", 1);
          const bool kept = OwnerTrackingEnabled() == first;
          std::exit((first ? 1 : 0) + (kept ? 2 : 0));
        },
        ::testing::ExitedWithCode(c.enabled ? 3 : 2), "");
  }
  unsetenv("K27_FIBER_OWNER_TRACKING");
}

}  // namespace
}  // namespace thread
