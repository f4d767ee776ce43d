#include "sdk/http/render_failure/failure_kind.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::sdk::http::render_failure {
namespace {

// Only what a second helper may not repeat is tried again: never a page that went over its memory
// cap, a navigation the rules refuse, a render its parent ended or a machine that cannot sandbox.
// A network failure is tried again only when the caller asked for tries.
TEST(FailureKindTest, OnlyCrashesAndFailedStartsAreRetried) {
  struct Case {
    FailureKind kind;
    bool retried;
    bool retried_when_asked;
  };
  const std::vector<Case> cases = {
      {FailureKind::kNone, false, false},        {FailureKind::kStartup, true, true},
      {FailureKind::kCrash, true, true},         {FailureKind::kOutOfMemory, false, false},
      {FailureKind::kKilled, false, false},      {FailureKind::kPolicy, false, false},
      {FailureKind::kEnvironment, false, false}, {FailureKind::kNetwork, false, true},
      {FailureKind::kPage, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FailureKindName(c.kind)));
    EXPECT_EQ(IsRetried(c.kind), c.retried);
    EXPECT_EQ(IsRetriedWhenAsked(c.kind), c.retried_when_asked);
  }
}

// The name on the wire reads back as its kind; a name this build does not know, or none, reads
// as no kind at all, so that a parent falls back to the code.
TEST(FailureKindTest, NamesReadBackAndUnknownNamesReadAsNone) {
  for (FailureKind kind : {FailureKind::kStartup, FailureKind::kCrash, FailureKind::kOutOfMemory,
                           FailureKind::kKilled, FailureKind::kPolicy, FailureKind::kEnvironment,
                           FailureKind::kNetwork, FailureKind::kPage}) {
    SCOPED_TRACE(std::string(FailureKindName(kind)));
    EXPECT_FALSE(FailureKindName(kind).empty());
    EXPECT_EQ(ParseFailureKind(FailureKindName(kind)), kind);
  }
  for (const char* name : {"", "Crash", "oom", "timeout"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseFailureKind(name), std::nullopt);
  }
}

TEST(FailureKindTest, TheMemoryCapStatusNamesTheCapAndTheMember) {
  absl::Status status = MemoryCapExceeded(2048);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_NE(status.message().find("2048 MiB"), absl::string_view::npos) << status;
  EXPECT_NE(status.message().find("max_memory_mb"), absl::string_view::npos) << status;
}

}  // namespace
}  // namespace k27::sdk::http::render_failure
