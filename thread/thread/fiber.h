// Fibers: units of concurrent work that form trees, run on the worker pool (thread_pool.h).
//
// A fiber made under another is its child. A parent joins every child before the child may be
// destroyed; cancelling a fiber cancels its whole subtree; a fiber is done only when its function
// has returned and all its children have been joined:
//
//   thread::Fiber root(thread::Fiber::Unstarted{}, [] {
//     thread::Fiber child(thread::Fiber::Unstarted{}, [] { Work(); }, thread::Fiber::Current());
//     child.Start();
//     child.Join();
//   }, thread::TreeOptions{.name = "worker"});
//   root.Start();
//   root.Join();
//
// Code that may block outside the runtime (the frame reader of the render protocol) asks three
// questions: whether it runs on a fiber, whether that fiber was cancelled, and `SleepFor`
// (boost_primitives.h) to wait without holding the thread:
//
//   if (thread::Fiber* fiber = thread::GetCurrentFiberPtr()) {
//     if (thread::IsFiberCancelled(fiber)) return absl::CancelledError(...);
//   }
//
// Misuse (joining twice, joining from a non-parent, destroying an unjoined fiber, making a child of
// a finished fiber) stops the process with a fatal check.
//
// Thread-safety: fibers are created, started, joined and cancelled from any thread or fiber. Lock
// order is parent before child.

