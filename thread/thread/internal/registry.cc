/*
 * Keeps the records of registered fibers in doubly linked lists, one per shard, threaded through
 * the records themselves. Registration and removal each lock a single shard, whereas a walk locks
 * them all, copies the record pointers and sorts them. Registration and removal on other threads
 * therefore wait until the walk is destroyed, so a walk should be short.
 */
#include "thread/thread/internal/registry.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread/thread/introspect.h"

namespace thread {
namespace internal {

FiberRegistry& GetFiberRegistry() {
  // Allocated and never deleted, since a plain static object would be destroyed at exit while
  // other threads could still be using it.
  static FiberRegistry* registry = new FiberRegistry;
  return *registry;
}

uint32_t FiberRegistry::ShardOfThisThread() {
  constexpr uint32_t kUnassigned = ~0u;
  thread_local uint32_t shard = kUnassigned;
  if (shard == kUnassigned) {
    // The seventeenth thread gets 16 % 16 = 0 and shares the first thread's shard. The result is
    // below 16, so it can't be mistaken for kUnassigned.
    shard = next_thread_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  }
  return shard;
}

// The analysis cannot follow a lock per shard taken in a loop and released in another.
RegistryWalk::RegistryWalk() ABSL_NO_THREAD_SAFETY_ANALYSIS : registry_(GetFiberRegistry()) {
  size_t count = 0;
  // Taking the locks in index order keeps two simultaneous walks from deadlocking. Counts change
  // only under these locks, so the sum is exact and the reserve below suffices.
  for (FiberRegistry::Shard& shard : registry_.shards) {
    shard.mu.Lock();
    count += shard.count.load(std::memory_order_relaxed);
  }
  records_.reserve(count);
  for (FiberRegistry::Shard& shard : registry_.shards) {
    for (FiberDiagnostics* r = shard.head; r != nullptr; r = r->next) records_.push_back(r);
  }
  std::stable_sort(
      records_.begin(), records_.end(),
      [](const FiberDiagnostics* a, const FiberDiagnostics* b) { return a->id > b->id; });
}

RegistryWalk::~RegistryWalk() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  for (size_t i = FiberRegistry::kShards; i-- > 0;) registry_.shards[i].mu.Unlock();
}

}  // namespace internal

void RegisterFiberDiagnostics(FiberDiagnostics* record) {
  internal::FiberRegistry& registry = internal::GetFiberRegistry();
  // Stored in the record because removal may run on another thread, whose own shard would be the
  // wrong list and the wrong lock.
  record->registry_shard = registry.ShardOfThisThread();
  internal::FiberRegistry::Shard& shard = registry.shards[record->registry_shard];
  internal::ThreadMutexLock lock(&shard.mu);
  record->prev = nullptr;
  record->next = shard.head;
  if (shard.head != nullptr) shard.head->prev = record;
  shard.head = record;
  shard.count.fetch_add(1, std::memory_order_relaxed);
}

void UnregisterFiberDiagnostics(FiberDiagnostics* record) {
  internal::FiberRegistry::Shard& shard =
      internal::GetFiberRegistry().shards[record->registry_shard];
  internal::ThreadMutexLock lock(&shard.mu);
  // A null `prev` means either the list's head or a record in no list, and the comparison with
  // `head` tells them apart. As removal clears both links, a second call for the same record
  // returns without lowering the count again.
  if (record->prev != nullptr) {
    record->prev->next = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
  } else if (shard.head == record) {
    shard.head = record->next;
    if (shard.head != nullptr) shard.head->prev = nullptr;
  } else {
    return;  // not registered
  }
  record->next = nullptr;
  record->prev = nullptr;
  shard.count.fetch_sub(1, std::memory_order_relaxed);
}

size_t RegisteredFiberCount() {
  size_t count = 0;
  for (const internal::FiberRegistry::Shard& shard : internal::GetFiberRegistry().shards) {
    // Shards are read one after another without locks, so a total taken while fibers come and go
    // may match no single moment.
    count += shard.count.load(std::memory_order_relaxed);
  }
  return count;
}

uint64_t TotalCompletedWaits() {
  // The walk keeps the records alive while they are read. Waits of fibers already unregistered are
  // not included, so the total can fall between calls.
  const internal::RegistryWalk walk;
  uint64_t total = 0;
  for (const FiberDiagnostics* r : walk.records()) {
    total += r->completed_waits.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace thread
