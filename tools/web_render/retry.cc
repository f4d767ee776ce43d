#include "tools/web_render/retry.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "sdk/http/render_failure/failure_kind.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"

namespace k27::tools::web_render {
namespace {

namespace render_failure = ::k27::sdk::http::render_failure;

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

RetryPolicy RetryPolicyFor(std::optional<int> retries) {
  RetryPolicy policy;
  if (retries.has_value()) {
    policy.retries = *retries;
    policy.network = true;
  }
  return policy;
}

bool IsRetryable(const render_client::RenderResult& result) {
  return !result.status.ok() && render_failure::IsRetriedWhenAsked(result.failure_kind);
}

Tries RenderWithRetries(const render_client::RenderClient& client,
                        const render_client::RenderRequest& request, const RetryPolicy& policy) {
  Tries tried;
  absl::Duration pause = policy.first_pause;
  for (;;) {
    tried.result = client.Render(request);
    ++tried.tries;
    const render_failure::FailureKind kind = tried.result.failure_kind;
    const bool again =
        policy.network ? render_failure::IsRetriedWhenAsked(kind) : render_failure::IsRetried(kind);
    if (tried.result.status.ok() || !again || tried.tries > policy.retries) break;
    if (!Pause(pause)) break;
    pause = std::min(pause * 2, policy.longest_pause);
  }
  return tried;
}

}  // namespace k27::tools::web_render
