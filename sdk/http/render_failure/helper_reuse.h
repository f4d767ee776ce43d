// Which ends of a page leave a helper that renders many pages fit for the next one. A page that
// ended under the helper's control (it completed, its request was refused before anything loaded,
// or it failed in a way the helper followed to its end: a navigation the rules refuse, a limit of
// the request, a server that could not be reached) leaves nothing of itself behind, since its
// view, its session and its web process go with it. Any other end leaves the helper's state in
// doubt: a web process that crashed or was killed, a time-out that cut a step short, a page read
// as it was at its time-out, an engine that failed. Such a helper is replaced. The helper and the
// client apply the one rule: the helper retires after such a page, and the client never hands it
// another.
//
//   PageEnd end{.code = status.code(), .kind = kind_the_error_named};
//   if (!LeavesHelperFit(end)) ...;   // end the helper; the next page gets a new one
//
// Thread-safety: plain values and functions.

#ifndef SDK_HTTP_RENDER_FAILURE_HELPER_REUSE_H_
#define SDK_HTTP_RENDER_FAILURE_HELPER_REUSE_H_

#include <optional>

#include "absl/status/status.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::sdk::http::render_failure {

// PageEnd is how one page of a helper ended, as its last frame says.
struct PageEnd {
  // code is OK for a `complete`, the `error`'s code otherwise.
  absl::StatusCode code = absl::StatusCode::kOk;
  // kind is the kind the `error` named, when it named one this build knows.
  std::optional<FailureKind> kind;
  // timed_out: a `complete` of a page read as it was at its time-out.
  bool timed_out = false;
};

// LeavesHelperFit tells whether the helper of a page that ended as `end` may render another.
bool LeavesHelperFit(const PageEnd& end);

}  // namespace k27::sdk::http::render_failure

#endif  // SDK_HTTP_RENDER_FAILURE_HELPER_REUSE_H_
