// Fibers of the fiber runtime, and the queries that blocking code outside the runtime asks.
//
// Code that may block, such as the frame reader of the render protocol, asks whether it runs on a
// fiber, whether that fiber's cancellation was requested, and sleeps with `SleepFor`
// (boost_primitives.h) so that only the fiber waits, not the thread:
//
//   if (thread::Fiber* fiber = thread::GetCurrentFiberPtr()) {
//     if (thread::IsFiberCancelled(fiber)) return absl::CancelledError(...);
//   }
//
// Thread-safety: the queries may be called from any thread or fiber.

#ifndef THREAD_THREAD_FIBER_H_
#define THREAD_THREAD_FIBER_H_

#include <memory>

#include <boost/fiber/properties.hpp>

#include "thread/thread/select.h"

namespace thread {

// Fiber is one unit of concurrent work.
class Fiber {
 public:
  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Cancel requests cancellation; code that checks `IsFiberCancelled` gives up its wait.
  void Cancel() { cancel_event_.Notify(); }

 private:
  friend bool IsFiberCancelled(const Fiber* fiber);

  PermanentEvent cancel_event_;
};

// FiberProperties binds the Boost.Fiber context that runs a fiber to its `Fiber`.
class FiberProperties : public boost::fibers::fiber_properties {
 public:
  FiberProperties(boost::fibers::context* context, Fiber* fiber)
      : boost::fibers::fiber_properties(context), fiber(fiber) {}

  Fiber* fiber;
};

// GetScheduledFiberPtr returns the fiber bound to the running Boost.Fiber context, or null when the
// context runs no fiber (a thread's main context, the dispatcher). The first call on a thread sets up
// that thread's Boost.Fiber scheduler.
Fiber* GetScheduledFiberPtr();

// GetPerThreadFiberPtr returns the calling thread's root-fiber slot, empty until the thread is
// adopted.
std::unique_ptr<Fiber>& GetPerThreadFiberPtr();

// GetCurrentFiberPtr returns the scheduled fiber, else the thread's root fiber, else null. It never
// creates anything.
Fiber* GetCurrentFiberPtr();

// IsFiberCancelled tells whether `fiber`'s cancellation was requested. A check that races a
// cancellation may miss it; the next check sees it.
bool IsFiberCancelled(const Fiber* fiber);

}  // namespace thread

#endif  // THREAD_THREAD_FIBER_H_
