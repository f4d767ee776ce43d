// The registry of fiber diagnostics records, for the code that walks it (snapshots, reports).
//
// Thread-safety: `mu` guards `head` and the `next`/`prev` links of every record, and keeps every
// registered record (and so its `Fiber`) alive while held. `count` may be read without it.

#ifndef THREAD_THREAD_INTERNAL_REGISTRY_H_
#define THREAD_THREAD_INTERNAL_REGISTRY_H_

#include <atomic>
#include <cstddef>

#include "thread/thread/internal/thread_mutex.h"
#include "thread/thread/introspect.h"

namespace thread::internal {

struct FiberRegistry {
  ThreadMutex mu;
  FiberDiagnostics* head ABSL_GUARDED_BY(mu) = nullptr;  // newest first
  std::atomic<size_t> count{0};
};

// GetFiberRegistry returns the process-wide registry, created on first use and never destroyed.
FiberRegistry& GetFiberRegistry();

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_REGISTRY_H_
