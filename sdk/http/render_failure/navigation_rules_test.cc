/*
 * Checks the rules for main navigations at two levels: the whole decision with its message, and
 * the port parsing and port table it rests on. Refusals are matched by a part of their text, so a
 * change of wording in CheckMainNavigation can fail these tests.
 */
#include "sdk/http/render_failure/navigation_rules.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::sdk::http::render_failure {
namespace {

using ::testing::HasSubstr;

TEST(CheckMainNavigationTest, RefusesOtherSchemesAndTheEnginesRefusedPorts) {
  struct Case {
    std::string url;
    bool redirected;
    // want is empty for a navigation that is allowed, else a part of the refusal's message.
    std::string want;
  };
  // 5015 characters, far over the 120 that a message shows.
  const std::string long_data = "data:text/html," + std::string(5000, 'a');
  // The cases cover both wordings, for a URL asked for and for a redirect, and schemes in
  // capitals. A URL without a scheme is refused like one with a wrong scheme.
  const std::vector<Case> cases = {
      {"http://example.com/", false, ""},
      {"HTTPS://example.com:8443/x", true, ""},
      {"about:blank", false, ""},
      {"http://h:/", false, ""},
      {"file:///etc/passwd", true,
       "refuses the redirect of the main request to file:///etc/passwd: only http and https"},
      {"javascript:alert(1)", true, "to javascript:alert(1)"},
      {"data:text/html,<p>hi</p>", false, "refuses to load data:text/html,<p>hi</p>"},
      {"example.com/no-scheme", false, "refuses to load example.com/no-scheme"},
      {"http://127.0.0.1:6000/", false,
       "the engine refuses to connect to port 6000, which browsers block as unsafe"},
      {"http://u:p@h:25/x", true, "port 25, which browsers block as unsafe (a redirect"},
      {"http://[::1]:10080/", false, "port 10080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    absl::Status status = CheckMainNavigation(c.url, c.redirected);
    if (c.want.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      // An allowed navigation has no refusal to look at, so the checks below are passed over.
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.want));
  }
  // A data: URL of megabytes is cut in the message.
  absl::Status status = CheckMainNavigation(long_data, true);
  EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
  // The message holds the first 120 characters of the URL, "data:text/html," and 105 times 'a',
  // plus the fixed text around them. The bound leaves room for that but not for the whole URL.
  EXPECT_LT(status.message().size(), 300u);
  EXPECT_THAT(std::string(status.message()), HasSubstr("data:text/html,aaa"));
}

TEST(UrlPortTest, ThePortAUrlNamesOrItsSchemesDefault) {
  struct Case {
    std::string url;
    int port;
  };
  // Each part that can hide or imitate a port has a case: user information, a query with a colon,
  // and IPv6 brackets with and without a port. The last two give -1 for different reasons: "abc"
  // is no number, and "h:80" has no "://".
  for (const Case& c : std::vector<Case>{{"http://h/", 80},
                                         {"HTTPS://h", 443},
                                         {"http://u:p@h:6000/x", 6000},
                                         {"http://h:8080?q=:1", 8080},
                                         {"http://[::1]:10080/", 10080},
                                         {"http://[::1]/", 80},
                                         {"http://h:/", 80},
                                         {"http://h:abc/", -1},
                                         {"h:80", -1}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlPort(c.url), c.port);
  }
  // Two ports from the table and two common HTTP ports outside it.
  EXPECT_TRUE(IsPortTheEngineRefuses(6000));
  EXPECT_TRUE(IsPortTheEngineRefuses(25));
  EXPECT_FALSE(IsPortTheEngineRefuses(80));
  EXPECT_FALSE(IsPortTheEngineRefuses(8080));
}

}  // namespace
}  // namespace k27::sdk::http::render_failure
