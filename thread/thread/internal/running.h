// What the calling thread runs, as the runtime's scheduling algorithms last handed it over.
//
// Asking Boost.Fiber for the active context is a thread-local lookup through its shared library;
// a spawn and join asks about ten times. The algorithms see every switch they cause (each follows
// their `pick_next`), so they record the context they hand the thread to, the fiber it runs and
// that fiber's diagnostics record here; the queries of the hot paths read this instead. The
// thread's root fiber (`Fiber::Current`, fiber.h) runs no context of its own: its record is kept
// beside, for the waits of a thread that is not on a fiber.
//
// Thread-safety: thread-local; only the owning thread reads or writes it.

#ifndef THREAD_THREAD_INTERNAL_RUNNING_H_
#define THREAD_THREAD_INTERNAL_RUNNING_H_

#include <atomic>

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread {
class Fiber;
struct FiberDiagnostics;

namespace internal {

// RunningContext is the context the thread runs, the fiber bound to it and that fiber's record
// (both null for a thread's main context and its dispatcher). A null `context` means unknown: no
// algorithm of the runtime schedules this thread, or a switch happened that the algorithm did not
// make (a Boost.Fiber fiber launched with `launch::dispatch`); the answer must then come from
// Boost.Fiber.
struct RunningContext {
  boost::fibers::context* context = nullptr;
  Fiber* fiber = nullptr;
  FiberDiagnostics* record = nullptr;
};

// Initial-exec: the runtime is linked into programs, not opened with dlopen, and this keeps the
// access a plain load off the thread pointer.
extern constinit thread_local RunningContext t_running __attribute__((tls_model("initial-exec")));

// t_yielding is the context that yields, from `SleepFor` with no time, until the context it hands
// the thread to schedules it again (Boost.Fiber does that right after the switch): the pool's
// algorithm queues it behind the others instead of first. Atomic only for ThreadSanitizer, which
// takes each fiber for a thread of its own and does not see every switch of Boost.Fiber's.
extern constinit thread_local std::atomic<boost::fibers::context*> t_yielding
    __attribute__((tls_model("initial-exec")));

// t_root_record is the record of the thread's root fiber from the moment `Fiber::Current` adopts
// the thread until that fiber is destroyed; null otherwise.
extern constinit thread_local FiberDiagnostics* t_root_record
    __attribute__((tls_model("initial-exec")));

// SetRunning records that the thread now runs `context`.
void SetRunning(boost::fibers::context* context);

// ActiveContextFromBoost asks Boost.Fiber for the calling thread's active context.
boost::fibers::context* ActiveContextFromBoost();

// ActiveContext is Boost.Fiber's active context of the calling thread, from the record when it is
// known. Inline: the fiber mutex asks on every lock and unlock.
inline boost::fibers::context* ActiveContext() {
  boost::fibers::context* context = t_running.context;
  return context != nullptr ? context : ActiveContextFromBoost();
}

// RunningFromBoost is what Boost.Fiber's active context runs, for when the record does not know.
// Fatal when the thread has no active context.
RunningContext RunningFromBoost();

// Running is what the thread runs: the record when it is known, else `RunningFromBoost()`.
inline RunningContext Running() {
  return t_running.context != nullptr ? t_running : RunningFromBoost();
}

}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_INTERNAL_RUNNING_H_
