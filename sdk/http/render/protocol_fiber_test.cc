// The frame reader on a fiber of the fiber runtime: it polls without blocking the worker, sleeps
// the fiber between polls, honours the deadline and gives up soon after a cancellation. The pool is
// made once per process, so CMake runs this binary with one worker (where a blocked worker would
// stall everything) and with four.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/protocol.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"
#include "thread/thread/select.h"
#include "thread/thread/thread_pool.h"

namespace k27::sdk::http::render_protocol {
namespace {

// Owns both ends of a pipe until the test is over. As the writing end stays open, a waiting reader
// sees an empty pipe and not the end of the stream.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~Pipe() {
    close(read_fd_);
    close(write_fd_);
  }
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }

 private:
  int read_fd_, write_fd_;
};

// Runs `fn` on a new fiber. The callbacks here refer to locals of the test, so each test joins its
// fibers before it reads what they wrote.
std::unique_ptr<thread::Fiber> StartFiber(absl::AnyInvocable<void() &&> fn) {
  auto fiber = std::make_unique<thread::Fiber>(thread::Fiber::Unstarted{}, std::move(fn),
                                               thread::TreeOptions{});
  fiber->Start();
  return fiber;
}

using ::thread::test_support::WaitUntil;

// WaitingInSleep tells whether `fiber` is in one of the reader's sleep slices.
bool WaitingInSleep(thread::Fiber* fiber) {
  // The kind of wait is read from the fiber's diagnostics, so a test can see the state of the
  // reader without the reader's help.
  return fiber->diagnostics()->wait_kind.load() == thread::WaitKind::SLEEP;
}

TEST(ReadFrameOnFiber, WaitsWithoutBlockingTheWorker) {
  Pipe pipe;
  std::atomic<bool> returned{false};
  absl::StatusOr<Frame> frame;
  auto reader = StartFiber([&] {
    frame = ReadFrame(pipe.read_fd(), absl::InfiniteFuture());
    returned = true;
  });
  // The pipe is still empty, so a sleeping reader has already polled and found nothing. Going on
  // earlier could let the other work run before the wait had begun, which would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return WaitingInSleep(reader.get()); }));

  // With the reader waiting, the same workers still run callbacks and other fibers.
  thread::PermanentEvent callback_ran;
  thread::Post([&] { callback_ran.Notify(); });
  std::atomic<int> others{0};
  std::vector<std::unique_ptr<thread::Fiber>> fibers;
  for (int i = 0; i < 8; ++i) fibers.push_back(StartFiber([&] { ++others; }));
  for (auto& f : fibers) f->Join();
  // 0 is the index of the only event in the list; the time limit keeps the test from hanging if
  // the callback never runs.
  EXPECT_EQ(thread::SelectUntil(absl::Now() + absl::Seconds(30), {{&callback_ran}}), 0);
  EXPECT_EQ(others.load(), 8);
  // The reader is still inside ReadFrame, so the callback and the eight fibers ran during its
  // wait. With one worker that is possible only if the wait gave the worker up.
  EXPECT_FALSE(returned.load());

  ASSERT_TRUE(WriteData(pipe.write_fd(), "payload").ok());
  // `frame` is a plain variable written by the fiber, so it may be read only after the join.
  reader->Join();
  ASSERT_TRUE(frame.ok()) << frame.status();
  EXPECT_EQ(frame->kind, FrameKind::kData);
  EXPECT_EQ(frame->payload, "payload");
}

TEST(ReadFrameOnFiber, ManyReadersShareTheWorkers) {
  constexpr int kReaders = 16;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<thread::Fiber>> readers;
  std::atomic<int> ok{0};
  // All the pipes exist before the first reader starts, because the fibers index this vector and a
  // later push_back could move its contents under them.
  for (int i = 0; i < kReaders; ++i) pipes.push_back(std::make_unique<Pipe>());
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(StartFiber([&, i] {
      absl::StatusOr<Frame> frame = ReadFrame(pipes[i]->read_fd(), absl::Now() + absl::Seconds(60));
      // Each pipe carries its own index as text, so a frame delivered to the wrong reader is not
      // counted.
      if (frame.ok() && frame->payload == std::to_string(i)) ++ok;
    }));
  }
  // The pipes are served from last to first, so the test cannot pass by relying on the order in
  // which the readers started.
  for (int i = kReaders - 1; i >= 0; --i) {
    ASSERT_TRUE(WriteData(pipes[i]->write_fd(), std::to_string(i)).ok());
  }
  for (auto& r : readers) r->Join();
  EXPECT_EQ(ok.load(), kReaders);
}

