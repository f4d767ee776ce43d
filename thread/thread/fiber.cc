#include "thread/thread/fiber.h"

#include <algorithm>
#include <boost/fiber/context.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "k27/logging.h"
#include "thread/thread/internal/running.h"
#include "thread/thread/internal/thread_mutex.h"

namespace thread {
namespace {

// Every fiber's construction and destruction writes these, on every worker: on a line of their own,
// they do not slow down the readers of the flags and pointers the linker would place beside them.
struct alignas(128) FiberCounters {
  std::atomic<uint64_t> live{0};     // constructed minus destroyed
  std::atomic<uint64_t> created{0};  // constructed
};
FiberCounters g_fibers;

// The thread's root fiber. At thread exit it is retired (fatal while it still has children) and
// destroyed.
struct RootFiberSlot {
  std::unique_ptr<Fiber> fiber;
  ~RootFiberSlot() {
    if (fiber != nullptr) {
      fiber->RetireUnstarted();
      fiber.reset();
    }
  }
};

struct ReapEntry {
  std::unique_ptr<Fiber> fiber;
  absl::AnyInvocable<void() &&> on_reaped;
};

constexpr size_t kReapBatch = 32;

struct ReapList {
  internal::ThreadMutex mu;
  std::vector<ReapEntry> entries ABSL_GUARDED_BY(mu);
  std::atomic<size_t> pending{0};  // entries.size(), published under mu
  std::atomic<uint64_t> cursor{0};
};

ReapList& GetReapList() {
  static ReapList* list = new ReapList;
  return *list;
}

}  // namespace

Fiber* GetScheduledFiberPtr() {
  if (internal::t_running.context != nullptr) return internal::t_running.fiber;
  return internal::RunningFromBoost().fiber;
}

std::unique_ptr<Fiber>& GetPerThreadFiberPtr() {
  thread_local RootFiberSlot slot;
  return slot.fiber;
}

Fiber* GetCurrentFiberPtr() {
  if (Fiber* scheduled = GetScheduledFiberPtr()) return scheduled;
  return GetPerThreadFiberPtr().get();
}

bool IsFiberCancelled(const Fiber* fiber) { return fiber->cancel_event_.HasBeenNotified(); }

// No lock: `StartDetached` sets the flag before the fiber starts, and once it has started nobody
// else may touch the fiber, so every caller that may read it is ordered after the write.
bool IsFiberDetached(const Fiber* fiber) ABSL_NO_THREAD_SAFETY_ANALYSIS { return fiber->detached_; }

uint64_t LiveFiberCountForTesting() { return g_fibers.live.load(std::memory_order_relaxed); }

uint64_t CreatedFiberCountForTesting() { return g_fibers.created.load(std::memory_order_relaxed); }

void Fiber::InitRoot(const void* created_at) {
  diagnostics_.id = NextFiberId();
  diagnostics_.created_at = created_at;
}

__attribute__((noinline))
Fiber::Fiber(Unstarted, absl::AnyInvocable<void() &&> fn, TreeOptions&& options)
    : fn_(std::move(fn)), options_(options) {
  InitRoot(__builtin_return_address(0));
  const size_t n = std::min(options.name.size(), sizeof(diagnostics_.name) - 1);
  if (n != 0) std::memcpy(diagnostics_.name, options.name.data(), n);
  diagnostics_.name[n] = '\0';
  options_.name = {};
  RegisterFiberDiagnostics(&diagnostics_);
  g_fibers.live.fetch_add(1, std::memory_order_relaxed);
  g_fibers.created.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((noinline)) Fiber::Fiber(Unstarted, absl::AnyInvocable<void() &&> fn, Fiber* parent)
    : fn_(std::move(fn)), parent_(parent), options_(parent->options_) {
  InitRoot(__builtin_return_address(0));
  diagnostics_.parent_id = parent->diagnostics_.id;
  RegisterFiberDiagnostics(&diagnostics_);
  g_fibers.live.fetch_add(1, std::memory_order_relaxed);
  g_fibers.created.fetch_add(1, std::memory_order_relaxed);

  parent_->mu_.Lock();
  CHECK_EQ(parent_->state_, RUNNING);
  if (parent_->first_child_ == nullptr) {
    parent_->first_child_ = this;
  } else {
    Fiber* first = parent_->first_child_;
    Fiber* last = first->prev_sibling_;
    next_sibling_ = first;
    prev_sibling_ = last;
    last->next_sibling_ = this;
    first->prev_sibling_ = this;
  }
  if (parent_->cancel_event_.HasBeenNotified()) Cancel();
  parent_->mu_.Unlock();
}

Fiber::~Fiber() {
  CHECK_EQ(JOINED, state_) << "F " << static_cast<const void*>(this)
                           << " attempting to destroy an unjoined Fiber.  (Did you forget to "
                              "Join() on a child?)";
  // A thread's root fiber leaves no record behind for its thread's waits.
  if (internal::t_root_record == &diagnostics_) internal::t_root_record = nullptr;
  UnregisterFiberDiagnostics(&diagnostics_);
  DestroyBoostState();
  g_fibers.live.fetch_sub(1, std::memory_order_relaxed);
}

void Fiber::ConstructBoostState() { boost_state_.reset(); }

void Fiber::DestroyBoostState() { boost_state_.reset(); }

void Fiber::RunBody(size_t stack_size) noexcept {
  char* hi = static_cast<char*>(__builtin_frame_address(0)) + 256;
  diagnostics_.stack_hi.store(hi, std::memory_order_relaxed);
  diagnostics_.stack_lo.store(hi - stack_size, std::memory_order_relaxed);
  {
    // An exception escaping the fiber's function ends the process: this function is noexcept.
    absl::AnyInvocable<void()&&> fn = std::move(fn_);
    std::move(fn)();
  }
#if defined(__SANITIZE_THREAD__)
  // The scheduler then holds the last reference, so the context and its stack are released on the
  // thread that ran the fiber last: releasing them elsewhere re-enters the stack on a thread that
  // ThreadSanitizer cannot see ordered after the fiber's last steps.
  DestroyBoostState();
#endif
  if (MarkFinished()) {
    InternalJoin();
    delete this;
  }
}

void Fiber::Join() {
  mu_.Lock();
  CHECK(state_ != JOINED) << "Join() called on already joined fiber.";
  mu_.Unlock();
  Fiber* current_fiber = GetCurrentFiberPtr();
  CHECK(this != current_fiber) << "Fiber trying to join itself!";
  if (parent_ != nullptr) {
    CHECK(parent_ == current_fiber) << "Join() called from non-parent fiber";
  }
  InternalJoin();
}

void Fiber::InternalJoin() {
  {
    WaitScope scope(WaitKind::JOIN, &diagnostics_, __builtin_frame_address(0), 0);
    SelectUntil(absl::InfiniteFuture(), {Case{&done_event_}});
  }
  MarkJoined();
}

bool Fiber::MarkFinished() {
  mu_.Lock();
  state_ = FINISHED;
  if (first_child_ == nullptr) done_event_.Notify();
  const bool detached = detached_;
  mu_.Unlock();
  return detached;
}

void Fiber::MarkJoined() {
  mu_.Lock();
  if (state_ == JOINED) {
    mu_.Unlock();
    return;
  }
  state_ = JOINED;
  Fiber* parent = parent_;
  mu_.Unlock();
  if (parent == nullptr) return;

  parent->mu_.Lock();
  if (next_sibling_ == this) {
    parent->first_child_ = nullptr;
    if (parent->state_ == FINISHED) parent->done_event_.Notify();
  } else {
    next_sibling_->prev_sibling_ = prev_sibling_;
    prev_sibling_->next_sibling_ = next_sibling_;
    if (parent->first_child_ == this) parent->first_child_ = next_sibling_;
  }
  parent->mu_.Unlock();
}

// The walk holds one node's lock at a time, hand over hand down and up the tree, which the
// analysis cannot follow through `node`.
void Fiber::Cancel() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Fiber* node = this;
  node->mu_.Lock();
  for (;;) {
    // Down: an uncancelled node is entered, its children first. A node already cancelled is not:
    // its subtree was cancelled with it.
    while (!node->cancel_event_.HasBeenNotified() && node->first_child_ != nullptr) {
      node = node->first_child_;
      node->mu_.Lock();
    }
    if (!node->cancel_event_.HasBeenNotified()) node->cancel_event_.Notify();
    // Up: after a parent's last child, the parent itself; otherwise the next sibling.
    for (;;) {
      if (node == this) {
        node->mu_.Unlock();
        return;
      }
      Fiber* parent = node->parent_;
      if (node->next_sibling_ == parent->first_child_) {
        node->mu_.Unlock();
        parent->cancel_event_.Notify();
        node = parent;
        continue;
      }
      Fiber* next = node->next_sibling_;
      node->mu_.Unlock();
      node = next;
      node->mu_.Lock();
      break;
    }
  }
}

Fiber* Fiber::Current() {
  if (Fiber* scheduled = GetScheduledFiberPtr()) return scheduled;
  std::unique_ptr<Fiber>& slot = GetPerThreadFiberPtr();
  if (slot == nullptr) {
    slot.reset(new Fiber(Unstarted{}, nullptr, TreeOptions{}));
    // An OS thread's root fiber was not made by code worth pointing at.
    slot->diagnostics_.created_at = nullptr;
    slot->diagnostics_.wait_kind.store(WaitKind::OS_THREAD, std::memory_order_relaxed);
    internal::t_root_record = &slot->diagnostics_;
  }
  return slot.get();
}

// No lock: a root that never started and has no children is reachable from nowhere else.
void Fiber::RetireUnstarted() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  CHECK(parent_ == nullptr) << "F " << static_cast<const void*>(this)
                            << " RetireUnstarted() on a non-root fiber.";
  CHECK(first_child_ == nullptr) << "F " << static_cast<const void*>(this)
                                 << " RetireUnstarted() with live child fibers.";
  CHECK_EQ(state_, RUNNING) << "F " << static_cast<const void*>(this)
                            << " RetireUnstarted() on a started fiber.";
  state_ = JOINED;
}

