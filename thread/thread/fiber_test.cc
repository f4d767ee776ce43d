// The fiber tree without the worker pool: construction, joining, cancellation, the fatal checks and
// reaping, driven by hand through the steps the fiber body uses. Started fibers on the pool are
// covered by thread_pool_test.cc.

#include "thread/thread/fiber.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/thread/internal/test_support.h"

namespace thread {

// FiberTestPeer drives the steps of `Join` on fibers that never run.
class FiberTestPeer {
 public:
  // A fiber with no children in its list has `done_event_` notified here; otherwise that waits for
  // its last child to be joined.
  static bool MarkFinished(Fiber* fiber) { return fiber->MarkFinished(); }
  // Skips the checks in `Join` for a second join and for a non-parent caller, so a test can join
  // any child from any thread.
  static void InternalJoin(Fiber* fiber) { fiber->InternalJoin(); }
};

namespace {

using test_support::WaitUntil;

// The empty function never runs, since nothing calls `Start`. The fiber must still be joined or
// retired before its pointer goes, or `~Fiber` is fatal.
std::unique_ptr<Fiber> Root(std::string_view name = {}) {
  return std::make_unique<Fiber>(
      Fiber::Unstarted{}, [] {}, TreeOptions{.name = name});
}

std::unique_ptr<Fiber> Child(Fiber* parent) {
  return std::make_unique<Fiber>(
      Fiber::Unstarted{}, [] {}, parent);
}

// Finish marks a fiber's function as returned and joins it the way its parent would.
void FinishAndJoin(Fiber* fiber) {
  // The order matters: `InternalJoin` waits without a deadline for `done_event_`, so a fiber must
  // be marked finished, with its own children already joined, before this waits on it.
  FiberTestPeer::MarkFinished(fiber);
  FiberTestPeer::InternalJoin(fiber);
}

TEST(Fiber, RootAndChildDiagnostics) {
  // Of 60 bytes, `min(60, 47)` are copied, which puts the terminator at index 47.
  const std::string long_name(60, 'x');
  auto root = Root(long_name);
  auto child = Child(root.get());
  FiberDiagnostics* r = root->diagnostics();
  FiberDiagnostics* c = child->diagnostics();
  EXPECT_EQ(std::string(r->name), std::string(47, 'x'));
  EXPECT_EQ(r->name[47], '\0');
  EXPECT_EQ(c->name[0], '\0');
  EXPECT_EQ(r->parent_id, 0u);
  EXPECT_EQ(c->parent_id, r->id);
  EXPECT_GT(c->id, r->id);
  EXPECT_NE(r->created_at, nullptr);
  EXPECT_NE(c->created_at, nullptr);
  EXPECT_EQ(r->wait_kind.load(), WaitKind::RUNNING);
  EXPECT_EQ(child->options().stack_size, root->options().stack_size);
  EXPECT_FALSE(IsFiberDetached(root.get()));
  FinishAndJoin(child.get());
  FinishAndJoin(root.get());
}

TEST(Fiber, CountersTrackConstructionAndDestruction) {
  // The counters cover the whole process, so the test compares differences from a starting value.
  const uint64_t live = LiveFiberCountForTesting();
  const uint64_t created = CreatedFiberCountForTesting();
  {
    auto root = Root();
    auto child = Child(root.get());
    EXPECT_EQ(LiveFiberCountForTesting(), live + 2);
    FinishAndJoin(child.get());
    // Retiring works only now that joining the child has emptied the root's child list.
    root->RetireUnstarted();
  }
  EXPECT_EQ(LiveFiberCountForTesting(), live);
  EXPECT_EQ(CreatedFiberCountForTesting(), created + 2);
}

TEST(Fiber, JoinWaitsUntilTheLastGrandchildIsJoined) {
  // Adopts the test thread, which makes its root fiber the parent that `child->Join()` demands as
  // its caller.
  Fiber* root = Fiber::Current();
  auto child = Child(root);
  auto grandchild = Child(child.get());
  FiberTestPeer::MarkFinished(
      child.get());  // its function returned, but a child is still in its list
  FiberDiagnostics* record = root->diagnostics();
  std::atomic<bool> joined{false};
  std::thread helper([&] {
    // The wait is recorded on the joining fiber, so seeing JOIN here shows that the main thread
    // has entered the join before the grandchild is released.
    ASSERT_TRUE(WaitUntil([&] { return record->wait_kind.load() == WaitKind::JOIN; }));
    EXPECT_EQ(record->wait_object.load(), child->diagnostics());
    EXPECT_FALSE(joined.load());
    // Unlinking the last grandchild finds `child` FINISHED with an empty list, so `MarkJoined`
    // notifies its `done_event_` and the main thread wakes.
    FinishAndJoin(grandchild.get());
  });
  child->Join();
  joined = true;
  helper.join();
  EXPECT_EQ(record->wait_kind.load(), WaitKind::OS_THREAD);
}

TEST(Fiber, CancelReachesTheWholeSubtreeAndLaterChildren) {
  auto root = Root();
  auto a = Child(root.get());
  auto b = Child(root.get());
  auto a1 = Child(a.get());
  auto a2 = Child(a.get());
  auto b1 = Child(b.get());
  auto b11 = Child(b1.get());

  // The walk goes down b, b1, b11, notifies b11, then b1 and b on the way up, and stops at b
  // without looking at its sibling a.
  b->Cancel();  // a middle node: its subtree only
  EXPECT_TRUE(IsFiberCancelled(b.get()));
  EXPECT_TRUE(IsFiberCancelled(b1.get()));
  EXPECT_TRUE(IsFiberCancelled(b11.get()));
  EXPECT_FALSE(IsFiberCancelled(root.get()));
  EXPECT_FALSE(IsFiberCancelled(a.get()));
  EXPECT_FALSE(IsFiberCancelled(a1.get()));

  // Here b is already cancelled, so the walk notifies a1, a2 and a, passes over b without entering
  // it, and ends with the root.
  root->Cancel();
  for (Fiber* f : {root.get(), a.get(), b.get(), a1.get(), a2.get(), b1.get(), b11.get()}) {
    EXPECT_TRUE(IsFiberCancelled(f));
  }
  auto late = Child(a.get());
  EXPECT_TRUE(IsFiberCancelled(late.get()));
  root->Cancel();  // again: nothing left to do, and no deadlock

  // Children come before their parents: joining `a` ahead of `late`, a1 or a2 would block for
  // good.
  for (Fiber* f : {late.get(), a1.get(), a2.get(), b11.get(), b1.get(), a.get(), b.get()}) {
    FinishAndJoin(f);
  }
  FinishAndJoin(root.get());
}

TEST(Fiber, JoinOrderOfSiblingsDoesNotMatter) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    auto root = Root();
    std::vector<std::unique_ptr<Fiber>> children;
    for (int i = 0; i < 3; ++i) children.push_back(Child(root.get()));
    FiberTestPeer::MarkFinished(root.get());
    // The three orders unlink from the head, from the tail and from the middle of the circular
    // sibling list; only the first child's removal moves `first_child_`.
    const int sequence[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
    for (int i : sequence[order]) FinishAndJoin(children[i].get());
    root->Join();  // returns only because the list is empty now
  }
}

TEST(FiberDeathTest, MisuseIsFatalWithItsText) {
  // The numbers in the expected texts are `State` values: 0 is RUNNING, 1 is FINISHED and 2 is
  // JOINED.
  EXPECT_DEATH({ auto root = Root(); },
               "Check failed: JOINED == state_ \\(2 vs\\. 0\\) F 0x[0-9a-f]+ attempting to destroy "
               "an unjoined Fiber\\.  \\(Did you forget to Join\\(\\) on a child\\?\\)");
  EXPECT_DEATH(
      {
        auto root = Root();
        FinishAndJoin(root.get());
        root->Join();
      },
      "Check failed: state_ != JOINED Join\\(\\) called on already joined fiber\\.");
  EXPECT_DEATH(Fiber::Current()->Join(),
               "Check failed: this != current_fiber Fiber trying to join itself!");
  EXPECT_DEATH(
      {
        auto root = Root();
        auto child = Child(root.get());
        child->Join();  // the test thread's root fiber is not its parent
      },
      "Check failed: parent_ == current_fiber Join\\(\\) called from non-parent fiber");
  EXPECT_DEATH(
      {
        auto root = Root();
        FiberTestPeer::MarkFinished(root.get());
        auto child = Child(root.get());
      },
      "Check failed: parent_->state_ == RUNNING \\(1 vs\\. 0\\)");
  EXPECT_DEATH(
      {
        auto root = Root();
        auto child = Child(root.get());
        child->RetireUnstarted();
      },
      "Check failed: parent_ == nullptr F 0x[0-9a-f]+ RetireUnstarted\\(\\) on a non-root "
      "fiber\\.");
  EXPECT_DEATH(
      {
        auto root = Root();
        auto child = Child(root.get());
        root->RetireUnstarted();
      },
      "Check failed: first_child_ == nullptr F 0x[0-9a-f]+ RetireUnstarted\\(\\) with live child "
      "fibers\\.");
  EXPECT_DEATH(
      {
        auto root = Root();
        FiberTestPeer::MarkFinished(root.get());
        root->RetireUnstarted();
      },
      "Check failed: state_ == RUNNING \\(1 vs\\. 0\\) F 0x[0-9a-f]+ RetireUnstarted\\(\\) on a "
      "started fiber\\.");
  EXPECT_DEATH(
      {
        std::thread([] {
          Fiber* root = Fiber::Current();
          // Held by a plain pointer because a `unique_ptr` would destroy the unjoined child first
          // and fail with the text of `~Fiber`, not that of the thread's root slot.
          new Fiber(
              Fiber::Unstarted{}, [] {}, root);  // still a child when the thread ends
        }).join();
      },
      "RetireUnstarted\\(\\) with live child fibers\\.");
}

TEST(Fiber, RetiredRootMayBeDestroyed) {
  auto root = Root("never started");
  root->RetireUnstarted();
}

class ReapTest : public ::testing::Test {
 protected:
  // The reap list outlives each test, so fibers left in it would upset the counts of the next one.
  // The loop is bounded so that a stuck entry fails the expectation and does not hang.
  void TearDown() override {
    for (Fiber* f : unfinished_) FiberTestPeer::MarkFinished(f);
    for (int i = 0; i < 100 && PendingReapCount() != 0; ++i) ReapFinishedFibers();
    EXPECT_EQ(PendingReapCount(), 0u);
  }
  Fiber* HandOver(std::atomic<int>* reaped) {
    auto fiber = Root();
    Fiber* raw = fiber.get();
    ReapWhenFinished(std::move(fiber), [reaped] { ++*reaped; });
    unfinished_.push_back(raw);
    return raw;
  }
  void Finish(Fiber* f) {
    // Once marked, the fiber may be destroyed by a concurrent reaper, so afterwards `f` is only
    // compared as a pointer value.
    FiberTestPeer::MarkFinished(f);
    std::erase(unfinished_, f);
  }
  std::vector<Fiber*> unfinished_;
};

TEST_F(ReapTest, NullFiberIsIgnored) {
  bool ran = false;
  ReapWhenFinished(nullptr, [&ran] { ran = true; });
  EXPECT_EQ(PendingReapCount(), 0u);
  ReapFinishedFibers();
  EXPECT_FALSE(ran);
}

TEST_F(ReapTest, OnlyFinishedFibersAreReapedAndEachCallExaminesAtMost32) {
  std::atomic<int> reaped{0};
  std::vector<Fiber*> fibers;
  for (int i = 0; i < 100; ++i) fibers.push_back(HandOver(&reaped));
  EXPECT_EQ(PendingReapCount(), 100u);
  ReapFinishedFibers();
  EXPECT_EQ(reaped.load(), 0);  // none is done

  Finish(fibers.back());
  int calls = 0;
  // The shared cursor advances by 32 a call, so windows follow each other around the list. From
  // position 32 they are 32-63, 64-95 and 96-27, and the third holds entry 99.
  while (reaped.load() == 0 && calls < 10) {
    ReapFinishedFibers();
    ++calls;
  }
  EXPECT_EQ(reaped.load(), 1);
  EXPECT_LE(calls, 4);  // windows of 32 cover 100 entries in four calls
  EXPECT_EQ(PendingReapCount(), 99u);

  // `fibers[99]` has been reaped and destroyed, so the loop stops before it. With every remaining
  // entry done, each one examined is collected, and one call takes exactly 32 of the 99.
  for (int i = 0; i < 99; ++i) Finish(fibers[i]);
  ReapFinishedFibers();
  EXPECT_EQ(reaped.load(), 1 + 32);
  EXPECT_EQ(PendingReapCount(), 99u - 32);
}

TEST_F(ReapTest, ConcurrentReapersReapEachFiberOnce) {
  std::atomic<int> reaped{0};
  Finish(HandOver(&reaped));
  std::atomic<bool> inside{false}, release{false};
  std::vector<std::thread> reapers;
  for (int i = 0; i < 4; ++i) {
    reapers.emplace_back([&] {
      inside = true;
      while (!release) ReapFinishedFibers();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  for (int i = 0; i < 50; ++i) Finish(HandOver(&reaped));
  ASSERT_TRUE(WaitUntil([&] { return PendingReapCount() == 0; }));
  release = true;
  // `pending` reaches zero before the collected fibers are joined and their callbacks run, so the
  // count is final only after the reaper threads have ended.
  for (std::thread& t : reapers) t.join();
  EXPECT_EQ(reaped.load(), 51);
}

}  // namespace
}  // namespace thread
