/*
 * Lets a caller wait until one of several cases claims its shared SelectState or the deadline
 * passes. SelectUntil offers the cases one clause each, in shuffled order, until one claims;
 * PermanentEvent::Handle claims at once if notified, or else may leave the clause on a circular
 * waiter list for Notify to claim and signal. Whoever first replaces -1 in `selected` wins, under
 * the state's mutex. Locks nest event first, then select state. Losing clauses come off their
 * lists before SelectUntil returns, because they die with the call.
 */
#include "thread/thread/select.h"

#include <algorithm>

#include "absl/random/random.h"
#include "k27/logging.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace internal {

// The first caller to find -1 stores its index; later ones get false and change nothing.
// Signalling under the lock keeps the SelectState alive, since the selecting thread needs that
// lock before it can return.
bool ClaimSelect(CaseInSelectClause* clause) {
  SelectState* state = clause->state;
  state->mu.Lock();
  const bool open = state->selected == -1;
  if (open) {
    state->selected = clause->index;
    state->cv.Signal();
  }
  state->mu.Unlock();
  return open;
}

// `prev` doubles as the membership mark: null means off the list. The head's `prev` is the tail,
// so appending needs no walk and the oldest waiter stays at the head.
void EnqueueWaiter(CaseInSelectClause** head, CaseInSelectClause* element) {
  CHECK_EQ(element->prev, nullptr)
      << "Attempted to enqueue a CaseInSelectClause that is already on a list";
  if (*head == nullptr) {
    element->next = element;
    element->prev = element;
    *head = element;
    return;
  }
  CHECK_NE((*head)->prev, nullptr) << "Waiter list head is corrupt: non-null head has null prev";
  CaseInSelectClause* tail = (*head)->prev;
  element->next = *head;
  element->prev = tail;
  tail->next = element;
  (*head)->prev = element;
}

// The element must be on this list. Clauses from MakeShuffledCaseStateArray start linked to
// themselves, so removing one that was never enqueued would take the first branch and drop every
// waiter.
void RemoveWaiter(CaseInSelectClause** head, CaseInSelectClause* element) {
  if (element->next == element) {
    *head = nullptr;
  } else {
    element->next->prev = element->prev;
    element->prev->next = element->next;
    if (*head == element) *head = element->next;
  }
  element->prev = nullptr;
}

}  // namespace internal

namespace {

AlwaysSelectable& TheAlwaysSelectable() {
  static AlwaysSelectable* selectable = new AlwaysSelectable;
  return *selectable;
}

NonSelectable& TheNonSelectable() {
  static NonSelectable* selectable = new NonSelectable;
  return *selectable;
}

// Zero would stay zero in Rand32's shift-and-xor step, so 1 replaces it.
uint32_t SeedRand32() {
  absl::BitGen gen;
  const uint32_t seed = absl::Uniform<uint32_t>(gen);
  return seed == 0 ? 1 : seed;
}

}  // namespace

uint32_t Rand32() {
  // Lost updates between threads are fine: only the fairness of the shuffle depends on this.
  // Written by every shuffle: on its own line, away from the read-mostly statics beside it.
  struct alignas(128) State {
    std::atomic<uint32_t> x{SeedRand32()};
  };
  static State state;
  const uint32_t x = state.x.load(std::memory_order_relaxed);
  // The constant is odd and the shifted value even, so a non-zero state never turns into zero:
  // 0x80000000 shifts to 0 and becomes 0x400007, while 1 just becomes 2.
  const uint32_t next = (x << 1) ^ ((x & 0x80000000u) != 0 ? 0x400007u : 0u);
  state.x.store(next, std::memory_order_relaxed);
  return next;
}

absl::InlinedVector<internal::CaseInSelectClause, 4> MakeShuffledCaseStateArray(size_t count) {
  absl::InlinedVector<internal::CaseInSelectClause, 4> clauses(count);
  for (internal::CaseInSelectClause& clause : clauses) clause.next = &clause;
  if (count == 0) return clauses;
  clauses[0].index = 0;
  // Position j takes the index held at a random r <= j, and r receives j. With count 3, r = 0 and
  // then r = 1, the indices go from 0 to 1 0 to 1 2 0.
  for (size_t j = 1; j < count; ++j) {
    size_t r = Rand32();
    if (r >= j + 1) r %= j + 1;
    clauses[j].index = clauses[r].index;
    clauses[r].index = static_cast<int>(j);
  }
  return clauses;
}

Case AlwaysSelectableCase() { return Case{&TheAlwaysSelectable()}; }

Case NonSelectableCase() { return Case{&TheNonSelectable()}; }

