#include "thread/thread/fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "absl/time/clock.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"

namespace thread {
namespace {

// kMaxPollTimeoutMs is the largest finite time-out before the millisecond added below.
constexpr int64_t kMaxPollTimeoutMs = 2147483646;

// PollTimeoutMs is the time-out of a blocking poll: -1 without a deadline, else the remaining
// whole milliseconds plus one, so that a poll that times out means the deadline has passed.
int PollTimeoutMs(absl::Duration remaining) {
  if (remaining == absl::InfiniteDuration()) return -1;
  return static_cast<int>(std::min(absl::ToInt64Milliseconds(remaining), kMaxPollTimeoutMs) + 1);
}

}  // namespace

FdWaitResult WaitForDescriptor(int fd, FdEvent event, absl::Time deadline,
                               const FdWaitOptions& options) {
  const short events = event == FdEvent::kReadable ? POLLIN : POLLOUT;
  const absl::Duration slice = std::max(options.fiber_slice, absl::Microseconds(1));
  for (;;) {
    Fiber* fiber = GetCurrentFiberPtr();
    if (fiber != nullptr && options.honour_cancel && IsFiberCancelled(fiber)) {
      return FdWaitResult::kCancelled;
    }
    const absl::Duration remaining =
        deadline == absl::InfiniteFuture() ? absl::InfiniteDuration() : deadline - absl::Now();
    if (remaining <= absl::ZeroDuration()) return FdWaitResult::kTimedOut;
    if (fd < 0) return FdWaitResult::kReady;

    const bool cancellable = options.honour_cancel && options.cancel_fd >= 0;
    pollfd entries[2] = {{fd, events, 0}, {options.cancel_fd, POLLIN, 0}};
    const int n =
        ::poll(entries, cancellable ? 2 : 1, fiber != nullptr ? 0 : PollTimeoutMs(remaining));
    if (n > 0) {
      return cancellable && entries[1].revents != 0 ? FdWaitResult::kCancelled
                                                    : FdWaitResult::kReady;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return FdWaitResult::kFailed;
    }
    // On a fiber: the next look after one slice, or at the deadline. On a thread the poll timed
    // out, and the clock decides at the top of the loop.
    if (fiber != nullptr) thread::SleepFor(std::min(remaining, slice));
  }
}

}  // namespace thread