#ifndef THREAD_THREAD_FIBER_H_
#define THREAD_THREAD_FIBER_H_

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/introspect.h"
#include "thread/thread/select.h"

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread {
namespace internal {
struct FiberEntry;
}  // namespace internal

// TreeOptions are given to a root fiber and copied unchanged into every descendant.
struct TreeOptions {
  // stack_size is the stack of each fiber in bytes; 0 means 512 KiB, and anything below 32 KiB
  // becomes 32 KiB.
  size_t stack_size = 0;
  // stack_kind 0 is a fixed-size stack; `Start` refuses any other kind.
  int32_t stack_kind = 0;
  // name names the root fiber in diagnostics: its first 47 bytes are copied at construction, so
  // the text need not outlive the constructor. Children get no name.
  std::string_view name;
};

class Fiber {
 public:
  // Unstarted is the tag of the constructors: constructing never starts a fiber.
  struct Unstarted {};

  // Fiber makes an unstarted root fiber that will run `fn` (left empty).
  Fiber(Unstarted, absl::AnyInvocable<void() &&> fn, TreeOptions&& options);
  Fiber(Unstarted, absl::AnyInvocable<void() &&> fn, const TreeOptions& options)
      : Fiber(Unstarted{}, std::move(fn), TreeOptions(options)) {}

  // Fiber makes an unstarted child of `parent`, which must be running (its function has not
  // returned); a child made under a cancelled parent starts cancelled.
  Fiber(Unstarted, absl::AnyInvocable<void() &&> fn, Fiber* parent);

  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // ~Fiber requires the fiber to be joined (or retired, for a root fiber that never started).
  ~Fiber();

  // Start runs the fiber's function once on some pool worker (thread_pool.h). Call it once.
  void Start();

  // StartDetached starts `fiber`, which then joins and destroys itself once its function has
  // returned and its children are joined. The caller must not touch it afterwards; a child's
  // parent must not finish before it (the child unlinks itself from the parent when it is done).
  static void StartDetached(std::unique_ptr<Fiber> fiber);

  // Join waits until the fiber's function has returned and all its children have been joined,
  // then marks it joined. Only the parent may join a child; anyone may join a root fiber, but not
  // the fiber itself, and only once.
  void Join();

  // Cancel notifies the cancellation event of this fiber and of every descendant, children before
  // their parents. Nothing is stopped or woken: code such as the frame reader looks at the flag.
  void Cancel();

  // Current returns the fiber running the caller, else the calling thread's root fiber, adopting
  // the thread on its first call there. Never null.
  static Fiber* Current();

  // RetireUnstarted marks a never-started root fiber without children as joined, so that it may be
  // destroyed.
  void RetireUnstarted();

  // diagnostics is this fiber's wait record; it lives as long as the fiber.
  FiberDiagnostics* diagnostics() { return &diagnostics_; }
  const TreeOptions& options() const { return options_; }

 private:
  friend bool IsFiberCancelled(const Fiber* fiber);
  friend bool IsFiberDetached(const Fiber* fiber);
  friend void ReapFinishedFibers();
  // The entry function of the fiber's context runs `RunBody` (internal/stacks.h).
  friend struct internal::FiberEntry;
  // The runtime's tests drive the steps of `Join` on fibers that never run.
  friend class FiberTestPeer;

  // The steps of `Join` and of the fiber body.
  void InternalJoin() ABSL_LOCKS_EXCLUDED(mu_);
  bool MarkFinished() ABSL_LOCKS_EXCLUDED(mu_);  // returns whether the fiber is detached
  void MarkJoined() ABSL_LOCKS_EXCLUDED(mu_);

  // The Boost.Fiber context that runs the fiber, set by `Start`.
  boost::intrusive_ptr<boost::fibers::context>* GetBoostState() { return &boost_state_; }
  void ConstructBoostState();
  void DestroyBoostState();

  // RunBody is the fiber body, run once on the fiber's own stack of `stack_size` bytes.
  void RunBody(size_t stack_size) noexcept;

  enum State : uint8_t { RUNNING = 0, FINISHED = 1, JOINED = 2 };

  void InitRoot(const void* created_at);

  // mu_ also guards the sibling links of this fiber's children (each child's next_sibling_ and
  // prev_sibling_), which the analysis cannot name from the child.
  Mutex mu_;
  absl::AnyInvocable<void() &&> fn_;
  boost::intrusive_ptr<boost::fibers::context> boost_state_;
  bool detached_ ABSL_GUARDED_BY(mu_) = false;
  State state_ ABSL_GUARDED_BY(mu_) = RUNNING;
  Fiber* parent_ = nullptr;
  // options_.name is not kept: it views the caller's text, which may be gone.
  TreeOptions options_;
  Fiber* first_child_ ABSL_GUARDED_BY(mu_) = nullptr;
  Fiber* next_sibling_ = this;  // guarded by parent_->mu_
  Fiber* prev_sibling_ = this;  // guarded by parent_->mu_
  PermanentEvent cancel_event_;
  PermanentEvent done_event_;  // notified when FINISHED with no children left
  FiberDiagnostics diagnostics_;
};

// GetScheduledFiberPtr returns the fiber bound to the running Boost.Fiber context, or null when the
// context runs no fiber (a thread's main context, the dispatcher). The first call on a thread sets
// up that thread's Boost.Fiber scheduler.
Fiber* GetScheduledFiberPtr();

// GetPerThreadFiberPtr returns the calling thread's root-fiber slot, empty until `Fiber::Current()`
// adopts the thread. At thread exit the slot retires and destroys its fiber (fatal if the fiber
// still has children).
std::unique_ptr<Fiber>& GetPerThreadFiberPtr();

// GetCurrentFiberPtr returns the scheduled fiber, else the thread's root fiber, else null. It never
// creates anything.
Fiber* GetCurrentFiberPtr();

// IsFiberCancelled tells whether `fiber`'s cancellation was requested, by `Cancel()` on it or on an
// ancestor. A check that races a cancellation may miss it; the next check sees it.
bool IsFiberCancelled(const Fiber* fiber);

// IsFiberDetached tells whether `fiber` joins and destroys itself when its function returns.
bool IsFiberDetached(const Fiber* fiber);

// LiveFiberCountForTesting is fibers constructed minus destroyed; CreatedFiberCountForTesting is
// fibers constructed.
uint64_t LiveFiberCountForTesting();
uint64_t CreatedFiberCountForTesting();

// ReapWhenFinished hands `fiber` over to be joined and destroyed by a pool worker once it is done,
// then runs `on_reaped` (if not empty). A null `fiber` is ignored and `on_reaped` never runs. The
// caller must be allowed to join `fiber`: a root fiber, or a child whose parent will not finish
// before it is reaped.
void ReapWhenFinished(std::unique_ptr<Fiber> fiber, absl::AnyInvocable<void() &&> on_reaped);

// ReapFinishedFibers joins and destroys some of the handed-over fibers that are done: at most 32
// are examined per call. Returns at once if another thread is reaping. Called by pool workers.
void ReapFinishedFibers();

// PendingReapCount is the number of handed-over fibers not yet reaped.
size_t PendingReapCount();

}  // namespace thread

#endif  // THREAD_THREAD_FIBER_H_
