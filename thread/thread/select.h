// Select: wait for the first of several selectables to become ready, with a deadline.
//
//   thread::PermanentEvent done, cancelled;
//   switch (thread::SelectUntil(absl::Now() + absl::Seconds(1), {{&done}, {&cancelled}})) {
//     case 0: ...  // done fired
//     case 1: ...  // cancelled fired
//     case -1: ... // the deadline passed first
//   }
//
// The cases are offered in a freshly shuffled order on every call, so when several are ready at
// once each has about the same chance to win. A deadline of `absl::InfiniteFuture()` waits without
// limit; `absl::InfinitePast()` polls: nothing is remembered and the call never blocks.
//
// `PermanentEvent` is a one-shot event that stays notified for ever; `AlwaysSelectableCase()` is
// ready at once and `NonSelectableCase()` never.
//
// Thread-safety: `SelectUntil` runs on a fiber or on a thread that may block in `CondVar`;
// `Notify`, `Handle` and `Unregister` may run on any thread at the same time. Selects over up to
// four cases allocate nothing.

#ifndef THREAD_THREAD_SELECT_H_
#define THREAD_THREAD_SELECT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/container/inlined_vector.h"
#include "absl/time/time.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/cases.h"

namespace thread {

// SelectUntil waits until one of `cases` fires or `deadline` passes. Returns the index of the case
// that fired, or -1 when the deadline passed first. `cases` must not be empty (fatal), and its
// selectables must outlive the call.
int SelectUntil(absl::Time deadline, const absl::InlinedVector<Case, 4>& cases);

// MakeShuffledCaseStateArray returns `count` fresh clauses whose `index` fields are a random
// permutation of 0 .. count-1.
absl::InlinedVector<internal::CaseInSelectClause, 4> MakeShuffledCaseStateArray(size_t count);

// AlwaysSelectableCase is a case that is ready at once; NonSelectableCase one that never is.
Case AlwaysSelectableCase();
Case NonSelectableCase();

// Rand32 is the runtime's cheap random source, shared by all threads without synchronisation:
// concurrent callers may see equal values. Only the fairness of selects depends on it.
uint32_t Rand32();

// PermanentEvent is notified at most once and then stays notified.
//
// Memory ordering: what a thread did before `Notify()` is visible to a select that this event
// completes, and to a thread that sees `HasBeenNotified()` return true.
class PermanentEvent final : public internal::Selectable {
 public:
  PermanentEvent() = default;
  PermanentEvent(const PermanentEvent&) = delete;
  PermanentEvent& operator=(const PermanentEvent&) = delete;
  // ~PermanentEvent waits for a `Notify` or `Handle` still inside the event to finish.
  ~PermanentEvent() override;

  // Notify marks the event notified and completes every waiting select that is still open, oldest
  // registration first. Later calls do nothing.
  void Notify();

  // HasBeenNotified reads the notified flag without taking the event's lock; a caller that sees
  // false may miss a `Notify` happening at that moment.
  bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }

  bool Handle(internal::CaseInSelectClause* clause, bool enqueue) override;
  void Unregister(internal::CaseInSelectClause* clause) override;

  // WaiterCountForTesting is the number of clauses on the waiter list.
  size_t WaiterCountForTesting();

 private:
  Mutex mu_;
  std::atomic<bool> notified_{false};  // written under mu_, read without it
  internal::CaseInSelectClause* waiters_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// AlwaysSelectable is ready at once: every offer claims the select.
class AlwaysSelectable final : public internal::Selectable {
 public:
  bool Handle(internal::CaseInSelectClause* clause, bool enqueue) override;
  void Unregister(internal::CaseInSelectClause*) override {}
};

// NonSelectable is never ready and remembers nothing.
class NonSelectable final : public internal::Selectable {
 public:
  bool Handle(internal::CaseInSelectClause*, bool) override { return false; }
  void Unregister(internal::CaseInSelectClause*) override {}
};

}  // namespace thread

#endif  // THREAD_THREAD_SELECT_H_
