/*
 * Gives each context's properties a ThreadSanitizer fiber that lives exactly as long as they do.
 */
#include "thread/thread/internal/fiber_properties.h"

#include "thread/thread/internal/sanitizer.h"

namespace thread::internal {

FiberProperties::FiberProperties(boost::fibers::context* context, Fiber* fiber,
                                 FiberDiagnostics* record)
    : boost::fibers::fiber_properties(context), fiber(fiber), record(record) {
#if defined(__SANITIZE_THREAD__)
  // `Fiber::Start` builds the properties before queueing the context, so the first switch to it
  // finds this set.
  tsan_fiber = TsanCreateFiber();
#endif
}

FiberProperties::~FiberProperties() {
#if defined(__SANITIZE_THREAD__)
  TsanDestroyFiber(tsan_fiber);
#endif
}

}  // namespace thread::internal
