// The parent side of the web-render helper: start one helper process, send it one `render`
// request, collect everything it sends back, and always end and reap it.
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
// The client is a strict peer: `hello` first with protocol `kVersion`, at most one `response`,
// artifacts bracketed by `artifact_begin`/`artifact_end` with data frames only inside and sizes
// that match, and the end at `complete` or `error`. A helper that breaks any of this, ends early,
// or overruns the deadline yields a status that says what happened; nothing hangs. The helper
// runs in its own process group, which is killed when the render ends, so neither the helper nor
// the engine processes it started outlive a render.
//
// Thread-safety: a `RenderClient` is immutable after construction; `Render` may be called from
// any number of threads and fibers at once. On a fiber of the toolkit's pool, `Render` never
// blocks the worker thread for long: each of its waits polls and sleeps the fiber. `Fiber::Cancel`
// ends the render with CANCELLED, the helper killed and reaped. The process's signal dispositions
// are never changed: a helper that died before reading its request gives a status, not SIGPIPE.

#ifndef SDK_HTTP_RENDER_CLIENT_CLIENT_H_
#define SDK_HTTP_RENDER_CLIENT_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_client {

// RenderRequest holds every member of the `render` command, with the protocol's defaults; the
// members and their rules are the protocol's table (messages.h).
using RenderRequest = render_protocol::RenderRequest;

// MakeRenderCommand returns the `render` control message for `request` (`EncodeRender`).
inline Json MakeRenderCommand(const RenderRequest& request) {
  return render_protocol::EncodeRender(request);
}

// HelloInfo is what the helper announced about itself.
using HelloInfo = render_protocol::Hello;

// ResponseInfo is the main-frame HTTP response, after all redirects; header names are lower-case,
// values as the server sent them.
using ResponseInfo = render_protocol::Response;

// Snapshot is the picture of the page and the metadata the helper sent with it.
struct Snapshot {
  // png holds the encoded picture: a PNG, or the encoding `mimetype` names ("image/jpeg" for a
  // request's `image_format` "jpeg").
  std::string png;
  std::string mimetype;
  // width and height are in device pixels; pixel_scale is the device pixels per CSS pixel.
  int64_t width = 0;
  int64_t height = 0;
  int64_t tile_count = 0;
  double pixel_scale = 0;
};

// PhaseTimes are the moments of a render, measured from `start` (the helper's start, or for a
// pre-started helper the moment the render took it) when the client saw them. A phase that was
// never reached stays empty.
struct PhaseTimes {
  absl::Time start = absl::InfinitePast();
  std::optional<absl::Duration> hello;
  std::optional<absl::Duration> response;
  // html, text and snapshot are the ends of the artifacts (their `artifact_end`).
  std::optional<absl::Duration> html;
  std::optional<absl::Duration> text;
  std::optional<absl::Duration> snapshot;
  // pdf is the end of the "pdf" artifact.
  std::optional<absl::Duration> pdf;
  // complete is the `complete` message, or the `error` message of a failed render.
  std::optional<absl::Duration> complete;
  // exit is when the helper had exited and been reaped.
  std::optional<absl::Duration> exit;
};

// ExitInfo tells how the helper process ended.
struct ExitInfo {
  // started is false when no process could be started; the other members are then meaningless.
  bool started = false;
  // pid was the helper's process id (already reaped: only for logs).
  int64_t pid = -1;
  // exit_code is the process's exit status, or -1 when a signal ended it.
  int exit_code = -1;
  // signal is the signal that ended the process, or 0.
  int signal = 0;
  // max_rss_kib is the helper's peak resident set in KiB (with the engine processes it waited
  // for), as its exit reported it; 0 when unknown.
  int64_t max_rss_kib = 0;
  // killed_by_client is true when the client had to kill the helper: it overran the deadline,
  // broke the protocol, did not exit after its last message, or the render was cancelled.
  bool killed_by_client = false;
};

