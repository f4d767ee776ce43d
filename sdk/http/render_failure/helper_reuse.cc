#include "sdk/http/render_failure/helper_reuse.h"

namespace k27::sdk::http::render_failure {

bool LeavesHelperFit(const PageEnd& end) {
  switch (end.code) {
    case absl::StatusCode::kOk:
      // A page read at its time-out was cut off in the middle of whatever it was doing.
      return !end.timed_out;
    case absl::StatusCode::kInvalidArgument:
      // Refused before anything loaded.
      return true;
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kInternal:
    case absl::StatusCode::kUnknown:
    case absl::StatusCode::kDataLoss:
    case absl::StatusCode::kAborted:
      return false;
    default:
      break;
  }
  if (!end.kind.has_value()) {
    // Without the helper's word, only the codes that no crash, kill or broken engine gives: a
    // refused navigation and a limit of the request. A crash of the web process is UNAVAILABLE,
    // like a server that could not be reached, and the two cannot be told apart.
    return end.code == absl::StatusCode::kPermissionDenied ||
           end.code == absl::StatusCode::kResourceExhausted;
  }
  switch (*end.kind) {
    case FailureKind::kPolicy:
    case FailureKind::kPage:
    // The page's server could not be reached: the engine is as it was.
    case FailureKind::kNetwork:
      return true;
    case FailureKind::kNone:
    case FailureKind::kStartup:
    case FailureKind::kCrash:
    case FailureKind::kOutOfMemory:
    case FailureKind::kKilled:
    case FailureKind::kEnvironment:
      return false;
  }
  return false;
}

}  // namespace k27::sdk::http::render_failure
