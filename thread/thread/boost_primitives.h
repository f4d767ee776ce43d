// Blocking primitives of the fiber runtime that suspend only the calling context.
//
// Thread-safety: may be called from any thread or fiber.

#ifndef THREAD_THREAD_BOOST_PRIMITIVES_H_
#define THREAD_THREAD_BOOST_PRIMITIVES_H_

#include "absl/time/time.h"

namespace thread {

// SleepFor suspends the running context for `d`: on a fiber the thread runs other fibers meanwhile,
// off a fiber the thread blocks. Zero or a negative `d` only yields.
void SleepFor(absl::Duration d);

}  // namespace thread

#endif  // THREAD_THREAD_BOOST_PRIMITIVES_H_