// RenderResult is everything one render produced. The members are filled as far as the render
// got, also when `status` is not OK.
struct RenderResult {
  // status is OK after `complete`; the helper's `error` with its own code and message; or the
  // client's account of what went wrong (start-up failure, protocol violation, early exit,
  // deadline, cancellation).
  absl::Status status;
  std::optional<HelloInfo> hello;
  std::optional<ResponseInfo> response;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<Snapshot> snapshot;
  // timed_out: the render's time-out passed and, as the request's `on_timeout` "capture" asked,
  // the page was read as it was then. `status` is OK and the artifacts are there; the page may
  // not have finished loading, nor its waits come true.
  bool timed_out = false;
  // document_url is the URL of the document the html and text are of (`document_url` of the html
  // artifact): the response's `final_url`, unless a script or a meta refresh moved the page on.
  // Empty when the helper did not say.
  std::optional<std::string> document_url;
  // pdf is the page printed with its print styles, when the request asked for it.
  std::optional<std::string> pdf;
  // What the page did: the JSON texts of the "network" and "console" artifacts, when the request
  // asked for them.
  std::optional<std::string> network;
  std::optional<std::string> console;
  // cookies is the "cookies" artifact, with `RenderRequest::return_cookies`: the JSON text of the
  // page's store after the render (session_options.h `ReadCookies` reads it).
  std::optional<std::string> cookies;
  // certificate_errors, with `RenderRequest::ignore_tls_errors` and after `complete`, names the
  // verification failures of the main resource's certificate that were ignored (empty: none).
  std::optional<std::vector<std::string>> certificate_errors;
  PhaseTimes times;
  ExitInfo exit;
  // stderr_tail is the last bytes (at most `ClientOptions::stderr_tail_bytes`) the helper wrote
  // to its standard error.
  std::string stderr_tail;
  // retried_because is OK, or the status of a first helper that failed at start-up
  // (`IsStartupFailure`) and was replaced by a second one, whose render this is; `times`, `exit`
  // and `stderr_tail` are the second helper's.
  absl::Status retried_because;
};

// IsStartupFailure tells whether `result` is a failure of the helper before it rendered anything,
// which may be tried again with a new helper: it was started, and it failed before its `hello`
// (but not by the deadline or a cancellation), or its `error` before any `response` said that no
// display could be had.
bool IsStartupFailure(const RenderResult& result);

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
  // each is replaced as soon as it is taken. A waiting helper holds its engine's processes and
  // their memory. Those still waiting are ended and reaped with the last copy of the client.
  // 0: every render starts its own helper.
  size_t prestarted_helpers = 0;
};

namespace internal {
class HelperPool;
}  // namespace internal

// RenderClient runs one helper per `Render` call: one it starts, or one of its pre-started ones.
// Copies share the pre-started helpers.
class RenderClient {
 public:
  RenderClient() = default;
  // The client starts `options.prestarted_helpers` helpers at once.
  explicit RenderClient(ClientOptions options);

  // Render runs one render to its end. It returns only when the helper has exited and been
  // reaped (or been killed and reaped). May be called on any thread or fiber. On a cancelled
  // fiber it starts nothing; a cancellation that comes once the helper has sent `complete` or
  // `error` keeps that outcome and only cuts the wait for the helper's exit short.
  RenderResult Render(const RenderRequest& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  // RenderOnce is one helper's render of the encoded request `frame`.
  RenderResult RenderOnce(const RenderRequest& request, const std::string& frame,
                          const std::string& path) const;

  ClientOptions options_;
  std::shared_ptr<internal::HelperPool> pool_;
};

// FindHelper resolves the helper program as `ClientOptions::helper_path` describes; NOT_FOUND
// when there is none.
absl::StatusOr<std::string> FindHelper(const std::string& helper_path);

}  // namespace k27::sdk::http::render_client

#endif  // SDK_HTTP_RENDER_CLIENT_CLIENT_H_
