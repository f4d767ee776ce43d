// Waiting for a descriptor from a fiber or a thread: the runtime's one policy for blocking on I/O
// that it does not drive itself.
//
//   switch (thread::WaitForDescriptor(fd, thread::FdEvent::kReadable, deadline)) {
//     case thread::FdWaitResult::kReady: ...      // read(fd, ...) will not block
//     case thread::FdWaitResult::kTimedOut: ...   // `deadline` passed
//     case thread::FdWaitResult::kCancelled: ...  // the calling fiber was cancelled
//     case thread::FdWaitResult::kFailed: ...     // poll failed; errno says why
//   }
//
// A context with a fiber (a pool fiber, or a thread's root fiber once `Fiber::Current()` adopted
// the thread) never blocks its thread: it looks at the descriptor without waiting and sleeps the
// fiber (`SleepFor`, so the worker runs other fibers) for at most one slice between looks, and
// sees a `Fiber::Cancel` of itself or of an ancestor at the next look. A thread without a fiber
// blocks in one `poll` for the whole remaining time; it has no cancellation of its own, and is
// given one as a descriptor (`FdWaitOptions::cancel_fd`, an eventfd a stop writes to, say).
//
// Thread-safety: callable from any fiber or thread; the descriptor must stay open for the call.

#ifndef THREAD_THREAD_FD_WAIT_H_
#define THREAD_THREAD_FD_WAIT_H_

#include "absl/time/time.h"

namespace thread {

// kFdWaitSlice is the default longest sleep between two looks at the descriptor on a fiber, and so
// the longest a cancellation or a ready descriptor goes unnoticed there.
inline constexpr absl::Duration kFdWaitSlice = absl::Milliseconds(10);

enum class FdEvent {
  kReadable,  // something to read, or end of file, hang-up or an error
  kWritable,  // room to write, or hang-up or an error
};

enum class FdWaitResult { kReady, kTimedOut, kCancelled, kFailed };

struct FdWaitOptions {
  // honour_cancel makes the calling fiber's cancellation end the wait (kCancelled); without it only
  // readiness or the deadline do, as for a clean-up that must finish.
  bool honour_cancel = true;
  // cancel_fd, when not negative, is a descriptor whose readability cancels the wait as a fiber's
  // cancellation does, on a fiber or a thread: the way to end a plain thread's wait from
  // elsewhere. It is looked at together with `fd`, after the deadline: a passed deadline wins
  // over it, and it wins over a ready `fd` (kCancelled). Honoured only with `honour_cancel`.
  int cancel_fd = -1;
  // fiber_slice is the longest the fiber sleeps between looks; at least a microsecond is used.
  absl::Duration fiber_slice = kFdWaitSlice;
};

// WaitForDescriptor waits until `fd` is ready for `event`, `deadline` passes or, when asked, the
// calling fiber (or `options.cancel_fd`) is cancelled. Cancellation is looked at first, then the
// deadline, then the descriptor: a cancelled fiber or a passed deadline wins over a ready
// descriptor. A negative `fd` is ready at once (`poll` would ignore it and wait out the deadline,
// forever without one): the following read or write reports the bad descriptor.
// `absl::InfiniteFuture()` waits without limit. On kFailed, errno is the one `poll` set; an
// interrupted `poll` is retried.
FdWaitResult WaitForDescriptor(int fd, FdEvent event, absl::Time deadline,
                               const FdWaitOptions& options = {});

}  // namespace thread

#endif  // THREAD_THREAD_FD_WAIT_H_
