// Fiber snapshots and wait cycles: the live records turned into values, and deadlocks found in
// them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/clock.h"
#include "thread/thread/internal/registry.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// The identity fields of a record are plain memory. The runtime writes them before registering
// the record, except a fiber's name (renamed while it runs) and an adopted thread's `created_at`;
// a snapshot racing such a write may see a mix, which is acceptable for a diagnostic but must not
// be reported as a race.
__attribute__((no_sanitize("thread"))) void CopyIdentity(const FiberDiagnostics& r,
                                                         FiberSnapshot& s) {
  s.id = r.id;
  s.parent_id = r.parent_id;
  s.created_at = r.created_at;
  const volatile char* name = r.name;
  size_t n = 0;
  while (n < sizeof(r.name) && name[n] != '\0') ++n;
  s.name.resize(n);
  for (size_t i = 0; i < n; ++i) s.name[i] = name[i];
}

}  // namespace

bool FramePointerWalkSupported() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

// The frames walked belong to another fiber, which may wake and overwrite them meanwhile; the
// caller throws such a walk away (`wait_seq`), and the bounds keep every read inside memory the
// fiber owns. Hence volatile reads, uninstrumented for the race detector.
__attribute__((no_sanitize("thread"))) size_t WalkFramePointers(void* frame, const void* stack_lo,
                                                                const void* stack_hi,
                                                                const void** out, size_t max) {
  if (!FramePointerWalkSupported() || max == 0) return 0;
  const size_t limit = std::min(max, kMaxSnapshotFrames);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(stack_lo);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(stack_hi);
  const bool bounded = lo != 0 || hi != 0;
  // A frame record is the caller's frame pointer at fp and the return address at fp + 8.
  constexpr uintptr_t kRecordSize = 2 * sizeof(void*);
  uintptr_t prev = 0;
  uintptr_t fp = reinterpret_cast<uintptr_t>(frame);
  size_t count = 0;
  for (;;) {
    if (fp <= prev || fp % sizeof(void*) != 0) break;
    if (bounded) {
      // Written so that a frame pointer near the top of the address space cannot wrap around.
      if (fp < lo || hi < kRecordSize || fp > hi - kRecordSize) break;
    } else if (fp - prev > kMaxUnboundedFrameStep) {
      break;
    }
    const volatile uintptr_t* record = reinterpret_cast<const volatile uintptr_t*>(fp);
    const uintptr_t ret = record[1];
    if (ret == 0) break;
    out[count++] = reinterpret_cast<const void*>(ret);
    if (count == limit) break;
    prev = fp;
    fp = record[0];
  }
  return count;
}

