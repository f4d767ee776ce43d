// The registry of fiber diagnostics records, for the code that walks it (snapshots, reports). Its
// entries come and go through `RegisterFiberDiagnostics` and `UnregisterFiberDiagnostics`
// (introspect.h), implemented with it.
//
// Every fiber's construction registers its record and its destruction unregisters it, on any
// worker: each thread registers in a shard of its own, each with its own lock, so that workers
// making and ending fibers at once rarely meet on a lock (one lock for all of them put a futex
// wait in most constructions of a tree of fibers on 14 workers; shards by record address still
// put 8% of the samples at 4 workers in the locks). A walk holds every shard's lock.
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

  // ShardOfThisThread is the shard the calling thread registers records in: threads take the
  // shards in turn, so up to kShards threads each have one to themselves and its lock and list
  // stay in that thread's cache. A record is unregistered from the shard it was registered in.
  uint32_t ShardOfThisThread();

  Shard shards[kShards];
  std::atomic<uint32_t> next_thread_shard{0};
};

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
