#include "tools/web_render/retry.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"

namespace k27::tools::web_render {
namespace {

// A cancelled fiber must not sit out a long pause: the wait is cut into slices, and the
// cancellation is looked at between them.
constexpr absl::Duration kPauseSlice = absl::Milliseconds(50);

bool Cancelled() {
  thread::Fiber* fiber = thread::GetCurrentFiberPtr();
  return fiber != nullptr && thread::IsFiberCancelled(fiber);
}

// Pause waits for `pause`, and tells whether it waited it all (no cancellation came).
bool Pause(absl::Duration pause) {
  const absl::Time end = absl::Now() + pause;
  for (absl::Duration left = pause; left > absl::ZeroDuration(); left = end - absl::Now()) {
    if (Cancelled()) return false;
    thread::SleepFor(std::min(left, kPauseSlice));
  }
  return !Cancelled();
}

}  // namespace

bool IsRetryable(const absl::Status& status) { return absl::IsUnavailable(status); }

Tries RenderWithRetries(const render_client::RenderClient& client,
                        const render_client::RenderRequest& request, const RetryPolicy& policy) {
  Tries tried;
  absl::Duration pause = policy.first_pause;
  for (;;) {
    tried.result = client.Render(request);
    ++tried.tries;
    if (!IsRetryable(tried.result.status) || tried.tries > policy.retries) break;
    if (!Pause(pause)) break;
    pause = std::min(pause * 2, policy.longest_pause);
  }
  return tried;
}

}  // namespace k27::tools::web_render
