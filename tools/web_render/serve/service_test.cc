/*
 * Covers three functions of the service: the HTTP status that answers a render's status code, the
 * comparison of a presented token with the expected one, and the reading of a token from an
 * authorization value. Each test loops over its inputs and traces them, so a failure names the
 * input.
 */
#include "tools/web_render/serve/service.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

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
  // Each differs from the token in one way: empty, a character short, one too many, another case,
  // another last character, or doubled. A prefix match would not pass.
  for (const char* wrong : {"", "s3cret-toke", "s3cret-tokenX", "S3cret-token", "s3cret-tokem",
                            "s3cret-tokens3cret-token"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(TokenMatches(wrong, "s3cret-token"));
  }
  // No token expected is no token that matches.
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST(BearerToken, TheSchemeInAnyCase) {
  // Extra spaces around the token are dropped, and a scheme with nothing after it yields no token,
  // not an empty one.
  struct Case {
    std::string authorization;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer s3cret", "s3cret"},    {"bearer s3cret", "s3cret"},
      {"BEARER s3cret", "s3cret"},    {"bEaReR   s3cret ", "s3cret"},
      {"Bearer", std::nullopt},       {"Bearer ", std::nullopt},
      {"Bearers3cret", std::nullopt}, {"Basic czNjcmV0", std::nullopt},
      {"s3cret", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    std::optional<absl::string_view> token = BearerToken(c.authorization);
    // An assertion, not an expectation: if only the parser found a token, going on would
    // dereference the row's empty optional.
    ASSERT_EQ(token.has_value(), c.token.has_value());
    if (token.has_value()) {
      EXPECT_EQ(*token, *c.token);
    }
  }
}

}  // namespace
}  // namespace k27::tools::web_render