TEST(ReadFrameOnFiber, DeadlinePassesOnAFiber) {
  Pipe pipe;
  absl::Status status;
  absl::Duration waited;
  auto reader = StartFiber([&] {
    // The clock starts on the fiber, so time spent waiting for a free worker does not count.
    const absl::Time start = absl::Now();
    status = ReadFrame(pipe.read_fd(), start + absl::Milliseconds(40)).status();
    waited = absl::Now() - start;
  });
  reader->Join();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(status.message(), "web-render helper timed out");
  // The lower bound catches a reader that gives up early; the upper one is wide, to allow for a
  // busy machine.
  EXPECT_GE(waited, absl::Milliseconds(40));
  EXPECT_LT(waited, absl::Seconds(5));
}

TEST(ReadFrameOnFiber, CancellationEndsTheWaitWithinAboutTenMilliseconds) {
  Pipe pipe;
  absl::Status status;
  absl::Time returned_at;
  auto reader = StartFiber([&] {
    status = ReadFrame(pipe.read_fd(), absl::InfiniteFuture()).status();
    returned_at = absl::Now();
  });
  ASSERT_TRUE(WaitUntil([&] { return WaitingInSleep(reader.get()); }));
  // Taken before Cancel, so the measured time includes the delivery of the cancellation as well as
  // the rest of the sleep slice.
  const absl::Time cancelled_at = absl::Now();
  reader->Cancel();
  reader->Join();
  EXPECT_EQ(status.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(status.message(), "web-render helper wait cancelled");
  // One sleep slice is 10 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(returned_at - cancelled_at, absl::Milliseconds(250));
}

TEST(ReadFrameOnFiber, CancelledFiberGivesUpEvenWithBytesWaiting) {
  Pipe pipe;
  // A whole frame is in the pipe beforehand, so a reader that looked at the descriptor first would
  // succeed.
  ASSERT_TRUE(WriteData(pipe.write_fd(), "ready").ok());
  absl::Status status;
  thread::Fiber reader(
      thread::Fiber::Unstarted{},
      [&] { status = ReadFrame(pipe.read_fd(), absl::InfiniteFuture()).status(); },
      thread::TreeOptions{});
  // Cancelling comes before Start, so the fiber is already cancelled when it runs its first line
  // and no timing is involved.
  reader.Cancel();
  reader.Start();
  reader.Join();
  EXPECT_EQ(status.code(), absl::StatusCode::kCancelled);
}

TEST(ReadFrameOnFiber, FrameInPiecesIsPutTogether) {
  Pipe pipe;
  absl::StatusOr<Frame> frame;
  std::atomic<bool> done{false};
  auto reader = StartFiber([&] {
    frame = ReadFrame(pipe.read_fd(), absl::Now() + absl::Seconds(60));
    done = true;
  });
  // The length 4 counts the kind byte 2 and three letters. The list of characters keeps the
  // leading zeros, at which a C string would end.
  const std::string bytes = {0, 0, 0, 4, 2, 'a', 'b', 'c'};
  for (char byte : bytes) {
    ASSERT_EQ(write(pipe.write_fd(), &byte, 1), 1);
    // The next byte waits until the reader is asleep, so that both the header and the payload are
    // gathered over several reads. After the last byte the reader may have finished and never
    // sleep again, hence the test of `done`.
    ASSERT_TRUE(WaitUntil([&] { return WaitingInSleep(reader.get()) || done.load(); }));
  }
  reader->Join();
  ASSERT_TRUE(frame.ok()) << frame.status();
  EXPECT_EQ(frame->payload, "abc");
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
