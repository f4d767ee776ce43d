// The failures that the engine reports only as events, each told apart with its own code, message
// and kind: the end of the page's web process (a crash, the memory cap, the engine's refusal of a
// redirect) and a failed main load (a refused scheme or port, or the page's own network failure).
// Before, all of them read UNAVAILABLE "WebKit content process terminated" or the engine's words,
// and a parent retried a memory kill or a redirect to file: as if it were a crash.
//
//   Failure failure = WebProcessEnded(WebProcessEnd::kCrashed, progress, memory);
//   WriteError(sink, failure.status, failure.kind);
//
// Thread-safety: plain functions.

#ifndef HELPERS_WEB_RENDER_FAILURE_CLASSIFICATION_H_
#define HELPERS_WEB_RENDER_FAILURE_CLASSIFICATION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::web_render {

using FailureKind = ::k27::sdk::http::render_failure::FailureKind;

// Failure is a render's failure with its kind.
struct Failure {
  FailureKind kind = FailureKind::kPage;
  absl::Status status;
};

// WebProcessEnd is the engine's reason for the end of the page's web process.
enum class WebProcessEnd {
  kCrashed,              // also the engine's own end of a process it found misbehaving
  kExceededMemoryLimit,  // the engine's memory limit
  kTerminatedByApi,      // asked for through the engine's interface
};

// PageProgress is how far the page had got when its web process ended.
struct PageProgress {
  // main_request_sent: the main request had gone out (the load had started).
  bool main_request_sent = false;
  // response_received: the main response had come.
  bool response_received = false;
};

// MemoryCap is the render's memory cap as the helper's own watch keeps it.
struct MemoryCap {
  int64_t cap_mib = 0;
  // exceeded: the watch ended the page's processes for holding more.
  bool exceeded = false;
};

// WebProcessEnded is the failure of a render whose web process ended for `end`:
//  - out-of-memory, RESOURCE_EXHAUSTED naming the cap, when the watch ended it or the engine's
//    limit did;
//  - policy, PERMISSION_DENIED, when it ended while the main request was out and before its
//    response: no script of the page has run by then, and the engine ends the process so when
//    the main request is redirected to a URL it refuses (a file: URL), without any other word;
//  - crash, UNAVAILABLE, otherwise.
Failure WebProcessEnded(WebProcessEnd end, const PageProgress& progress, const MemoryCap& memory);

// LoadError is the engine's error for a failed main load.
struct LoadError {
  // policy: the error is one of the engine's policy errors, `code` among them (103: the port is
  // refused, which the engine also says of a redirect to a data: URL).
  bool policy = false;
  // network: the error is the network's: a connection refused, reset or timed out, a name that
  // does not resolve (not a cancellation, nor a certificate that fails verification).
  bool network = false;
  int code = 0;
  // url is the URL whose load failed (after redirects), description the engine's words.
  std::string url;
  std::string description;
  // refusal is the helper's own refusal of the host the load needed (its egress point's, with
  // private networks blocked), which says which host and why where the engine only says that
  // the connection ended: PERMISSION_DENIED for a host inside, UNAVAILABLE for one it could not
  // reach.
  std::optional<absl::Status> refusal = std::nullopt;
};

// The engine's policy error for a port it refuses.
inline constexpr int kRestrictedPortError = 103;

// MainLoadFailed is the failure of a main load that failed with `error`: the egress point's
// `refusal` when there is one (policy for PERMISSION_DENIED, network otherwise); policy,
// PERMISSION_DENIED, for a URL of another scheme than http and https or a refused port
// (`redirected`: a redirect of the main request led there); network, UNAVAILABLE with the
// engine's words, for an error of the network; otherwise of kind page, UNAVAILABLE with the
// engine's words, as before.
Failure MainLoadFailed(const LoadError& error, bool redirected);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_FAILURE_CLASSIFICATION_H_
