/*
 * Counts running and waiting renders under one mutex, and wakes the waiters in Acquire through
 * changed_ when Release or Drain alters those facts.
 */
#include "tools/web_render/serve/render_slots.h"

namespace k27::tools::web_render {

RenderSlots::Outcome RenderSlots::Acquire() {
  k27::MutexLock lock(&mu_);
  if (draining_) return kDraining;
  if (running_ < running_limit_) {
    ++running_;
    return kGranted;
  }
  if (waiting_ >= waiting_limit_) return kFull;
  // notify_all wakes every waiter for one freed slot, so each checks again and the losers go back
  // to waiting.
  ++waiting_;
  while (!draining_ && running_ >= running_limit_) mu_.Wait(changed_);
  --waiting_;
  if (draining_) return kDraining;
  ++running_;
  return kGranted;
}

void RenderSlots::Release() {
  {
    k27::MutexLock lock(&mu_);
    --running_;
  }
  changed_.notify_all();
}

void RenderSlots::Drain() {
  {
    k27::MutexLock lock(&mu_);
    draining_ = true;
  }
  changed_.notify_all();
}

int RenderSlots::running() const {
  k27::MutexLock lock(&mu_);
  return running_;
}

int RenderSlots::waiting() const {
  k27::MutexLock lock(&mu_);
  return waiting_;
}

}  // namespace k27::tools::web_render
