// Delayed tasks on the GLib default main context, for delays of any length.
//
// One GLib timeout holds at most G_MAXUINT milliseconds (about 49.7 days); a longer delay is armed
// in slices, each measured against one deadline on the monotonic clock, so the task still runs on
// time. `absl::InfiniteDuration()` never runs.
//
//   GlibTimers timers;
//   timers.Post(absl::Milliseconds(500), [&] { renderer.serializeDocument(); });
//   while (...) g_main_context_iteration(nullptr, TRUE);
//
// Thread-safety: use from the thread that iterates the default main context.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_GLIB_TIMERS_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_GLIB_TIMERS_H_

#include <cstdint>
#include <list>
#include <memory>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"

namespace k27::web_render::webkitgtk {

class GlibTimers {
 public:
  // kLongestGlibTimeoutMs is what one GLib timeout can hold.
  static constexpr uint32_t kLongestGlibTimeoutMs = 0xFFFFFFFFu;

  // `longest_slice_ms` bounds one armed GLib timeout; tests make it small.
  explicit GlibTimers(uint32_t longest_slice_ms = kLongestGlibTimeoutMs)
      : longest_slice_ms_(longest_slice_ms) {}
  GlibTimers(const GlibTimers&) = delete;
  GlibTimers& operator=(const GlibTimers&) = delete;
  // The destructor cancels every pending task.
  ~GlibTimers() { CancelAll(); }

  // Post runs `task` from the main context once `delay` has passed, measured from now.
  void Post(absl::Duration delay, absl::AnyInvocable<void()> task);

  // CancelAll drops every pending task without running it.
  void CancelAll();

  size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    GlibTimers* owner;
    int64_t deadline_us;  // on g_get_monotonic_time()'s clock
    absl::AnyInvocable<void()> task;
    unsigned source_id = 0;
    std::list<std::unique_ptr<Timer>>::iterator self;
  };

  void Arm(Timer* timer);
  static int OnTimeout(void* data);

  uint32_t longest_slice_ms_;
  std::list<std::unique_ptr<Timer>> timers_;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_GLIB_TIMERS_H_
