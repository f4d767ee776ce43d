/*
 * Hands GLib a raw pointer to a Timer that the list owns, so the timer must stay in the list until
 * it fires or is cancelled. Post arms the first slice; OnTimeout then either arms the next one or
 * takes the timer out and runs its task. Clearing `source_id` when a source fires keeps CancelAll
 * from removing one that is already ending.
 */
#include "helpers/web_render/webkitgtk/glib_timers.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace k27::web_render::webkitgtk {

void GlibTimers::Post(absl::Duration delay, absl::AnyInvocable<void()> task) {
  if (delay == absl::InfiniteDuration()) return;
  const int64_t delay_us =
      std::max<int64_t>(absl::ToInt64Microseconds(absl::Ceil(delay, absl::Microseconds(1))), 0);
  auto timer = std::make_unique<Timer>();
  timer->owner = this;
  timer->deadline_us = g_get_monotonic_time() + delay_us;
  timer->task = std::move(task);
  Timer* raw = timer.get();
  timers_.push_front(std::move(timer));
  raw->self = timers_.begin();
  Arm(raw);
}

void GlibTimers::Arm(Timer* timer) {
  const int64_t remaining_us = std::max<int64_t>(timer->deadline_us - g_get_monotonic_time(), 0);
  // Rounded up: GLib fires a timeout not before its interval, and never before the deadline.
  const int64_t remaining_ms = (remaining_us + 999) / 1000;
  const guint slice = static_cast<guint>(std::min<int64_t>(remaining_ms, longest_slice_ms_));
  timer->source_id =
      g_timeout_add_full(G_PRIORITY_DEFAULT, slice, &GlibTimers::OnTimeout, timer, nullptr);
}

int GlibTimers::OnTimeout(void* data) {
  auto* timer = static_cast<Timer*>(data);
  timer->source_id = 0;
  if (g_get_monotonic_time() < timer->deadline_us) {
    timer->owner->Arm(timer);
    return G_SOURCE_REMOVE;
  }
  // The timer leaves the list before its task runs, so the task may post another or cancel all
  // without touching the one being run.
  std::unique_ptr<Timer> owned = std::move(*timer->self);
  timer->owner->timers_.erase(timer->self);
  std::move(owned->task)();
  return G_SOURCE_REMOVE;
}

void GlibTimers::CancelAll() {
  for (auto& timer : timers_) {
    if (timer->source_id != 0) g_source_remove(timer->source_id);
  }
  timers_.clear();
}

}  // namespace k27::web_render::webkitgtk