int SelectUntil(absl::Time deadline, const absl::InlinedVector<Case, 4>& cases) {
  CHECK(!cases.empty()) << "No cases provided";
  const size_t n = cases.size();
  internal::SelectState state;
  absl::InlinedVector<internal::CaseInSelectClause, 4> clauses = MakeShuffledCaseStateArray(n);
  const bool enqueue = deadline != absl::InfinitePast();

  size_t offered = n;
  bool won = false;
  for (size_t i = 0; i < n; ++i) {
    internal::CaseInSelectClause& clause = clauses[i];
    clause.case_ref = &cases[clause.index];
    clause.prev = nullptr;
    clause.state = &state;
    if (cases[clause.index].selectable->Handle(&clause, enqueue)) {
      // Later clauses were never offered, so the cleanup loop must stop here.
      offered = i + 1;
      won = true;
      break;
    }
  }

  state.mu.Lock();
  if (!enqueue) {
    const int result = won ? state.selected : -1;
    state.mu.Unlock();
    return result;
  }
  bool timed_out = false;
  if (!won) {
    WaitScope scope(WaitKind::SELECT, &state, __builtin_frame_address(0), DeadlineNanos(deadline));
    const void* selectables[4];
    const size_t recorded = std::min<size_t>(n, 4);
    for (size_t i = 0; i < recorded; ++i) selectables[i] = cases[i].selectable;
    scope.RecordSelectables(selectables, recorded);
    while (state.selected == -1) {
      if (state.cv.WaitWithDeadline(&state.mu, deadline)) {
        // A claim can land just as the deadline passes; it still wins, so only an open select
        // becomes a timeout.
        if (state.selected == -1) {
          // Closing the select makes a later claim fail, so no notification is consumed by a
          // select that has already given up.
          state.selected = static_cast<int>(n);
          timed_out = true;
        }
        break;
      }
    }
  }
  const int winner = state.selected;
  // Released before Unregister takes an event's mutex: Notify takes the two in the opposite order,
  // so holding this one could deadlock.
  state.mu.Unlock();

  // After a timeout `winner` is n, which matches no index, so all clauses are unregistered. A real
  // winner is skipped: Notify already removed its clause, or Handle claimed without enqueuing it.
  for (size_t i = 0; i < offered; ++i) {
    if (clauses[i].index != winner) cases[clauses[i].index].selectable->Unregister(&clauses[i]);
  }
  return timed_out ? -1 : winner;
}

// A winning select does not take mu_ again, so it can return, and its thread destroy the event,
// while Notify still holds the lock.
PermanentEvent::~PermanentEvent() {
  mu_.Lock();
  mu_.Unlock();
}

void PermanentEvent::Notify() {
  mu_.Lock();
  notified_.store(true, std::memory_order_release);
  while (waiters_ != nullptr) {
    internal::CaseInSelectClause* clause = waiters_;
    internal::SelectState* state = clause->state;
    state->mu.Lock();
    if (state->selected == -1) {
      state->selected = clause->index;
      state->cv.Signal();
    }
    // Must come before state->mu is released: the winning select does not unregister this clause
    // and may destroy it once it gets that lock.
    internal::RemoveWaiter(&waiters_, clause);
    state->mu.Unlock();
  }
  mu_.Unlock();
}

// The flag test and the enqueue share one hold of mu_, so a Notify cannot slip between them and
// leave the clause waiting for ever.
bool PermanentEvent::Handle(internal::CaseInSelectClause* clause, bool enqueue) {
  mu_.Lock();
  bool claimed = false;
  if (notified_.load(std::memory_order_relaxed)) {
    claimed = internal::ClaimSelect(clause);
  } else if (enqueue) {
    internal::EnqueueWaiter(&waiters_, clause);
  }
  mu_.Unlock();
  return claimed;
}

void PermanentEvent::Unregister(internal::CaseInSelectClause* clause) {
  mu_.Lock();
  // Once the event is notified the clause is on no list: Notify drained it, or Handle saw the flag
  // and never enqueued it.
  if (!notified_.load(std::memory_order_relaxed)) internal::RemoveWaiter(&waiters_, clause);
  mu_.Unlock();
}

size_t PermanentEvent::WaiterCountForTesting() {
  mu_.Lock();
  size_t count = 0;
  if (waiters_ != nullptr) {
    const internal::CaseInSelectClause* c = waiters_;
    do {
      ++count;
      c = c->next;
    } while (c != waiters_);
  }
  mu_.Unlock();
  return count;
}

bool AlwaysSelectable::Handle(internal::CaseInSelectClause* clause, bool) {
  return internal::ClaimSelect(clause);
}

}  // namespace thread
