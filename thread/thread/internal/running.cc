/*
 * Defines the per-thread note of the running context, fiber and record, and the slower path that
 * asks Boost.Fiber. That path returns its answer without storing it, so an unknown state stays
 * unknown until the next SetRunning with a context.
 */
#include "thread/thread/internal/running.h"

#include <boost/fiber/context.hpp>

#include "k27/logging.h"
#include "thread/thread/internal/fiber_properties.h"

namespace thread::internal {

constinit thread_local RunningContext t_running __attribute__((tls_model("initial-exec")));
constinit thread_local std::atomic<boost::fibers::context*> t_yielding
    __attribute__((tls_model("initial-exec"))){nullptr};
constinit thread_local FiberDiagnostics* t_root_record __attribute__((tls_model("initial-exec"))) =
    nullptr;

void SetRunning(boost::fibers::context* context) {
  // A null context clears all three fields, which sends ActiveContext() and Running() back to
  // Boost.Fiber. A context without properties is still recorded, with null fiber and record.
  const FiberProperties* properties = context == nullptr ? nullptr : FiberPropertiesOf(context);
  t_running.context = context;
  t_running.fiber = properties == nullptr ? nullptr : properties->fiber;
  t_running.record = properties == nullptr ? nullptr : properties->record;
}

boost::fibers::context* ActiveContextFromBoost() { return boost::fibers::context::active(); }

RunningContext RunningFromBoost() {
  boost::fibers::context* context = boost::fibers::context::active();
  CHECK(context != nullptr) << "Current() called outside of a fiber context.";
  const FiberProperties* properties = FiberPropertiesOf(context);
  if (properties == nullptr) return RunningContext{context, nullptr, nullptr};
  return RunningContext{context, properties->fiber, properties->record};
}

}  // namespace thread::internal
