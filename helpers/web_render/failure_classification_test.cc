/*
 * Runs the two classifiers over tables of engine events and checks the kind, the status code and a
 * telling part of the message of each failure. Different causes can look alike in what the engine
 * reports, so several rows are near twins: a crash with and without a response, or the port error
 * with a data: URL and with an http one. Changing the order of the checks in either function can
 * show up here as a row of the wrong kind.
 */
#include "helpers/web_render/failure_classification.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

using ::testing::HasSubstr;

TEST(WebProcessEndedTest, TellsTheMemoryCapAndARefusedRedirectFromACrash) {
  struct Case {
    std::string name;
    WebProcessEnd end;
    PageProgress progress;
    MemoryCap memory;
    FailureKind kind;
    absl::StatusCode code;
    std::string message;
  };
  // The first row reports kCrashed with `exceeded` set and must still be out-of-memory, which
  // holds the memory check in first place. The rows that say kCrashed under a cap of 2048 differ
  // in progress alone: a request sent with no response is policy, while both flags set, or
  // neither, is a crash.
  const std::vector<Case> cases = {
      {"the helper's watch ended it: the engine says crashed",
       WebProcessEnd::kCrashed,
       {.main_request_sent = true, .response_received = true},
       {.cap_mib = 512, .exceeded = true},
       FailureKind::kOutOfMemory,
       absl::StatusCode::kResourceExhausted,
       "memory cap of 512 MiB"},
      {"the engine's own memory limit",
       WebProcessEnd::kExceededMemoryLimit,
       {.main_request_sent = true, .response_received = true},
       {.cap_mib = 2048},
       FailureKind::kOutOfMemory,
       absl::StatusCode::kResourceExhausted,
       "2048 MiB"},
      // A redirect to file: ends the web process before any script of the page could run.
      {"ended while the main request was out",
       WebProcessEnd::kCrashed,
       {.main_request_sent = true, .response_received = false},
       {.cap_mib = 2048},
       FailureKind::kPolicy,
       absl::StatusCode::kPermissionDenied,
       "such as one to a file: URL"},
      {"a crash of the page",
       WebProcessEnd::kCrashed,
       {.main_request_sent = true, .response_received = true},
       {.cap_mib = 2048},
       FailureKind::kCrash,
       absl::StatusCode::kUnavailable,
       "web process crashed after the main response"},
      {"a crash before anything was asked for",
       WebProcessEnd::kCrashed,
       {},
       {.cap_mib = 2048},
       FailureKind::kCrash,
       absl::StatusCode::kUnavailable,
       "before the main response"},
      {"ended through the engine's interface",
       WebProcessEnd::kTerminatedByApi,
       {.main_request_sent = true, .response_received = true},
       {.cap_mib = 2048},
       FailureKind::kCrash,
       absl::StatusCode::kUnavailable,
       "was terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure failure = WebProcessEnded(c.end, c.progress, c.memory);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.status.code(), c.code);
    // Only a part of the message is compared, so the words around it may change, but a fact such
    // as the cap of 512 MiB may not drop out.
    EXPECT_THAT(std::string(failure.status.message()), HasSubstr(c.message));
  }
}

TEST(MainLoadFailedTest, RefusedSchemesAndPortsArePolicyTheNetworksOwnAndTheRestThePages) {
  struct Case {
    std::string name;
    LoadError error;
    FailureKind kind;
    absl::StatusCode code;
    std::string message;
  };
  // The data: row carries the same code as the port rows, yet its message must name the URL, so
  // the scheme has to be looked at first. Ports 6000 and 1234 go through the same branch: the
  // second is a port that CheckMainNavigation accepts, and its message is built in MainLoadFailed.
  // The row with code 104 has `policy` set and is still of kind page, because a policy error
  // counts as policy only with kRestrictedPortError.
  const std::vector<Case> cases = {
      // The engine's words for a redirect to data: are those of a refused port.
      {"a redirect to data:",
       {.policy = true,
        .code = kRestrictedPortError,
        .url = "data:text/html,<p>hi</p>",
        .description = "Not allowed to use restricted network port"},
       FailureKind::kPolicy,
       absl::StatusCode::kPermissionDenied,
       "redirect of the main request to data:text/html"},
      {"a redirect to javascript:",
       {.url = "javascript:alert(1)",
        .description = "Redirection to URL with a scheme that is not HTTP(S)"},
       FailureKind::kPolicy,
       absl::StatusCode::kPermissionDenied,
       "javascript:alert(1)"},
      {"a redirect to a refused port",
       {.policy = true,
        .code = kRestrictedPortError,
        .url = "http://127.0.0.1:6000/",
        .description = "Not allowed to use restricted network port"},
       FailureKind::kPolicy,
       absl::StatusCode::kPermissionDenied,
       "port 6000"},
      {"a port the engine refuses beyond the known list",
       {.policy = true,
        .code = kRestrictedPortError,
        .url = "http://127.0.0.1:1234/",
        .description = "Not allowed to use restricted network port"},
       FailureKind::kPolicy,
       absl::StatusCode::kPermissionDenied,
       "port 1234"},
      {"the network failed",
       {.network = true,
        .url = "http://127.0.0.1:8/",
        .description = "Could not connect: Connection refused"},
       FailureKind::kNetwork,
       absl::StatusCode::kUnavailable,
       "Could not connect"},
      {"a certificate that fails verification is the page's",
       {.url = "https://127.0.0.1:8443/", .description = "Unacceptable TLS certificate"},
       FailureKind::kPage,
       absl::StatusCode::kUnavailable,
       "TLS certificate"},
      {"another policy error keeps the engine's words",
       {.policy = true,
        .code = 104,
        .url = "http://example.com/",
        .description = "The URL was blocked by a content blocker"},
       FailureKind::kPage,
       absl::StatusCode::kUnavailable,
       "content blocker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is judged as the end of a redirect. The flag goes no further than
    // CheckMainNavigation, which is where the words "redirect of the main request" in the first
    // row come from; the network and page rows do not depend on it.
    Failure failure = MainLoadFailed(c.error, /*redirected=*/true);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.status.code(), c.code);
    EXPECT_THAT(std::string(failure.status.message()), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace k27::web_render