void ReapWhenFinished(std::unique_ptr<Fiber> fiber, absl::AnyInvocable<void() &&> on_reaped) {
  if (fiber == nullptr) return;
  ReapList& list = GetReapList();
  internal::ThreadMutexLock lock(&list.mu);
  list.entries.push_back(ReapEntry{std::move(fiber), std::move(on_reaped)});
  list.pending.store(list.entries.size(), std::memory_order_release);
}

void ReapFinishedFibers() {
  ReapList& list = GetReapList();
  if (list.pending.load(std::memory_order_acquire) == 0) return;
  if (!list.mu.TryLock()) return;
  std::vector<ReapEntry> collected;
  const size_t size = list.entries.size();
  if (size != 0) {
    const size_t n = std::min(size, kReapBatch);
    size_t i = list.cursor.fetch_add(n, std::memory_order_relaxed) % size;
    for (size_t examined = 0; examined < n && !list.entries.empty(); ++examined) {
      if (i >= list.entries.size()) i = 0;
      ReapEntry& entry = list.entries[i];
      if (entry.fiber->done_event_.HasBeenNotified()) {
        collected.push_back(std::move(entry));
        if (i != list.entries.size() - 1) entry = std::move(list.entries.back());
        list.entries.pop_back();
      } else {
        ++i;
      }
    }
  }
  list.pending.store(list.entries.size(), std::memory_order_release);
  list.mu.Unlock();
  for (ReapEntry& entry : collected) {
    entry.fiber->Join();
    if (entry.on_reaped) std::move(entry.on_reaped)();
    entry.fiber.reset();
  }
}

size_t PendingReapCount() { return GetReapList().pending.load(std::memory_order_acquire); }

}  // namespace thread
