// The parent side of the web-render helper: start a helper process (or take one that waits), send
// it a `render` request, collect everything it sends back, and end and reap it, or keep it for the
// client's next page.
//
//   render_client::RenderClient client;            // finds web-render-helper beside us or on PATH
//   render_client::RenderRequest request;
//   request.url = "https://example.com/";
//   request.include_image = true;
//   render_client::RenderResult result = client.Render(request);
//   if (!result.status.ok()) {
//     // result.response may still hold the main response of a page that then timed out.
//     std::cerr << result.status << "\n" << result.stderr_tail;
//   } else {
//     Use(result.response->status_code, *result.html, *result.text, result.snapshot->png);
//   }
//
// A helper that fails before it has rendered anything (it ends or breaks the protocol before its
// `hello`, or its `error` says the display could not be had) is started again, once: the render is
// then whatever the second helper makes of it, and `retried_because` keeps why the first failed.
//
// With `ClientOptions::pages_per_helper` above 1, a helper renders that many pages one after the
// other, each in a view, a session and a web process of its own: nothing a page leaves (cookies,
// storage, caches, credentials, certificate exceptions, service workers) is there for the next.
// A helper is replaced after its last page, after any page that did not end cleanly (a crash, a
// time-out, a cancellation, the deadline, a broken protocol, a page read at its time-out), and when
// it says it retires (its own memory past its bound). docs/client.md says what the pages of one
// helper still share.
//
// The client is a strict peer: `hello` first with protocol `kVersion`, at most one `response`,
// artifacts bracketed by `artifact_begin`/`artifact_end` with data frames only inside and sizes
// that match, and the end at `complete` or `error`. A helper that breaks any of this, ends early,
// or overruns the deadline yields a status that says what happened; nothing hangs. A kept
// helper's frames carry their page's `render_id`, so that a frame of one page is never taken for
// another's. The helper runs in its own process group, which is killed when its last render ends,
// so neither the helper nor the engine processes it started outlive its renders.
//
// Thread-safety: a `RenderClient` is immutable after construction; `Render` may be called from
// any number of threads and fibers at once. On a fiber of the toolkit's pool, `Render` never
// blocks the worker thread for long: each of its waits polls and sleeps the fiber. `Fiber::Cancel`
// ends the render with CANCELLED, the helper killed and reaped. The process's signal dispositions
// are never changed: a helper that died before reading its request gives a status, not SIGPIPE.

#ifndef SDK_HTTP_RENDER_CLIENT_CLIENT_H_
#define SDK_HTTP_RENDER_CLIENT_CLIENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_client/render_result.h"

namespace k27::sdk::http::render_client {

// RenderRequest holds every member of the `render` command, with the protocol's defaults; the
// members and their rules are the protocol's table (messages.h).
using RenderRequest = render_protocol::RenderRequest;

// MakeRenderCommand returns the `render` control message for `request` (`EncodeRender`).
inline Json MakeRenderCommand(const RenderRequest& request) {
  return render_protocol::EncodeRender(request);
}

// IsStartupFailure tells whether `result` is a failure of the helper before it rendered anything,
// which may be tried again with a new helper: it was started, and it failed before its `hello`
// (but not by the deadline or a cancellation), or its `error` before any `response` said that no
// display could be had.
bool IsStartupFailure(const RenderResult& result);

// kPagesPerKeptHelper is the pages a program that keeps helpers has each render before it is
// replaced, as the web-render command and service do: a helper grows by about 40 KiB a page, and
// its replacement's start (about 300 ms of CPU) is then 3 ms a page (bench/keepalive).
inline constexpr size_t kPagesPerKeptHelper = 100;

// ClientOptions are the settings of a `RenderClient`.
struct ClientOptions {
  // helper_path is the helper program. Empty: "web-render-helper" beside the running program,
  // else the first one on PATH.
  std::string helper_path;
  // startup_margin is added to the request's `timeout_ms` to give the overall deadline: the
  // helper's start-up, the settle delay and the artifacts' transfer happen within it.
  absl::Duration startup_margin = absl::Seconds(15);
  // exit_grace is how long the helper may take to exit after its last message before it is
  // killed.
  absl::Duration exit_grace = absl::Seconds(5);
  // stderr_tail_bytes bounds `RenderResult::stderr_tail`. The helper's standard error is always
  // drained, so a chatty helper never blocks on it.
  size_t stderr_tail_bytes = 16 * 1024;
  // display, when not empty, is handed to the helper as DISPLAY (and WAYLAND_DISPLAY is removed
  // from its environment), e.g. a `HeadlessDisplay`'s. Empty: the environment is passed as is.
  std::string display;
  // environment adds NAME=VALUE variables to the helper's environment, replacing same-named
  // ones.
  std::vector<std::pair<std::string, std::string>> environment;
  // retry_startup_failure starts a second helper when the first fails at start-up
  // (`IsStartupFailure`); each helper has the whole deadline.
  bool retry_startup_failure = true;
  // prestarted_helpers is how many helpers the client keeps started and waiting for a request,
  // so that a render takes one that has already made its engine instead of waiting for a start;
  // each is replaced as soon as it is taken (with `pages_per_helper` above 1 they serve the first
  // renders, and a replacement is started instead as each kept helper begins its last page). A
  // waiting helper holds its engine's processes and their memory. Those still waiting are ended
  // and reaped with the last copy of the client. 0: every render starts its own helper.
  size_t prestarted_helpers = 0;
  // pages_per_helper is the most pages one helper renders, one after the other, each in a view,
  // a session and a web process of its own: after a page that ended cleanly a helper that can
  // waits for the client's next render instead of ending. 1: a helper per page, which shares
  // nothing with another page, not even the engine's DNS cache. Kept helpers are ended with the
  // last copy of the client.
  size_t pages_per_helper = 1;
};

namespace internal {
class HelperPool;
}  // namespace internal

// RenderClient runs each `Render` call on a helper: one it starts, one of its pre-started ones, or
// one kept from an earlier page. Copies share the pre-started and the kept helpers.
class RenderClient {
 public:
  RenderClient() = default;
  // The client starts `options.prestarted_helpers` helpers at once.
  explicit RenderClient(ClientOptions options);

  // Render runs one render to its end. It returns only when the helper has exited and been
  // reaped (or been killed and reaped), or has been kept for the next page
  // (`RenderResult::exit.kept`). May be called on any thread or fiber. On a cancelled fiber it
  // starts nothing; a cancellation that comes once the helper has sent `complete` or `error` keeps
  // that outcome, cuts the wait for the helper's exit short, and ends the helper.
  RenderResult Render(const RenderRequest& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  // RenderOnce is one helper's render of `request`: a kept helper's, or, when that one went away
  // before the page began, a new one's.
  RenderResult RenderOnce(const RenderRequest& request, const std::string& path) const;

  ClientOptions options_;
  std::shared_ptr<internal::HelperPool> pool_;
};

// FindHelper resolves the helper program as `ClientOptions::helper_path` describes; NOT_FOUND
// when there is none.
absl::StatusOr<std::string> FindHelper(const std::string& helper_path);

}  // namespace k27::sdk::http::render_client

#endif  // SDK_HTTP_RENDER_CLIENT_CLIENT_H_
