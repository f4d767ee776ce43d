// FiberProperties: the binding of a Boost.Fiber context to the `Fiber` it runs and to that fiber's
// diagnostics record. It is what the layers below the fiber (the running-context record, the
// waits' diagnostics, the scheduling algorithms and their sanitizer bridge) know of a fiber.
//
// Thread-safety: set when the fiber starts and constant after; the context owns it.

#ifndef THREAD_THREAD_INTERNAL_FIBER_PROPERTIES_H_
#define THREAD_THREAD_INTERNAL_FIBER_PROPERTIES_H_

#include <boost/fiber/context.hpp>
#include <boost/fiber/properties.hpp>
#include <typeinfo>

namespace thread {
class Fiber;
struct FiberDiagnostics;

namespace internal {

// FiberProperties binds a Boost.Fiber context to the `Fiber` it runs; the context owns it.
class FiberProperties : public boost::fibers::fiber_properties {
 public:
  FiberProperties(boost::fibers::context* context, Fiber* fiber, FiberDiagnostics* record);
  ~FiberProperties() override;

  Fiber* fiber;
  // record is `fiber`'s diagnostics record, which lives as long as the fiber.
  FiberDiagnostics* record;
#if defined(__SANITIZE_THREAD__)
  // tsan_fiber is ThreadSanitizer's view of the context: the scheduling algorithms switch to it
  // whenever they hand the thread to the context, so that a fiber moving between threads stays one
  // sequence of accesses.
  void* tsan_fiber = nullptr;
#endif
};

// FiberPropertiesOf returns the properties of a context that runs a `Fiber`, null for any other
// context (a thread's main context, its dispatcher, a fiber of Boost.Fiber's own). Inline: the
// algorithms ask on every switch.
inline FiberProperties* FiberPropertiesOf(boost::fibers::context* context) {
  boost::fibers::fiber_properties* properties = context->get_properties();
  if (properties == nullptr || typeid(*properties) != typeid(FiberProperties)) return nullptr;
  return static_cast<FiberProperties*>(properties);
}

}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_INTERNAL_FIBER_PROPERTIES_H_
