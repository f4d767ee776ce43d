// What one render gives back: everything the helper sent, how far it got, and how its process
// ended. The client fills a `RenderResult` as the helper's frames arrive (its stream checker does
// the filing), and a caller reads it after `RenderClient::Render` returns.
//
//   RenderResult result = client.Render(request);
//   if (result.status.ok()) Use(*result.html, result.snapshot->png);
//   std::cerr << result.stderr_tail;   // there whether or not the render succeeded
//
// Thread-safety: plain values.

#ifndef SDK_HTTP_RENDER_CLIENT_RENDER_RESULT_H_
#define SDK_HTTP_RENDER_CLIENT_RENDER_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::sdk::http::render_client {

// FailureKind tells a crash from the memory cap, a refusal, a kill by the client and the page's
// own failure (render_failure/failure_kind.h).
using FailureKind = render_failure::FailureKind;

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
// pre-started or kept helper the moment the render took it) when the client saw them. A phase that
// was never reached stays empty; `hello` too for a helper's page after its first.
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
  // broke the protocol, did not exit after its last message, the render was cancelled, or its
  // processes went over the memory cap.
  bool killed_by_client = false;
  // peak_memory_bytes is the most the helper's process tree (the helper and the engine's
  // processes) held at once as the client's memory watch read it (render_memory/); 0 when it
  // was never read.
  int64_t peak_memory_bytes = 0;
  // helper_page is which page of its helper this render was: 1 for a helper's first
  // (`ClientOptions::pages_per_helper`).
  int64_t helper_page = 0;
  // kept: the helper did not end with this render but waits for its next page; `exit_code`,
  // `signal` and `max_rss_kib` are then unknown, and `times.exit` is empty.
  bool kept = false;
};

// RenderResult is everything one render produced. The members are filled as far as the render
// got, also when `status` is not OK.
struct RenderResult {
  // status is OK after `complete`; the helper's `error` with its own code and message; or the
  // client's account of what went wrong (start-up failure, protocol violation, early exit,
  // deadline, cancellation).
  absl::Status status;
  // failure_kind is the kind of `status`: kNone when it is OK; otherwise what the client did
  // (kOutOfMemory at the memory cap, kKilled at the deadline or on a cancellation), a helper that
  // failed to start (kStartup), the kind the helper's `error` named, a helper that died in the
  // middle (kCrash), and else kPage.
  FailureKind failure_kind = FailureKind::kNone;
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
  // still_navigating: the page had started a navigation of its own when it was read (`navigating`
  // of the html artifact), so the document saved is the one it was leaving.
  bool still_navigating = false;
  // pdf is the page printed with its print styles, when the request asked for it.
  std::optional<std::string> pdf;
  // What the page did: the JSON texts of the "network" and "console" artifacts, when the request
  // asked for them.
  std::optional<std::string> network;
  std::optional<std::string> console;
  // cookies is the "cookies" artifact, with `RenderRequest::return_cookies`: the JSON text of the
  // page's store after the render (session_options.h `ReadCookies` reads it).
  std::optional<std::string> cookies;
  // script_results is the "script_results" artifact, with `RenderRequest::return_script_results`:
  // a JSON array of what each script gave, in the order they ran.
  std::optional<std::string> script_results;
  // storage_state is the "storage_state" artifact, with `RenderRequest::return_storage_state`: the
  // JSON text of the store's cookies and the origins' localStorage (storage_state.h reads it), to
  // give to a later render as its `storage_state`.
  std::optional<std::string> storage_state;
  // incomplete_artifacts are the roles of the artifacts that a page that failed sent as far as
  // they went (their `artifact_begin` said `incomplete`), before its `error`: the evidence of
  // what it did until then. Empty for a complete render.
  std::vector<std::string> incomplete_artifacts;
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

}  // namespace k27::sdk::http::render_client

#endif  // SDK_HTTP_RENDER_CLIENT_RENDER_RESULT_H_
