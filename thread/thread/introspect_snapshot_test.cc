/*
 * Tests the three steps behind a fiber report: walking frame pointers, copying live records into
 * snapshots, and finding wait cycles among the holders those snapshots name. Most inputs are built
 * by hand, with frame records written into a guarded stack and fake fibers registered in chosen
 * states, so that rare states can be reached without a race. Real threads and fibers then confirm
 * that the runtime fills in the records as the fakes do. Since the registry is shared by the
 * process, the tests pick their own fibers out by id or name before checking anything.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/introspect_testing.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;
using ::thread::testing::AwaitSnapshots;
using ::thread::testing::FakeFiber;
using ::thread::testing::GuardedStack;
using ::thread::testing::Named;
using ::thread::testing::NamedWaiting;

// Deadlocked fibers can never be joined, so each deadlock is made in a death-test child: a fresh
// process that ends with status 0 once every check in it held (a failed check aborts it).
using FiberDeadlockTest = ::testing::Test;

// _exit skips destructors and exit handlers, so nothing tries to clean up after fibers that stay
// blocked forever.
[[noreturn]] void Pass() { _exit(0); }

// Gives an empty string when no symbol covers the address, so a search for a function name in the
// result simply fails. The symbolizer has to be initialized before its first use.
std::string SymbolOf(const void* pc) {
  char symbol[1024];
  InitializeSymbolizerOnce();
  return absl::Symbolize(pc, symbol, sizeof(symbol)) ? symbol : "";
}

// The walk copies return addresses without following them, so small integers serve as easily
// recognized values.
const void* Ret(uintptr_t n) { return reinterpret_cast<const void*>(n); }

// The pointer leads into the vector passed in and is valid only as long as that vector lives and
// is not changed. An id without a snapshot gives null, which callers check before use where it
// matters.
const FiberSnapshot* Find(const std::vector<FiberSnapshot>& snapshots, uint64_t id) {
  for (const FiberSnapshot& s : snapshots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Rotated turns a cycle so that its smallest id comes first, keeping the wait order.
std::vector<uint64_t> Rotated(std::vector<uint64_t> cycle) {
  // A cycle may be reported from any of its members. Turning {3, 2, 1} into {1, 3, 2} makes
  // results comparable, while sorting would lose who waits for whom.
  std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
  return cycle;
}

// A sound frame pointer rises strictly, is a multiple of 8 and leaves room for 16 bytes below
// stack_hi. Each case breaks one of these rules or ends the chain, and expects the frames read
// before that point to be kept.
TEST(WalkFramePointers, StopsAtTheFirstUnsoundFrameWithoutReadingOutsideTheStack) {
  // Where the walk is not supported it returns 0 for any input, and the expectations below could
  // not hold.
  ASSERT_TRUE(FramePointerWalkSupported());
  GuardedStack stack(1);
  char* const lo = stack.lo();
  char* const hi = stack.hi();
  // Each case writes its records into the stack (between guard pages: a read outside it faults)
  // and walks from `start`.
  const struct {
    const char* name;
    // A plain function pointer, so the builders cannot capture anything and get the bounds of the
    // stack as arguments.
    void (*build)(char* lo, char* hi);
    // The negative offset of the last case starts the walk in the guard page below the stack,
    // where even one read would fault.
    ptrdiff_t start_offset;  // from lo
    std::vector<const void*> expected;
  } cases[] = {
      {"chain ends at a null return address",
       [](char* lo, char*) {
         GuardedStack::Put(lo + 0x100, lo + 0x200, Ret(11));
         GuardedStack::Put(lo + 0x200, lo + 0x300, Ret(12));
         // A null return address stops the walk before the record's own frame pointer is followed,
         // so the sound record at 0x400 and its Ret(99) must not appear.
         GuardedStack::Put(lo + 0x300, lo + 0x400, nullptr);
         GuardedStack::Put(lo + 0x400, nullptr, Ret(99));
       },
       0x100,
       {Ret(11), Ret(12)}},
      {"falling frame pointer",
       [](char* lo, char*) {
         // The link goes from 0x200 down to 0x100. Callers lie at higher addresses, so the walk
         // stops there, which also rules out endless loops.
         GuardedStack::Put(lo + 0x200, lo + 0x100, Ret(21));
         GuardedStack::Put(lo + 0x100, lo + 0x300, Ret(22));
       },
       0x200,
       {Ret(21)}},
      {"frame pointer pointing at itself",
       [](char* lo, char*) { GuardedStack::Put(lo + 0x200, lo + 0x200, Ret(31)); },
       0x200,
       {Ret(31)}},
      {"misaligned frame pointer",
       [](char* lo, char*) {
         // 0x204 is within the bounds and rising, but leaves a remainder of 4 when divided by 8.
         // Ret(42) is there to show up if that check were lost.
         GuardedStack::Put(lo + 0x100, lo + 0x204, Ret(41));
         GuardedStack::Put(lo + 0x204, lo + 0x300, Ret(42));
       },
       0x100,
       {Ret(41)}},
      {"record that would end beyond stack_hi",
       [](char* lo, char* hi) { GuardedStack::Put(lo + 0x100, hi - 8, Ret(51)); },
       0x100,
       {Ret(51)}},
      {"record ending exactly at stack_hi",
       [](char* lo, char* hi) {
         // hi - 16 is the highest address where a record still fits, so it must be accepted. Its
         // return address is the last word of the stack, and the next link, hi itself, is refused.
         GuardedStack::Put(lo + 0x100, hi - 16, Ret(61));
         GuardedStack::Put(hi - 16, hi, Ret(62));
       },
       0x100,
       {Ret(61), Ret(62)}},
      {"next frame pointer in the guard page above",
       [](char* lo, char* hi) { GuardedStack::Put(lo + 0x100, hi + 64, Ret(71)); },
       0x100,
       {Ret(71)}},
      {"first frame below stack_lo", [](char*, char*) {}, -64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records of the case before. A stray walk into cleared memory then finds a null
    // return address instead of a leftover one.
    std::fill(lo, hi, 0);
    c.build(lo, hi);
    // One element more than the walk can ever fill, so that out[n] below exists for any count it
    // may return.
    const void* out[kMaxSnapshotFrames + 1];
    // The filler differs from the return addresses of all cases, so a write past the returned
    // count is noticed.
    std::fill(std::begin(out), std::end(out), Ret(0xdead));
    const size_t n = WalkFramePointers(lo + c.start_offset, lo, hi, out, 16);
    // Must hold before the comparisons, which use n to index the buffer.
    ASSERT_EQ(n, c.expected.size());
    EXPECT_THAT(std::vector<const void*>(out, out + n), ElementsAreArray(c.expected));
    EXPECT_EQ(out[n], Ret(0xdead)) << "wrote beyond what it returned";
  }
}

// Covers what ends a walk other than the chain itself. The chain of 200 frames is longer than any
// limit used here, so the count shows which limit applied.
TEST(WalkFramePointers, LimitsAndMissingBounds) {
  GuardedStack stack(2);
  // Return addresses count up from 0x1000 with the innermost frame first, so frame i is expected
  // to hold 0x1000 + i.
  char* const start = stack.Chain(200, 0x1000);
  const struct {
    const char* name;
    void* frame;
    const void* lo;
    const void* hi;
    size_t max;
    size_t expected;
  } cases[] = {
      {"max 0", start, stack.lo(), stack.hi(), 0, 0},
      {"max 3 of 200", start, stack.lo(), stack.hi(), 3, 3},
      {"at most 128 whatever is asked", start, stack.lo(), stack.hi(), 1000, kMaxSnapshotFrames},
      {"null frame", nullptr, stack.lo(), stack.hi(), 16, 0},
      // Without bounds the first frame must lie within one step of address zero, which no real
      // stack does: such records are not walked.
      {"no bounds", start, nullptr, nullptr, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has room for exactly the built-in limit. The case asking for 1000 depends on the walk
    // cutting that to 128 before it writes.
    const void* out[kMaxSnapshotFrames];
    const size_t n = WalkFramePointers(c.frame, c.lo, c.hi, out, c.max);
    ASSERT_EQ(n, c.expected);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], Ret(0x1000 + i));
  }
}

// Gives each copied field its own value, so that a field left out or mixed up with another one
// fails.
TEST(SnapshotFibers, CopiesAWaitAndItsFrames) {
  GuardedStack stack(1);
  char* const frame = stack.Chain(3, 0x500);
  int created_at = 0, cv = 0, s1 = 0, s2 = 0;
  FakeFiber fiber("waiter", 7, &created_at);
  // The bounds must be in the record, since the snapshot hands them to the walk and a walk without
  // bounds would refuse this stack.
  fiber.record().stack_lo.store(stack.lo());
  fiber.record().stack_hi.store(stack.hi());
  fiber.record().completed_waits.store(5);
  // A record keeps its deadline as a whole number of nanoseconds. Rounding the time first lets it
  // come back exactly equal.
  const absl::Time deadline = absl::FromUnixNanos(absl::ToUnixNanos(absl::Now()) + 3000000123);
  fiber.Wait(WaitKind::SELECT, &cv, absl::Seconds(2), deadline, frame);
  fiber.SetSelectables({&s1, &s2});

  // The snapshot reads the clock once, between these two readings, so its waited time must fall
  // between the two differences checked below.
  const absl::Time before = absl::Now();
  const std::vector<FiberSnapshot> snapshots = SnapshotFibers();
  const absl::Time after = absl::Now();
  const FiberSnapshot* s = Find(snapshots, fiber.id());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->parent_id, 7u);
  EXPECT_EQ(s->name, "waiter");
  EXPECT_EQ(s->kind, WaitKind::SELECT);
  EXPECT_EQ(s->object, &cv);
  // This wait was given no owner, so there is no holder to look up and the id stays 0.
  EXPECT_EQ(s->held_by, 0u);
  const absl::Time start = absl::FromUnixNanos(fiber.record().wait_start_ns.load());
  EXPECT_GE(s->waited, before - start);
  EXPECT_LE(s->waited, after - start);
  EXPECT_EQ(s->deadline, deadline);
  EXPECT_EQ(s->created_at, &created_at);
  EXPECT_EQ(s->stack_lo, stack.lo());
  EXPECT_EQ(s->stack_hi, stack.hi());
  EXPECT_THAT(s->frames, ElementsAre(Ret(0x500), Ret(0x501), Ret(0x502)));
  EXPECT_FALSE(s->frames_discarded);
  EXPECT_THAT(s->selectables, ElementsAre(&s1, &s2));
  EXPECT_EQ(s->completed_waits, 5u);
}

// Frames are trusted only while the wait count is odd and unchanged. Here the stack and the frame
// are sound but the count is even, so a missing walk can have no other cause. The kind then
// decides whether the remaining wait fields are shown.
TEST(SnapshotFibers, RecordsOutsideAWait) {
  GuardedStack stack(1);
  char* const frame = stack.Chain(3, 0x500);
  int object = 0;
  struct Case {
    const char* name;
    WaitKind kind;
    bool seq_odd;  // a wait is being recorded
    bool expect_wait_fields;
    // Differs from an empty frame list: a running fiber has nothing to discard, while the other
    // kinds show a wait whose frames were not used.
    bool expect_discarded;
  };
  const Case cases[] = {
      // The wait fields of the last wait stay in the record; a fiber at rest shows none of them.
      {"fiber at rest after a wait", WaitKind::RUNNING, false, false, false},
      // A thread's root fiber at rest shows its last wait, but no stack.
      {"os thread at rest", WaitKind::OS_THREAD, false, true, true},
      // The kind is written before the count, so a reader may see a wait that is just beginning
      // or ending: its frames are not trusted.
      {"wait beginning or ending", WaitKind::CONDVAR, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFiber fiber;
    fiber.record().stack_lo.store(stack.lo());
    fiber.record().stack_hi.store(stack.hi());
    fiber.Wait(WaitKind::CONDVAR, &object, absl::Seconds(1), absl::Now() + absl::Seconds(9), frame);
    // Ends the wait but leaves its fields in the record, with the kind the case asks for and an
    // even count.
    fiber.Rest(c.kind);
    // Checks the setup itself. With an odd count the snapshot would take the other path and the
    // case would prove nothing.
    ASSERT_EQ(fiber.record().wait_seq.load() % 2 == 1, c.seq_odd);
    const std::vector<FiberSnapshot> snapshots = SnapshotFibers();
    const FiberSnapshot* s = Find(snapshots, fiber.id());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.kind);
    // For a running fiber the snapshot never reads the wait fields, so they keep their defaults:
    // null, zero and an infinite deadline.
    EXPECT_EQ(s->object, c.expect_wait_fields ? &object : nullptr);
    EXPECT_EQ(s->waited >= absl::Seconds(1), c.expect_wait_fields);
    EXPECT_EQ(s->deadline != absl::InfiniteFuture(), c.expect_wait_fields);
    EXPECT_THAT(s->frames, IsEmpty());
    EXPECT_EQ(s->frames_discarded, c.expect_discarded);
  }
}

// The limit applies to each fiber and is capped at 128, so asking for 1000 gives no more than
// asking for 128.
TEST(SnapshotFibers, FramesPerFiberFollowMaxFrames) {
  GuardedStack stack(2);
  char* const frame = stack.Chain(200, 0x1000);
  FakeFiber fiber;
  fiber.record().stack_lo.store(stack.lo());
  fiber.record().stack_hi.store(stack.hi());
  fiber.Wait(WaitKind::SLEEP, nullptr, absl::ZeroDuration(), absl::InfiniteFuture(), frame);
  const struct {
    size_t max_frames;
    size_t expected;
  } cases[] = {{0, 0}, {2, 2}, {128, 128}, {1000, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_frames);
    const std::vector<FiberSnapshot> snapshots = SnapshotFibers(c.max_frames);
    const FiberSnapshot* s = Find(snapshots, fiber.id());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frames.size(), c.expected);
    // Asking for no frames is not the same as losing them: the wait was read whole, so the flag
    // stays false even for 0.
    EXPECT_FALSE(s->frames_discarded);
    if (!s->frames.empty()) {
      // The last frame shows that the cut falls at the outer end: with a limit of 2 it is 0x1001,
      // with 128 it is 0x107f.
      EXPECT_EQ(s->frames.back(), Ret(0x1000 + c.expected - 1));
    }
  }
}

// Pins two promises that readers of a snapshot depend on: the order of the records, latest
// registered first, and names that end at the first NUL or at the end of the field.
TEST(SnapshotFibers, NewestFirstAndNamesUpToTheFirstNul) {
  FakeFiber a("a"), b, c("a name of exactly forty-seven bytes, the limit.");
  // A name with no NUL among its 48 bytes (written past SetCurrentFiberName) is kept whole.
  FakeFiber d;
  // Leaves no terminator, so only the size check in the copy keeps it from reading past the field.
  std::memset(d.record().name, 'x', sizeof(d.record().name));
  const std::vector<FiberSnapshot> snapshots = SnapshotFibers(0);
  // Other fibers may be registered in this process. Keeping just these four ids makes the order
  // comparable.
  std::vector<uint64_t> order;
  for (const FiberSnapshot& s : snapshots) {
    if (s.id == a.id() || s.id == b.id() || s.id == c.id() || s.id == d.id()) order.push_back(s.id);
  }
  EXPECT_THAT(order, ElementsAre(d.id(), c.id(), b.id(), a.id()));
  EXPECT_EQ(Find(snapshots, a.id())->name, "a");
  EXPECT_EQ(Find(snapshots, b.id())->name, "");
  EXPECT_EQ(Find(snapshots, c.id())->name, "a name of exactly forty-seven bytes, the limit.");
  EXPECT_EQ(Find(snapshots, d.id())->name, std::string(48, 'x'));
}

// Holders reach a snapshot in two ways: a mutex wait stores the holder's context, a join stores
// the joined record. Each is looked up among the registered records, and what is not found there
// gives 0 instead of a guess.
TEST(SnapshotFibers, HeldByNamesTheMutexHolderOrTheJoinedFiber) {
  int context_a = 0, context_b = 0, unknown_context = 0, mutex = 0;
  FakeFiber a("a", 0, nullptr, &context_a);
  FakeFiber b("b", 0, nullptr, &context_b);
  // These fibers are given no context, so nobody can be found waiting for them through a mutex.
  FakeFiber locker, joiner, stranger, resting, os_thread, join_stranger;
  locker.Wait(WaitKind::MUTEX, &mutex, absl::Seconds(1), absl::InfiniteFuture(), nullptr,
              &context_a);
  // The object of a join is the address of the record itself, so b is found without its context.
  joiner.Wait(WaitKind::JOIN, &b.record(), absl::Seconds(1));
  stranger.Wait(WaitKind::MUTEX, &mutex, absl::Seconds(1), absl::InfiniteFuture(), nullptr,
                &unknown_context);
  // A record that was never registered, as if the fiber had gone from the registry: its address
  // matches nothing in the snapshot.
  FiberDiagnostics unregistered;
  join_stranger.Wait(WaitKind::JOIN, &unregistered, absl::Seconds(1));
  // Got the lock it waited for and runs on: it no longer waits for anybody.
  resting.Wait(WaitKind::MUTEX, &mutex, absl::Seconds(1), absl::InfiniteFuture(), nullptr,
               &context_b);
  resting.Rest();
  os_thread.Wait(WaitKind::MUTEX, &mutex, absl::Seconds(1), absl::InfiniteFuture(), nullptr,
                 &context_b);
  // An OS thread at rest keeps its old owner just like a running fiber, and it must be ignored
  // there too.
  os_thread.Rest(WaitKind::OS_THREAD);

  const std::vector<FiberSnapshot> snapshots = SnapshotFibers(0);
  const struct {
    const char* name;
    uint64_t id;
    uint64_t held_by;
  } cases[] = {
      {"mutex held by a", locker.id(), a.id()},
      {"joining b", joiner.id(), b.id()},
      {"mutex held by an unknown context", stranger.id(), 0},
      {"joining an unregistered record", join_stranger.id(), 0},
      {"running after a contended lock", resting.id(), 0},
      {"os thread at rest after a contended lock", os_thread.id(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FiberSnapshot* s = Find(snapshots, c.id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->held_by, c.held_by);
  }
}

// A record keeps the holder of its last contended lock. Were it used after the wait, a would still
// point at b while b waits for a, and the pair would be reported as a deadlock although a is
// running.
TEST(SnapshotFibers, TwoFibersTakingTurnsOnOneMutexAreNoDeadlock) {
  int context_a = 0, context_b = 0, mutex = 0;
  FakeFiber a("a", 0, nullptr, &context_a);
  FakeFiber b("b", 0, nullptr, &context_b);
  // a waited for b's lock, got it and runs; now b waits for a.
  a.Wait(WaitKind::MUTEX, &mutex, absl::Seconds(1), absl::InfiniteFuture(), nullptr, &context_b);
  // The owner &context_b stays in the record of a; just the kind changes to running.
  a.Rest();
  b.Wait(WaitKind::MUTEX, &mutex, absl::Seconds(1), absl::InfiniteFuture(), nullptr, &context_a);
  const std::vector<FiberSnapshot> snapshots = SnapshotFibers(0);
  EXPECT_EQ(Find(snapshots, b.id())->held_by, a.id());
  EXPECT_THAT(FindWaitCycles(snapshots), IsEmpty());
}

// A fiber waits for at most one other, so following the links either ends, joins a chain already
// seen or returns to its own path. For 5 -> 4 -> 3 -> 1 -> 2 -> 1 the path is {5, 4, 3, 1, 2}, and
// since 1 stands at position 3, only {1, 2} is the cycle.
TEST(FindWaitCycles, EachCycleOnceInWaitOrder) {
  struct Edge {
    uint64_t id;
    uint64_t held_by;
  };
  // An id with two edges keeps the first one: with 1 -> 2 stored, 1 -> 3 is dropped, so 3 merely
  // leads into the cycle. A fiber waiting on itself is left out before the search starts.
  const struct {
    const char* name;
    std::vector<Edge> edges;
    std::vector<std::vector<uint64_t>> cycles;  // rotated to start at their smallest id
  } cases[] = {
      {"nobody waits", {{1, 0}, {2, 0}}, {}},
      {"two fibers", {{1, 2}, {2, 1}}, {{1, 2}}},
      {"two fibers, listed the other way", {{2, 1}, {1, 2}}, {{1, 2}}},
      {"a third waiter is not part of it", {{3, 1}, {1, 2}, {2, 1}}, {{1, 2}}},
      {"a chain leading into it", {{5, 4}, {4, 3}, {3, 1}, {1, 2}, {2, 1}}, {{1, 2}}},
      {"three fibers", {{1, 3}, {3, 2}, {2, 1}}, {{1, 3, 2}}},
      {"two cycles", {{1, 2}, {2, 1}, {3, 4}, {4, 3}}, {{1, 2}, {3, 4}}},
      {"waiting on itself", {{1, 1}}, {}},
      {"a chain ending at a fiber that waits for nothing", {{1, 2}, {2, 3}, {3, 0}}, {}},
      {"waiting on an unknown fiber", {{1, 9}}, {}},
      {"the first edge of an id wins", {{1, 2}, {2, 1}, {1, 3}, {3, 1}}, {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FiberSnapshot> snapshots;
    for (const Edge& e : c.edges) {
      FiberSnapshot& s = snapshots.emplace_back();
      s.id = e.id;
      s.held_by = e.held_by;
    }
    std::vector<std::vector<uint64_t>> cycles;
    for (const std::vector<uint64_t>& cycle : FindWaitCycles(snapshots)) {
      // The search begins with the first waiter listed, so {2, 1} and {1, 2} describe the same
      // cycle and need a common form.
      cycles.push_back(Rotated(cycle));
    }
    std::sort(cycles.begin(), cycles.end());
    EXPECT_EQ(cycles, c.cycles);
  }
}

// A thread adopted as a root fiber and blocked on a condition variable, for as long as it lives.
class BlockedThread {
 public:
  // Returns once the thread has published its id, so id() is never 0 for a caller. The thread may
  // still be on its way into the wait then, which is why AwaitWaiting exists.
  BlockedThread() {
    thread_ = std::thread([this] {
      // Asking for the current fiber on a plain thread adopts it as a root fiber, which gives it a
      // record.
      Fiber* self = Fiber::Current();
      id_.store(self->diagnostics()->id);
      mu_.Lock();
      while (!release_) cv_.Wait(&mu_);
      mu_.Unlock();
    });
    while (id_.load() == 0) std::this_thread::yield();
  }
  // The flag is set under the mutex so that the wakeup cannot be missed, and the join comes last
  // because the thread still uses these members until it ends.
  ~BlockedThread() {
    mu_.Lock();
    release_ = true;
    cv_.Signal();
    mu_.Unlock();
    thread_.join();
  }

  uint64_t id() const { return id_.load(); }
  // For comparing addresses with the object in a snapshot.
  const CondVar* cv() const { return &cv_; }

  // AwaitWaiting returns the first snapshot of the thread that shows it waiting, read in one piece.
  // A snapshot taken while the wait begins can see its kind before its count and is discarded;
  // once one was read whole, the thread is inside the wait and stays there until released.
  FiberSnapshot AwaitWaiting() {
    // A bound on the polling, so that a wait that is never recorded ends in a clear message
    // instead of a hang.
    const absl::Time give_up = absl::Now() + absl::Seconds(60);
    for (;;) {
      for (const FiberSnapshot& s : SnapshotFibers()) {
        // An even count also marks a snapshot as discarded, so this accepts only one taken inside
        // the wait. The element is copied out before the vector goes away.
        if (s.id == id() && s.kind == WaitKind::CONDVAR && !s.frames_discarded) return s;
      }
      CHECK(absl::Now() < give_up) << "the thread never waited";
      std::this_thread::yield();
    }
  }

  // Snapshot returns the thread's snapshot now.
  FiberSnapshot Snapshot() {
    for (const FiberSnapshot& s : SnapshotFibers()) {
      if (s.id == id()) return s;
    }
    // Ends the process, so no value has to be returned after it.
    LOG(FATAL) << "the thread has no snapshot";
  }

 private:
  // 0 means not yet published. It is atomic because the constructor polls it while the new thread
  // writes it.
  std::atomic<uint64_t> id_{0};
  Mutex mu_;
  CondVar cv_;
  bool release_ = false;  // guarded by mu_
  std::thread thread_;
};

// Two snapshots of one wait by a real thread: the waited time must grow between them while
// everything that identifies the wait stays the same.
TEST(SnapshotFibers, OsThreadBlockedOnACondVar) {
  BlockedThread thread;
  const FiberSnapshot first = thread.AwaitWaiting();
  EXPECT_EQ(first.object, thread.cv());
  EXPECT_EQ(first.deadline, absl::InfiniteFuture());
  EXPECT_EQ(first.created_at, nullptr);
  // No bounds are known for a thread's own stack, so it is not walked.
  EXPECT_THAT(first.frames, IsEmpty());

  // Lets the clock move on, so that the strict comparison of the waited times below cannot meet
  // two equal values.
  const absl::Time later = absl::Now() + absl::Milliseconds(2);
  while (absl::Now() < later) std::this_thread::yield();
  // Still in the same wait: every snapshot now reads it whole.
  const FiberSnapshot second = thread.Snapshot();
  EXPECT_EQ(second.kind, WaitKind::CONDVAR);
  // The frames are empty but not discarded: the wait was read whole, and it was the walk that
  // declined the stack.
  EXPECT_FALSE(second.frames_discarded);
  EXPECT_THAT(second.frames, IsEmpty());
  EXPECT_GT(second.waited, first.waited);
  // An unchanged count shows that no wait ended in between, so both snapshots describe the same
  // one.
  EXPECT_EQ(second.completed_waits, first.completed_waits);
}

// Two more fibers wait for a without being waited for themselves, so they lead into the cycle and
// must not be part of it. The child uses CHECK because only an abort makes the exit status differ
// from the 0 that Pass gives.
TEST_F(FiberDeadlockTest, TwoFibersLockingTwoMutexesInOppositeOrders) {
  EXPECT_EXIT(
      {
        testing::StartCrossedLocks(/*third_waiter=*/true);
        const std::vector<FiberSnapshot> snapshots = SnapshotFibers();
        const FiberSnapshot* a = Named(snapshots, "a");
        const FiberSnapshot* b = Named(snapshots, "b");
        const FiberSnapshot* c = Named(snapshots, "c");
        const FiberSnapshot* parent = Named(snapshots, "parent");
        CHECK(a != nullptr && b != nullptr && c != nullptr && parent != nullptr);
        CHECK_EQ(a->held_by, b->id);
        CHECK_EQ(b->held_by, a->id);
        CHECK_EQ(c->held_by, a->id);       // waits for a's first mutex
        CHECK_EQ(parent->held_by, a->id);  // joins a first

        const std::vector<std::vector<uint64_t>> cycles = FindWaitCycles(snapshots);
        CHECK_EQ(cycles.size(), 1u);
        CHECK(Rotated(cycles[0]) == Rotated({a->id, b->id})) << cycles[0].size();

        // The walk starts at Mutex::Lock's frame: the first return address is in its caller.
        for (const FiberSnapshot* s : {a, b}) {
          // Without this check an empty list would be indexed on the next line.
          CHECK(!s->frames.empty() && !s->frames_discarded) << s->name;
          CHECK(SymbolOf(s->frames[0]).find("LockBoth(") != std::string::npos)
              << SymbolOf(s->frames[0]);
        }
        Pass();
      },
      ExitedWithCode(0), "");
}

