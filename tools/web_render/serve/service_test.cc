/*
 * Checks the two free functions of the service, the status mapping and the token comparison, which
 * need no server, client or helper.
 */
#include "tools/web_render/serve/service.h"

#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

// kDataLoss has no case of its own in the mapping and stands for the codes that fall to the
// default of 500.
TEST(HttpStatusFor, EachCodeOfARender) {
  struct Case {
    absl::StatusCode code;
    int status;
  } cases[] = {
      {absl::StatusCode::kOk, 200},
      {absl::StatusCode::kInvalidArgument, 400},
      {absl::StatusCode::kPermissionDenied, 403},
      {absl::StatusCode::kResourceExhausted, 422},
      {absl::StatusCode::kInternal, 500},
      {absl::StatusCode::kUnimplemented, 501},
      {absl::StatusCode::kUnavailable, 502},
      {absl::StatusCode::kCancelled, 503},
      {absl::StatusCode::kDeadlineExceeded, 504},
      {absl::StatusCode::kDataLoss, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StatusCodeToString(c.code));
    EXPECT_EQ(HttpStatusFor(c.code), c.status);
  }
}

TEST(TokenMatches, OnlyTheWholeToken) {
  EXPECT_TRUE(TokenMatches("s3cret-token", "s3cret-token"));
  // Covers an empty guess, a prefix, an extra byte, a change at either end, and the token doubled,
  // which only the length check can refuse.
  for (const char* wrong : {"", "s3cret-toke", "s3cret-tokenX", "S3cret-token", "s3cret-tokem",
                            "s3cret-tokens3cret-token"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(TokenMatches(wrong, "s3cret-token"));
  }
  // No token expected is no token that matches.
  EXPECT_FALSE(TokenMatches("", ""));
}

}  // namespace
}  // namespace k27::tools::web_render
