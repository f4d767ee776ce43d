/*
 * Checks LeavesHelperFit with a table of page ends. Several cases share a status code and differ
 * only in the kind, which shows where the code decides alone and where the helper's word is
 * needed.
 */
#include "sdk/http/render_failure/helper_reuse.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::sdk::http::render_failure {
namespace {

TEST(LeavesHelperFitTest, OnlyEndsTheHelperFollowedToTheirEnd) {
  using Code = absl::StatusCode;
  struct Case {
    std::string name;
    // An empty PageEnd is a plain completed page: code kOk, no kind and no time-out.
    PageEnd end;
    bool fit;
  };
  // UNAVAILABLE is fit with kPage but unfit with kCrash or no kind, while RESOURCE_EXHAUSTED is
  // fit with no kind but unfit with kOutOfMemory. The time-out case names kPage and is still
  // unfit, because its code is tested before the kind.
  const std::vector<Case> cases = {
      {"completed", {}, true},
      {"read as it was at its time-out", {.timed_out = true}, false},
      {"refused before anything loaded", {.code = Code::kInvalidArgument}, true},
      {"timed out", {.code = Code::kDeadlineExceeded, .kind = FailureKind::kPage}, false},
      {"an engine failure", {.code = Code::kInternal}, false},
      {"a refused navigation, named",
       {.code = Code::kPermissionDenied, .kind = FailureKind::kPolicy},
       true},
      {"a refused navigation, unnamed", {.code = Code::kPermissionDenied}, true},
      {"a limit of the request, unnamed", {.code = Code::kResourceExhausted}, true},
      {"a server that could not be reached",
       {.code = Code::kUnavailable, .kind = FailureKind::kPage},
       true},
      {"a crash of the web process",
       {.code = Code::kUnavailable, .kind = FailureKind::kCrash},
       false},
      {"UNAVAILABLE without a kind: a crash cannot be ruled out",
       {.code = Code::kUnavailable},
       false},
      {"over the memory cap",
       {.code = Code::kResourceExhausted, .kind = FailureKind::kOutOfMemory},
       false},
      {"a sandbox that cannot start",
       {.code = Code::kFailedPrecondition, .kind = FailureKind::kEnvironment},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeavesHelperFit(c.end), c.fit);
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_failure
