// FiberProperties: the binding of a Boost.Fiber context to the `Fiber` it runs, for the runtime's
// own code (the fiber's start, the running-context record, the sanitizer bridge).
//
// Thread-safety: set when the fiber starts and constant after; the context owns it.

#ifndef THREAD_THREAD_INTERNAL_FIBER_PROPERTIES_H_
#define THREAD_THREAD_INTERNAL_FIBER_PROPERTIES_H_

#include <boost/fiber/properties.hpp>

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread {
class Fiber;

namespace internal {

// FiberProperties binds a Boost.Fiber context to the `Fiber` it runs; the context owns it.
class FiberProperties : public boost::fibers::fiber_properties {
 public:
  FiberProperties(boost::fibers::context* context, Fiber* fiber);
  ~FiberProperties() override;

  Fiber* fiber;
#if defined(__SANITIZE_THREAD__)
  // tsan_fiber is ThreadSanitizer's view of the context: the scheduling algorithms switch to it
  // whenever they hand the thread to the context, so that a fiber moving between threads stays one
  // sequence of accesses.
  void* tsan_fiber = nullptr;
#endif
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_INTERNAL_FIBER_PROPERTIES_H_
