// The service's back-pressure: at most `running` renders at once and `waiting` more queued for a
// slot; a request beyond both is turned away at once, so that a client (or the load balancer in
// front) tries elsewhere instead of piling up here.
//
//   RenderSlots slots(/*running=*/8, /*waiting=*/16);
//   switch (slots.Acquire()) {
//     case RenderSlots::kGranted: Render(); slots.Release(); break;
//     case RenderSlots::kFull: Answer503RetryAfter(); break;
//     case RenderSlots::kDraining: Answer503ShuttingDown(); break;
//   }
//
// Thread-safety: every member may be called from any thread; `Acquire` blocks the calling thread
// (an HTTP connection's, never a fiber worker) while it waits in the queue.

#ifndef TOOLS_WEB_RENDER_SERVE_RENDER_SLOTS_H_
#define TOOLS_WEB_RENDER_SERVE_RENDER_SLOTS_H_

#include <condition_variable>

#include "absl/base/thread_annotations.h"
#include "k27/mutex.h"

namespace k27::tools::web_render {

class RenderSlots {
 public:
  enum Outcome { kGranted, kFull, kDraining };

  RenderSlots(int running, int waiting) : running_limit_(running), waiting_limit_(waiting) {}

  // Acquire takes a render slot, waiting in the queue when all are taken and the queue has room:
  // kGranted (call `Release` after the render), kFull at once when the queue is full too, or
  // kDraining once `Drain` was called, also for a request that was waiting.
  Outcome Acquire() ABSL_LOCKS_EXCLUDED(mu_);
  void Release() ABSL_LOCKS_EXCLUDED(mu_);

  // Drain turns away every waiting request and every later one; renders in flight keep their
  // slots.
  void Drain() ABSL_LOCKS_EXCLUDED(mu_);

  int running() const ABSL_LOCKS_EXCLUDED(mu_);
  int waiting() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const int running_limit_;
  const int waiting_limit_;
  mutable k27::Mutex mu_;
  // changed is notified whenever a slot is released or draining begins.
  std::condition_variable changed_;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
  bool draining_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_RENDER_SLOTS_H_
