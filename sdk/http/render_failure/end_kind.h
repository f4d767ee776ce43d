// The kind of a render's end as its parent saw it: what the helper said (its `error` and the kind
// it named), what the parent did (ended the render at its deadline, on a cancellation, or at the
// memory cap) and how the helper's process ended. The parent's own action decides first: a
// helper killed at the memory cap may have written a crash of its web process just before.
//
//   RenderEnd end;
//   end.status = result.status;
//   end.parent_action = watch->exceeded() ? ParentAction::kMemoryCap : ParentAction::kNone;
//   FailureKind kind = ClassifyEnd(end);
//
// Thread-safety: plain values and functions.

#ifndef SDK_HTTP_RENDER_FAILURE_END_KIND_H_
#define SDK_HTTP_RENDER_FAILURE_END_KIND_H_

#include <optional>

#include "absl/status/status.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::sdk::http::render_failure {

// ParentAction is what the parent did to end a render before its last message.
enum class ParentAction {
  kNone,
  kDeadline,   // the render's deadline passed; the helper was killed
  kCancelled,  // the render was cancelled; the helper was killed
  kMemoryCap,  // the helper's processes held more than the memory cap; they were killed
};

// RenderEnd is what the parent knows of a render that ended.
struct RenderEnd {
  // status is the render's status as the parent tells it (OK for a render that completed).
  absl::Status status;
  // helper_kind is the kind the helper's `error` named, when it named one this build knows.
  std::optional<FailureKind> helper_kind;
  ParentAction parent_action = ParentAction::kNone;
  // startup_failure: the helper could not be started, or failed before it rendered anything
  // (the client's IsStartupFailure).
  bool startup_failure = false;
  // helper_died: the helper's output ended before its last message (a signal, an abort, an exit
  // in the middle of the render).
  bool helper_died = false;
};

// ClassifyEnd is the kind of `end`: kNone for a render that completed, then by the parent's
// action, a failed start-up, the helper's word, a helper that died; kPage for the rest.
FailureKind ClassifyEnd(const RenderEnd& end);

}  // namespace k27::sdk::http::render_failure

#endif  // SDK_HTTP_RENDER_FAILURE_END_KIND_H_
