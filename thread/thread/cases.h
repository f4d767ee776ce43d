// The records a select is made of: `Case`, the selectable base class, the select's per-case
// clauses and shared state, and the waiter list in which selectables remember waiting clauses.
//
// A selectable completes a select by claiming it for one of its clauses under the select's own
// lock; the first claim wins and later ones find the select taken:
//
//   bool MySelectable::Handle(internal::CaseInSelectClause* clause, bool enqueue) {
//     MutexLock lock(&mu_);
//     if (ready_) return internal::ClaimSelect(clause);
//     if (enqueue) internal::EnqueueWaiter(&waiters_, clause);
//     return false;
//   }
//
// Lock order: a selectable's own lock before `SelectState::mu`, never the other way round.
//
// Thread-safety: a clause's list links change only under the lock of the selectable whose list it
// is on; `SelectState::selected` only under `SelectState::mu`.

#ifndef THREAD_THREAD_CASES_H_
#define THREAD_THREAD_CASES_H_

#include "absl/base/thread_annotations.h"
#include "thread/thread/boost_primitives.h"

namespace thread {

namespace internal {

struct CaseInSelectClause;

// Selectable is anything a select can wait on.
class Selectable {
 public:
  virtual ~Selectable() = default;

  // Handle offers the select that owns `clause`. A ready selectable claims the select for `clause`
  // and returns whether the claim succeeded; one that is not ready remembers `clause` when
  // `enqueue` is true, and returns false.
  virtual bool Handle(CaseInSelectClause* clause, bool enqueue) = 0;

  // Unregister forgets `clause` if it is still remembered. Called after the select has finished
  // for every offered clause that did not win.
  virtual void Unregister(CaseInSelectClause* clause) = 0;
};

}  // namespace internal

// Case is one alternative of a select: the selectable it waits on, not owned.
struct Case {
  internal::Selectable* selectable = nullptr;
};

namespace internal {

// SelectState is the shared state of one `SelectUntil` call, on the selecting fiber's stack.
struct SelectState {
  Mutex mu;
  // selected is -1 while open, then the winner, or the case count on timeout.
  int selected ABSL_GUARDED_BY(mu) = -1;
  CondVar cv;  // signalled by the claim that sets `selected`
};

// CaseInSelectClause is the select's record of one offered case. `prev` is null exactly when the
// clause is on no waiter list.
struct CaseInSelectClause {
  const Case* case_ref = nullptr;
  int index = 0;  // the case's position in the caller's vector; what a successful claim stores
  SelectState* state = nullptr;
  CaseInSelectClause* prev = nullptr;
  CaseInSelectClause* next = nullptr;
};

// ClaimSelect claims `clause`'s select for it. Returns true if the select was still open.
bool ClaimSelect(CaseInSelectClause* clause);

// EnqueueWaiter appends `clause` at the tail of the circular list at `*head` (the head is the
// oldest waiter). Queueing a clause that is already on a list is fatal.
void EnqueueWaiter(CaseInSelectClause** head, CaseInSelectClause* clause);

// RemoveWaiter takes `clause` off the list at `*head`; `clause` must be on it.
void RemoveWaiter(CaseInSelectClause** head, CaseInSelectClause* clause);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_CASES_H_
