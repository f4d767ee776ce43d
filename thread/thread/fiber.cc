#include "thread/thread/fiber.h"

#include <boost/fiber/context.hpp>

#include "k27/logging.h"

namespace thread {

Fiber* GetScheduledFiberPtr() {
  boost::fibers::context* context = boost::fibers::context::active();
  CHECK(context != nullptr) << "Current() called outside of a fiber context.";
  auto* properties = dynamic_cast<FiberProperties*>(context->get_properties());
  return properties == nullptr ? nullptr : properties->fiber;
}

std::unique_ptr<Fiber>& GetPerThreadFiberPtr() {
  thread_local std::unique_ptr<Fiber> root_fiber;
  return root_fiber;
}

Fiber* GetCurrentFiberPtr() {
  if (Fiber* scheduled = GetScheduledFiberPtr()) return scheduled;
  return GetPerThreadFiberPtr().get();
}

bool IsFiberCancelled(const Fiber* fiber) { return fiber->cancel_event_.HasBeenNotified(); }

}  // namespace thread
