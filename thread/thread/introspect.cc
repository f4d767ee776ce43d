/*
 * Keeps each context's wait record up to date without locks or allocation, so that other threads
 * can read it while the fiber runs. A WaitScope finds the current record, fills in the wait fields
 * and then makes wait_seq odd; its destructor restores the rest state and makes wait_seq even
 * again. Owner and selectables are added while the scope is open, since opening it clears both.
 * Ids, names and deadline conversion serve the same records.
 */
#include "thread/thread/introspect.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "absl/time/clock.h"
#include "thread/thread/internal/running.h"

namespace thread {
namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// WallClockNanos is the time in Unix nanoseconds, as absl::Now() tells it, from the kernel's clock
// page: Abseil's clock interpolates with the cycle counter and takes a spin lock to recalibrate,
// which several workers starting waits at once contend for (8% of a fiber tree's samples on 4
// workers).
int64_t WallClockNanos() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Written by every fiber construction: kept off the line of the owner-tracking flag, which every
// mutex lock reads.
struct alignas(128) FiberIdCounter {
  std::atomic<uint64_t> last{0};
};
FiberIdCounter g_last_fiber_id;

}  // namespace

const char* WaitKindName(WaitKind kind) {
  switch (kind) {
    case WaitKind::RUNNING:
      return "running";
    case WaitKind::CONDVAR:
      return "condvar";
    case WaitKind::MUTEX:
      return "mutex";
    case WaitKind::SELECT:
      return "select";
    case WaitKind::SLEEP:
      return "sleep";
    case WaitKind::JOIN:
      return "join";
    case WaitKind::OS_THREAD:
      return "os-thread";
  }
  return "unknown";
}

// fetch_add returns the old value, so adding 1 makes the first id 1 and leaves 0 to mean no fiber.
// Relaxed order is enough because only uniqueness matters.
uint64_t NextFiberId() { return g_last_fiber_id.last.fetch_add(1, std::memory_order_relaxed) + 1; }

FiberDiagnostics* CurrentFiberDiagnostics() { return internal::Running().record; }

FiberDiagnostics* CurrentWaitDiagnostics() {
  // A started fiber's record wins; the thread's root record is used only when no such fiber is
  // scheduled.
  if (FiberDiagnostics* record = CurrentFiberDiagnostics()) return record;
  return internal::t_root_record;
}

void SetWaitOwnerContext(FiberDiagnostics* record, const void* owner) {
  record->wait_owner.store(owner, std::memory_order_relaxed);
}

bool OwnerTrackingEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("K27_FIBER_OWNER_TRACKING");
    return value == nullptr || std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

int64_t DeadlineNanos(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return kNoDeadline;
  return absl::ToUnixNanos(deadline);
}

uint64_t CurrentFiberId() {
  FiberDiagnostics* record = CurrentFiberDiagnostics();
  return record == nullptr ? 0 : record->id;
}

void SetCurrentFiberName(std::string_view name) {
  FiberDiagnostics* record = CurrentFiberDiagnostics();
  if (record == nullptr) return;
  // Keeps one byte for the terminator: a 60-byte name copies 47 bytes and the memset below clears
  // the last one, while a 5-byte name clears 43, wiping any longer earlier name.
  const size_t n = std::min(name.size(), sizeof(record->name) - 1);
  std::memcpy(record->name, name.data(), n);
  std::memset(record->name + n, 0, sizeof(record->name) - n);
}

WaitScope::WaitScope(WaitKind kind, const void* object, void* frame, int64_t deadline_ns)
    : record_(CurrentWaitDiagnostics()), was_os_thread_(false) {
  if (record_ == nullptr) return;
  const WaitKind current = record_->wait_kind.load(std::memory_order_relaxed);
  // Remembered so that the destructor returns a root record to OS_THREAD rather than RUNNING.
  was_os_thread_ = current == WaitKind::OS_THREAD;
  if (current != WaitKind::RUNNING && current != WaitKind::OS_THREAD) {
    record_ = nullptr;  // nested: the outer wait stays recorded
    return;
  }
  FiberDiagnostics& r = *record_;
  r.wait_object.store(object, std::memory_order_relaxed);
  r.wait_frame.store(frame, std::memory_order_relaxed);
  r.wait_start_ns.store(WallClockNanos(), std::memory_order_relaxed);
  // A deadline_ns of 0 means none and is stored as INT64_MAX, the value DeadlineNanos gives for an
  // infinite deadline.
  r.wait_deadline_ns.store(deadline_ns != 0 ? deadline_ns : kNoDeadline, std::memory_order_relaxed);
  // Drops the holder left from the previous wait, which would otherwise be read as this wait's.
  r.wait_owner.store(nullptr, std::memory_order_relaxed);
  r.num_selectables.store(0, std::memory_order_relaxed);
  r.wait_kind.store(kind, std::memory_order_relaxed);
  // Comes after the field stores, so a reader that sees the odd value also sees them: 4 becomes 5
  // here and 6 when the scope closes.
  r.wait_seq.fetch_add(1, std::memory_order_seq_cst);
}

WaitScope::~WaitScope() {
  if (record_ == nullptr) return;
  record_->wait_kind.store(was_os_thread_ ? WaitKind::OS_THREAD : WaitKind::RUNNING,
                           std::memory_order_relaxed);
  record_->completed_waits.fetch_add(1, std::memory_order_seq_cst);
  record_->wait_seq.fetch_add(1, std::memory_order_seq_cst);
}

void WaitScope::RecordSelectables(const void* const* selectables, size_t count) {
  if (record_ == nullptr || selectables == nullptr) return;
  // The record has four slots: with six selectables, the first four are stored and the count reads
  // 4.
  const size_t n = std::min<size_t>(count, 4);
  for (size_t i = 0; i < n; ++i) {
    record_->selectables[i].store(selectables[i], std::memory_order_relaxed);
  }
  record_->num_selectables.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
}

}  // namespace thread
