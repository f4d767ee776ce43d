// The registry of fiber diagnostics records, for the code that walks it (snapshots, reports).
//
// Every fiber's construction registers its record and its destruction unregisters it, on any
// worker: the records are spread over shards by address, each with its own lock, so that workers
// making and ending fibers at once rarely meet on a lock (one lock for all of them put a futex
// wait in most constructions of a tree of fibers on 14 workers). A walk holds every shard's lock.
//
// Thread-safety: a shard's `mu` guards its `head` and the `next`/`prev` links of its records. A
// `RegistryWalk` holds every shard's lock while it lives, which keeps every registered record (and
// so its `Fiber`) alive. The counts may be read without a lock.

#ifndef THREAD_THREAD_INTERNAL_REGISTRY_H_
#define THREAD_THREAD_INTERNAL_REGISTRY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "thread/thread/internal/thread_mutex.h"
#include "thread/thread/introspect.h"

namespace thread::internal {

struct FiberRegistry {
  static constexpr size_t kShards = 16;

  struct alignas(128) Shard {
    ThreadMutex mu;
    FiberDiagnostics* head ABSL_GUARDED_BY(mu) = nullptr;  // newest first
    std::atomic<size_t> count{0};
  };

  // ShardOf is the shard that holds `record`, from its address alone.
  Shard& ShardOf(const FiberDiagnostics* record) {
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record) >> 4);
    return shards[(key * 0x9E3779B97F4A7C15ull) >> 60];
  }

  Shard shards[kShards];
};
static_assert(FiberRegistry::kShards == 16, "ShardOf keeps the hash's top four bits");

// GetFiberRegistry returns the process-wide registry, created on first use and never destroyed.
FiberRegistry& GetFiberRegistry();

// RegistryWalk locks every shard of the registry (in order) for its lifetime and lists the
// registered records, newest first: by id, highest first, and records of equal id (only those
// made by hand, without an id) in their shard's order.
class RegistryWalk {
 public:
  RegistryWalk();
  ~RegistryWalk();
  RegistryWalk(const RegistryWalk&) = delete;
  RegistryWalk& operator=(const RegistryWalk&) = delete;

  const std::vector<FiberDiagnostics*>& records() const { return records_; }

 private:
  FiberRegistry& registry_;
  std::vector<FiberDiagnostics*> records_;
};

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_REGISTRY_H_
