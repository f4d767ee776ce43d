/*
 * Checks that cancelling a root fiber reaches the three children it starts, and that a posted
 * closure wakes a select.
 */
#include <atomic>
#include <memory>
#include <vector>

#include "absl/time/clock.h"
#include "checks.h"
#include "thread/thread/fiber.h"
#include "thread/thread/select.h"
#include "thread/thread/thread_pool.h"

int CheckThread() {
  int failures = 0;
  std::atomic<int> children_done{0};
  thread::Fiber root(
      thread::Fiber::Unstarted{},
      [&] {
        std::vector<std::unique_ptr<thread::Fiber>> children;
        for (int i = 0; i < 3; ++i) {
          children.push_back(std::make_unique<thread::Fiber>(
              thread::Fiber::Unstarted{},
              [&] {
                // A child leaves this loop only when cancelled, so the joins below return only if
                // the cancellation travels down from the root.
                while (!thread::IsFiberCancelled(thread::GetCurrentFiberPtr())) {
                  thread::SleepFor(absl::Milliseconds(1));
                }
                ++children_done;
              },
              thread::Fiber::Current()));
          children.back()->Start();
        }
        for (auto& child : children) child->Join();
      },
      thread::TreeOptions{.name = "consumer"});
  root.Start();
  // This may run before the root has created its children; those must then be born cancelled.
  root.Cancel();
  root.Join();
  failures += Expect(children_done.load() == 3, "cancel and join a fiber tree");

  thread::PermanentEvent posted, never;
  thread::Post([&] { posted.Notify(); });
  // The result is an index into the list: posted is second, hence 1.
  failures +=
      Expect(thread::SelectUntil(absl::Now() + absl::Seconds(30), {{&never}, {&posted}}) == 1,
             "Post, then select on the event it notifies");
  return failures;
}
