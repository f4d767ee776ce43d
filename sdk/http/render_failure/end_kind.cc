/*
 * Picks one FailureKind for a RenderEnd by the first test that matches, so the order of the tests
 * is the precedence between them.
 */
#include "sdk/http/render_failure/end_kind.h"

namespace k27::sdk::http::render_failure {

FailureKind ClassifyEnd(const RenderEnd& end) {
  if (end.status.ok()) return FailureKind::kNone;
  switch (end.parent_action) {
    case ParentAction::kMemoryCap:
      return FailureKind::kOutOfMemory;
    case ParentAction::kDeadline:
    case ParentAction::kCancelled:
      return FailureKind::kKilled;
    case ParentAction::kNone:
      break;
  }
  if (end.startup_failure) return FailureKind::kStartup;
  if (end.helper_kind.has_value() && *end.helper_kind != FailureKind::kNone) {
    return *end.helper_kind;
  }
  // Reached only when the helper named no failure: one that said kPolicy and then died stays
  // kPolicy.
  if (end.helper_died) return FailureKind::kCrash;
  return FailureKind::kPage;
}

}  // namespace k27::sdk::http::render_failure
