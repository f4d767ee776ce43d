// WaitForDescriptor on pool fibers and on plain threads. Registered once per worker count (1 and
// 4): with one worker, a wait that held its worker would keep every other fiber from running.

#include "thread/thread/fd_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"
#include "thread/thread/thread_pool.h"

namespace thread {
namespace {

using test_support::WaitUntil;

// Pipe is a non-blocking pipe that closes both ends when it goes out of scope. Fill and Drain
// depend on O_NONBLOCK: their loops end when a call fails for lack of room or data, where a
// blocking pipe would hang the test.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2: " << errno;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
  }

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  void Put() { ASSERT_EQ(write(write_fd_, "x", 1), 1); }
  // Fill writes until the pipe has no room left.
  void Fill() {
    // A write of at most PIPE_BUF bytes, 4096 on Linux, goes in whole or not at all, so the loop
    // stops when there is no room for another block.
    const std::string block(4096, 'x');
    while (write(write_fd_, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  // Drain reads everything there is.
  void Drain() {
    char buffer[4096];
    while (read(read_fd_, buffer, sizeof(buffer)) > 0) {
    }
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The two places a wait runs: a pool fiber, and a thread that never met the runtime's fibers.
enum class Place { kFiber, kThread };

const char* Name(Place place) { return place == Place::kFiber ? "fiber" : "plain thread"; }

// Runner runs one function in a place, and tells whether it is waiting.
class Runner {
 public:
  // The function may be move-only, so it is moved into the lambda and from there into Run, which
  // calls it once. The lambda keeps this, so a Runner must stay at its address until the function
  // has ended.
  Runner(Place place, absl::AnyInvocable<void() &&> fn) {
    if (place == Place::kFiber) {
      fiber_ = std::make_unique<Fiber>(
          Fiber::Unstarted{}, [this, fn = std::move(fn)]() mutable { Run(std::move(fn)); },
          TreeOptions{.name = "fd waiter"});
      fiber_->Start();
    } else {
      thread_ = std::thread([this, fn = std::move(fn)]() mutable { Run(std::move(fn)); });
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Joining here keeps the flags, and locals declared before the Runner, alive until the function
  // has ended, also when a failed ASSERT leaves the test early.
  ~Runner() { Join(); }

  // Started tells that the function has begun: on a fiber, also that it sleeps between looks.
  bool Waiting() const {
    if (!started_.load()) return false;
    // A thread blocked in poll writes no wait record, so for a thread true means only that the
    // function has begun; it may not have reached poll yet.
    return fiber_ == nullptr || fiber_->diagnostics()->wait_kind.load() == WaitKind::SLEEP;
  }
  bool done() const { return done_.load(); }
  Fiber* fiber() const { return fiber_.get(); }

  void Join() {
    if (fiber_ != nullptr) {
      // joined_ lets a test join explicitly and the destructor join again without a second
      // Fiber::Join; for a thread, joinable() does the same.
      if (!joined_) fiber_->Join();
      joined_ = true;
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run(absl::AnyInvocable<void() &&> fn) {
    started_ = true;
    std::move(fn)();
    done_ = true;
  }

  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::unique_ptr<Fiber> fiber_;
  bool joined_ = false;
  std::thread thread_;
};

constexpr Place kPlaces[] = {Place::kFiber, Place::kThread};

TEST(FdWait, ReadyNowOrOnceTheOtherEndActs) {
  struct Case {
    std::string name;
    FdEvent event;
    bool ready_at_start;
  };
  const Case cases[] = {
      {"readable at once", FdEvent::kReadable, true},
      {"readable after a write", FdEvent::kReadable, false},
      {"writable at once", FdEvent::kWritable, true},
      {"writable after a drain", FdEvent::kWritable, false},
  };
  for (Place place : kPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(place)) + ": " + c.name);
      Pipe pipe;
      const bool readable = c.event == FdEvent::kReadable;
      // A new pipe is writable and not readable, so only two cases need preparing: a byte for
      // readable at once, a full pipe for writable after a drain.
      if (readable && c.ready_at_start) pipe.Put();
      if (!readable && !c.ready_at_start) pipe.Fill();
      const int fd = readable ? pipe.read_fd() : pipe.write_fd();
      FdWaitResult result = FdWaitResult::kFailed;
      absl::Duration waited;
      Runner runner(place, [&] {
        const absl::Time start = absl::Now();
        result = WaitForDescriptor(fd, c.event, absl::Now() + absl::Seconds(60));
        waited = absl::Now() - start;
      });
      if (!c.ready_at_start) {
        // On a fiber this makes sure that the first look found the descriptor not ready; acting
        // earlier could turn the case into a ready-at-once one.
        ASSERT_TRUE(WaitUntil([&] { return runner.Waiting(); }));
        EXPECT_FALSE(runner.done());
        readable ? pipe.Put() : pipe.Drain();
      }
      runner.Join();
      EXPECT_EQ(result, FdWaitResult::kReady);
      // The deadline was 60 s away, so a wait under 30 s was ended by readiness and not by the
      // clock.
      EXPECT_LT(waited, absl::Seconds(30));
    }
  }
}

TEST(FdWait, DeadlinesWinOverReadyDescriptors) {
  for (Place place : kPlaces) {
    SCOPED_TRACE(Name(place));
    Pipe pipe;
    FdWaitResult empty_result = FdWaitResult::kFailed;
    FdWaitResult passed_result = FdWaitResult::kFailed;
    FdWaitResult closed_passed_result = FdWaitResult::kFailed;
    absl::Duration waited;
    Runner runner(place, [&] {
      const absl::Time start = absl::Now();
      // A fiber gets to the deadline by sleeps of at most 10 ms. A thread polls for the remaining
      // whole milliseconds plus one: with 39.7 ms left, 39 + 1 = 40 ms, so a poll that times out
      // does not end early.
      empty_result =
          WaitForDescriptor(pipe.read_fd(), FdEvent::kReadable, start + absl::Milliseconds(40));
      waited = absl::Now() - start;
      pipe.Put();
      // A deadline already passed gives kTimedOut even with bytes waiting, and for a negative
      // descriptor too.
      passed_result = WaitForDescriptor(pipe.read_fd(), FdEvent::kReadable, absl::Now());
      closed_passed_result = WaitForDescriptor(-1, FdEvent::kReadable, absl::InfinitePast());
    });
    runner.Join();
    EXPECT_EQ(empty_result, FdWaitResult::kTimedOut);
    EXPECT_GE(waited, absl::Milliseconds(40));
    EXPECT_LT(waited, absl::Seconds(5));
    EXPECT_EQ(passed_result, FdWaitResult::kTimedOut);
    EXPECT_EQ(closed_passed_result, FdWaitResult::kTimedOut);
  }
}

// Both waits have no deadline, so a bad descriptor that was not reported as ready would hang the
// test.
TEST(FdWait, BadDescriptorsAreLeftToTheNextCall) {
  for (Place place : kPlaces) {
    SCOPED_TRACE(Name(place));
    int closed_fd;
    {
      Pipe pipe;
      closed_fd = pipe.read_fd();
    }
    FdWaitResult negative = FdWaitResult::kFailed, closed = FdWaitResult::kFailed;
    Runner runner(place, [&] {
      negative = WaitForDescriptor(-1, FdEvent::kReadable, absl::InfiniteFuture());
      // poll answers a closed descriptor with POLLNVAL whatever event was asked for and counts the
      // entry in its result, which WaitForDescriptor returns as kReady. The -1 above does not get
      // as far as poll.
      closed = WaitForDescriptor(closed_fd, FdEvent::kWritable, absl::InfiniteFuture());
    });
    runner.Join();
    EXPECT_EQ(negative, FdWaitResult::kReady);
    EXPECT_EQ(closed, FdWaitResult::kReady);
  }
}

TEST(FdWait, CancellationEndsAFibersWait) {
  Pipe pipe;
  FdWaitResult result = FdWaitResult::kFailed;
  absl::Time returned_at;
  Runner runner(Place::kFiber, [&] {
    result = WaitForDescriptor(pipe.read_fd(), FdEvent::kReadable, absl::InfiniteFuture());
    returned_at = absl::Now();
  });
  // Cancelling only once the fiber sleeps tests a wait in progress, not the check made on entry.
  // The fiber then sees the cancellation at its next look.
  ASSERT_TRUE(WaitUntil([&] { return runner.Waiting(); }));
  const absl::Time cancelled_at = absl::Now();
  runner.fiber()->Cancel();
  runner.Join();
  EXPECT_EQ(result, FdWaitResult::kCancelled);
  // One slice is 10 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(returned_at - cancelled_at, absl::Seconds(5));
}

TEST(FdWait, CancellationWinsOverReadinessUnlessIgnored) {
  Pipe pipe;
  pipe.Put();
  FdWaitResult honoured = FdWaitResult::kFailed;
  FdWaitResult ignored = FdWaitResult::kFailed;
  Fiber fiber(
      Fiber::Unstarted{},
      [&] {
        honoured = WaitForDescriptor(pipe.read_fd(), FdEvent::kReadable, absl::InfiniteFuture());
        // poll does not consume the byte, so the pipe is still readable for this second wait.
        ignored = WaitForDescriptor(pipe.read_fd(), FdEvent::kReadable, absl::InfiniteFuture(),
                                    {.honour_cancel = false});
      },
      TreeOptions{});
  // Cancelled before Start, so both waits run in an already cancelled fiber and the outcome does
  // not depend on timing.
  fiber.Cancel();
  fiber.Start();
  fiber.Join();
  EXPECT_EQ(honoured, FdWaitResult::kCancelled);
  EXPECT_EQ(ignored, FdWaitResult::kReady);
}

// A cancel descriptor ends a wait from elsewhere on a thread as on a fiber, wins over a ready
// descriptor when honoured, and is left alone when not.
TEST(FdWait, CancelDescriptorEndsTheWait) {
  struct Case {
    std::string name;
    bool readable_at_start;  // the waited-for descriptor
    bool cancel_at_start;    // the cancel descriptor
    bool honour_cancel;
    FdWaitResult expected;
  };
  const Case cases[] = {
      {"cancelled while waiting", false, false, true, FdWaitResult::kCancelled},
      {"cancelled before a ready descriptor", true, true, true, FdWaitResult::kCancelled},
      {"ready, not cancelled", true, false, true, FdWaitResult::kReady},
      {"cancel ignored", true, true, false, FdWaitResult::kReady},
  };
  for (Place place : kPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(place)) + ": " + c.name);
      Pipe pipe;
      Pipe cancel;
      if (c.readable_at_start) pipe.Put();
      if (c.cancel_at_start) cancel.Put();
      FdWaitResult result = FdWaitResult::kFailed;
      Runner runner(place, [&] {
        result =
            WaitForDescriptor(pipe.read_fd(), FdEvent::kReadable, absl::Now() + absl::Seconds(60),
                              {.honour_cancel = c.honour_cancel, .cancel_fd = cancel.read_fd()});
      });
      if (!c.readable_at_start && !c.cancel_at_start) {
        ASSERT_TRUE(WaitUntil([&] { return runner.Waiting(); }));
        EXPECT_FALSE(runner.done());
        cancel.Put();
      }
      runner.Join();
      EXPECT_EQ(result, c.expected);
    }
  }
}

TEST(FdWait, WaitingFiberLeavesItsWorkerToOthers) {
  // Every waiter sleeps on the pool while one more fiber than there are workers must run to
  // wake them: a waiter that held its worker would time out instead.
  const size_t waiters = PoolWorkerCount();
  // Declared before runners, so on any exit the runners are destroyed, and with that joined, while
  // their pipes are still open.
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<Runner>> runners;
  std::vector<FdWaitResult> results(waiters, FdWaitResult::kFailed);
  for (size_t i = 0; i < waiters; ++i) pipes.push_back(std::make_unique<Pipe>());
  for (size_t i = 0; i < waiters; ++i) {
    runners.push_back(std::make_unique<Runner>(Place::kFiber, [&, i] {
      results[i] = WaitForDescriptor(pipes[i]->read_fd(), FdEvent::kReadable,
                                     absl::Now() + absl::Seconds(60));
    }));
  }
  // With 4 workers there are 4 sleeping waiters and the waker is the fifth fiber; starting it
  // before all of them sleep could let it run on a worker not yet taken.
  for (auto& runner : runners) ASSERT_TRUE(WaitUntil([&] { return runner->Waiting(); }));
  Fiber waker(
      Fiber::Unstarted{},
      [&] {
        for (auto& pipe : pipes) pipe->Put();
      },
      TreeOptions{});
  waker.Start();
  waker.Join();
  for (auto& runner : runners) runner->Join();
  for (size_t i = 0; i < waiters; ++i) EXPECT_EQ(results[i], FdWaitResult::kReady) << i;
}

}  // namespace
}  // namespace thread
