// Tries a page again when another try may cure its failure, waiting longer before each new try,
// as `web-render` does: a crash of the engine or a helper that failed to start, once by default;
// with `--retries N`, up to N times, and a failure of the network (a connection refused or broken,
// a name that did not resolve) too. Never a page over its memory cap, a refused navigation, the
// caller's own deadline or cancellation, or a failure of the page or its server: another try
// would only fail again, or do what the caller said not to.
//
//   Tries tried = RenderWithRetries(client, request, RetryPolicyFor(options.retries));
//   record["tries"] = tried.tries;
//
// Thread-safety: a plain function; it may run on any thread or fiber. On a fiber only the fiber
// waits between tries, and a cancelled fiber tries no more.

#ifndef TOOLS_WEB_RENDER_RETRY_H_
#define TOOLS_WEB_RENDER_RETRY_H_

#include <optional>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// RetryPolicy: how often and after what pause a page is tried again.
struct RetryPolicy {
  // retries is the number of tries after the first; 0 tries once.
  int retries = 1;
  // network: a network failure is tried again too (the caller asked for tries).
  bool network = false;
  // first_pause is the wait before the second try; each later wait doubles, up to longest_pause.
  absl::Duration first_pause = absl::Milliseconds(500);
  absl::Duration longest_pause = absl::Seconds(8);
};

// Tries is the render of the last try and how many there were.
struct Tries {
  render_client::RenderResult result;
  int tries = 0;
};

// RetryPolicyFor is the policy of `--retries`: nullopt (not given) tries a crash or a failed
// start-up once more; N tries those and network failures up to N more times.
RetryPolicy RetryPolicyFor(std::optional<int> retries);

// IsRetryable tells a render's failure that another try may cure: a crash, a failed start-up, a
// network failure (render_failure's IsRetriedWhenAsked). The queue's worker hands such a job to
// the next worker once its own tries are spent.
bool IsRetryable(const render_client::RenderResult& result);

// RenderWithRetries renders `request`, and again while the result `IsRetryable` and tries remain.
Tries RenderWithRetries(const render_client::RenderClient& client,
                        const render_client::RenderRequest& request, const RetryPolicy& policy);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_RETRY_H_