// The cycle mixes both kinds of edges: the parent joins the child, and the child waits for the
// mutex its parent holds. With owner tracking off the second edge is gone, so the same deadlock
// yields no cycle.
TEST_F(FiberDeadlockTest, ParentJoiningAChildThatWaitsForTheParentsMutex) {
  const struct {
    const char* name;
    // The value of an environment variable, set in the child process before it makes its mutex and
    // fibers, so the cases do not affect each other.
    const char* owner_tracking;
    bool cycle;
  } cases[] = {
      {"owner tracking on", "1", true},
      // Mutex waits are not recorded: only the join edge is left.
      {"owner tracking off", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          setenv("K27_FIBER_OWNER_TRACKING", c.owner_tracking, 1);
          auto* mu = new Mutex;
          auto* parent = new Fiber(
              Fiber::Unstarted{},
              [mu] {
                // Taken before the child is created, so the child is bound to block on it whatever
                // the scheduling.
                mu->Lock();
                Fiber child(
                    Fiber::Unstarted{},
                    [mu] {
                      // Named from inside, so the child can be found by name only once it runs.
                      // The wait below therefore has to accept that it is not there yet.
                      SetCurrentFiberName("child");
                      mu->Lock();
                      mu->Unlock();
                    },
                    Fiber::Current());
                child.Start();
                // Never returns: the child needs the mutex that is unlocked only after this line.
                child.Join();
                mu->Unlock();
              },
              TreeOptions{.name = "parent"});
          parent->Start();
          const std::vector<FiberSnapshot> snapshots =
              AwaitSnapshots([&](const std::vector<FiberSnapshot>& s) {
                // Null until the child has run far enough to name itself.
                const FiberSnapshot* child = Named(s, "child");
                // The holder is recorded just after the mutex wait opens.
                return NamedWaiting(s, "parent", WaitKind::JOIN) && child != nullptr &&
                       (c.cycle ? child->kind == WaitKind::MUTEX && child->held_by != 0
                                : child->kind == WaitKind::RUNNING);
              });
          const FiberSnapshot* p = Named(snapshots, "parent");
          const FiberSnapshot* child = Named(snapshots, "child");
          CHECK_EQ(p->held_by, child->id);
          const std::vector<std::vector<uint64_t>> cycles = FindWaitCycles(snapshots);
          if (c.cycle) {
            // Together with the parent's join edge, checked above for both cases, this closes the
            // cycle.
            CHECK_EQ(child->held_by, p->id);
            CHECK_EQ(cycles.size(), 1u);
            CHECK(Rotated(cycles[0]) == Rotated({p->id, child->id}));
          } else {
            // The join edge still leads from parent to child, but the child names no holder, so
            // the chain ends there.
            CHECK_EQ(child->held_by, 0u);
            CHECK(cycles.empty());
          }
          Pass();
        },
        ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace thread
