/*
 * Checks the precedence in ClassifyEnd with a table of ends. Some of them set two facts that point
 * to different kinds, so that only the right order of tests gives the wanted one.
 */
#include "sdk/http/render_failure/end_kind.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::sdk::http::render_failure {
namespace {

TEST(ClassifyEndTest, TheParentsOwnActionComesFirstThenTheHelpersWord) {
  struct Case {
    std::string name;
    // Fields that a case leaves out keep the defaults of RenderEnd: no parent action, no helper
    // kind and both flags false.
    RenderEnd end;
    FailureKind want;
  };
  // Shared by cases that want different kinds: with this one status the end is kOutOfMemory,
  // kStartup, kCrash or kPage, depending on the other fields alone.
  const absl::Status unavailable = absl::UnavailableError("x");
  const std::vector<Case> cases = {
      {"a render that completed",
       {.status = absl::OkStatus(), .helper_died = true},
       FailureKind::kNone},
      // The web process the watch killed was reported as a crash by the helper just before.
      {"killed at the memory cap after the helper said crash",
       {.status = unavailable,
        .helper_kind = FailureKind::kCrash,
        .parent_action = ParentAction::kMemoryCap},
       FailureKind::kOutOfMemory},
      {"killed at the memory cap with no word from the helper",
       {.status = unavailable, .parent_action = ParentAction::kMemoryCap, .helper_died = true},
       FailureKind::kOutOfMemory},
      {"killed at the deadline",
       {.status = absl::DeadlineExceededError("x"), .parent_action = ParentAction::kDeadline},
       FailureKind::kKilled},
      {"cancelled",
       {.status = absl::CancelledError("x"), .parent_action = ParentAction::kCancelled},
       FailureKind::kKilled},
      {"a failed start-up that reads UNAVAILABLE",
       {.status = unavailable, .startup_failure = true},
       FailureKind::kStartup},
      {"the helper named the kind",
       {.status = absl::PermissionDeniedError("x"), .helper_kind = FailureKind::kPolicy},
       FailureKind::kPolicy},
      {"the helper died in the middle of the render",
       {.status = unavailable, .helper_died = true},
       FailureKind::kCrash},
      {"an older helper's network failure, with no kind",
       {.status = unavailable},
       FailureKind::kPage},
  };
  for (const Case& c : cases) {
    // Names the case in a failure's output, since all cases share the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyEnd(c.end), c.want);
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_failure