std::vector<FiberSnapshot> SnapshotFibers(size_t max_frames) {
  const size_t walk = std::min(max_frames, kMaxSnapshotFrames);
  std::vector<FiberSnapshot> snapshots;
  // Per snapshot: the holder token of what it waits for, and the record it joins.
  std::vector<const void*> owners;
  std::vector<const void*> join_targets;
  absl::flat_hash_map<const void*, uint64_t> id_by_context;
  absl::flat_hash_map<const void*, uint64_t> id_by_record;
  {
    const internal::RegistryWalk registry;
    const size_t count = registry.records().size();
    snapshots.reserve(count);
    owners.reserve(count);
    join_targets.reserve(count);
    id_by_context.reserve(count);
    id_by_record.reserve(count);
    const absl::Time now = absl::Now();
    const void* buffer[kMaxSnapshotFrames];
    for (const FiberDiagnostics* r : registry.records()) {
      FiberSnapshot& s = snapshots.emplace_back();
      CopyIdentity(*r, s);
      s.stack_lo = r->stack_lo.load(std::memory_order_relaxed);
      s.stack_hi = r->stack_hi.load(std::memory_order_relaxed);
      s.completed_waits = r->completed_waits.load(std::memory_order_relaxed);
      const uint32_t seq = r->wait_seq.load(std::memory_order_acquire);
      s.kind = r->wait_kind.load(std::memory_order_relaxed);
      if (s.kind != WaitKind::RUNNING) {
        s.object = r->wait_object.load(std::memory_order_relaxed);
        const absl::Duration waited =
            now - absl::FromUnixNanos(r->wait_start_ns.load(std::memory_order_relaxed));
        s.waited = waited > absl::ZeroDuration() ? waited : absl::ZeroDuration();
        const int64_t deadline_ns = r->wait_deadline_ns.load(std::memory_order_relaxed);
        s.deadline =
            deadline_ns == kNoDeadline ? absl::InfiniteFuture() : absl::FromUnixNanos(deadline_ns);
        const uint32_t num_selectables =
            std::min<uint32_t>(r->num_selectables.load(std::memory_order_relaxed), 4);
        for (uint32_t i = 0; i < num_selectables; ++i) {
          s.selectables.push_back(r->selectables[i].load(std::memory_order_relaxed));
        }
        // With an even count the record is at rest, so whatever a walk found would be thrown
        // away: the stale frames are not read at all.
        size_t n = 0;
        if (seq % 2 == 1) {
          n = WalkFramePointers(r->wait_frame.load(std::memory_order_relaxed), s.stack_lo,
                                s.stack_hi, buffer, walk);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq % 2 == 1 && r->wait_seq.load(std::memory_order_relaxed) == seq) {
          s.frames.assign(buffer, buffer + n);
        } else {
          s.frames_discarded = true;
        }
      }
      // A record keeps the holder of its last contended mutex after the wait ends. Taken then, it
      // would make a fiber that got its lock and runs on "wait" for the former holder, and two
      // fibers taking turns on one mutex would show as a deadlock.
      const bool waiting = s.kind != WaitKind::RUNNING && s.kind != WaitKind::OS_THREAD;
      owners.push_back(waiting ? r->wait_owner.load(std::memory_order_relaxed) : nullptr);
      join_targets.push_back(s.kind == WaitKind::JOIN ? s.object : nullptr);
      if (const void* context = r->context.load(std::memory_order_relaxed)) {
        id_by_context.emplace(context, s.id);
      }
      id_by_record.emplace(r, s.id);
    }
  }
  for (size_t i = 0; i < snapshots.size(); ++i) {
    if (owners[i] != nullptr) {
      if (auto it = id_by_context.find(owners[i]); it != id_by_context.end()) {
        snapshots[i].held_by = it->second;
        continue;
      }
    }
    if (join_targets[i] != nullptr) {
      if (auto it = id_by_record.find(join_targets[i]); it != id_by_record.end()) {
        snapshots[i].held_by = it->second;
      }
    }
  }
  return snapshots;
}

std::vector<FiberSnapshot> SnapshotFibers() { return SnapshotFibers(kMaxSnapshotFrames); }

std::vector<std::vector<uint64_t>> FindWaitCycles(const std::vector<FiberSnapshot>& snapshots) {
  // Starts are tried in snapshot order, so that the same snapshots always give the same cycles.
  absl::flat_hash_map<uint64_t, uint64_t> waits_for;
  std::vector<uint64_t> starts;
  for (const FiberSnapshot& s : snapshots) {
    if (s.held_by == 0 || s.held_by == s.id) continue;
    if (waits_for.emplace(s.id, s.held_by).second) starts.push_back(s.id);
  }
  std::vector<std::vector<uint64_t>> cycles;
  absl::flat_hash_set<uint64_t> finished;
  std::vector<uint64_t> path;
  absl::flat_hash_map<uint64_t, size_t> position;
  for (const uint64_t start : starts) {
    if (finished.contains(start)) continue;
    path.clear();
    position.clear();
    uint64_t cur = start;
    for (;;) {
      if (auto it = position.find(cur); it != position.end()) {
        cycles.emplace_back(path.begin() + it->second, path.end());
        break;
      }
      if (finished.contains(cur)) break;  // joins a chain already examined
      auto next = waits_for.find(cur);
      if (next == waits_for.end()) break;  // ends at a fiber that waits for nothing known
      position.emplace(cur, path.size());
      path.push_back(cur);
      cur = next->second;
    }
    finished.insert(path.begin(), path.end());
  }
  return cycles;
}

std::vector<std::vector<uint64_t>> FindWaitCycles() { return FindWaitCycles(SnapshotFibers()); }

}  // namespace thread
