// Tries a page again when its render fails with UNAVAILABLE (the engine, the network or the server
// was not there), waiting longer before each new try, as `web-render --retries N` does:
//
//   RetryPolicy policy;
//   policy.retries = 2;
//   Tries tried = RenderWithRetries(client, request, policy);
//   record["tries"] = tried.tries;
//
// Thread-safety: a plain function; it may run on any thread or fiber. On a fiber only the fiber
// waits between tries, and a cancelled fiber tries no more.

#ifndef TOOLS_WEB_RENDER_RETRY_H_
#define TOOLS_WEB_RENDER_RETRY_H_

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// RetryPolicy: how often and after what pause a page is tried again.
struct RetryPolicy {
  // retries is the number of tries after the first; 0 tries once.
  int retries = 0;
  // first_pause is the wait before the second try; each later wait doubles, up to longest_pause.
  absl::Duration first_pause = absl::Milliseconds(500);
  absl::Duration longest_pause = absl::Seconds(8);
};

// Tries is the render of the last try and how many there were.
struct Tries {
  render_client::RenderResult result;
  int tries = 0;
};

// IsRetryable tells a render's status that another try may cure: UNAVAILABLE (the engine, the
// network or the server was not there). The queue's worker hands such a job to the next worker
// once its own tries are spent.
bool IsRetryable(const absl::Status& status);

// RenderWithRetries renders `request`, and again while the result `IsRetryable` and tries remain.
Tries RenderWithRetries(const render_client::RenderClient& client,
                        const render_client::RenderRequest& request, const RetryPolicy& policy);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_RETRY_H_
