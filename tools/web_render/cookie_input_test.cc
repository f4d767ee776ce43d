/*
 * Checks the cookie parsers by calling them on literal text and comparing the fields of the
 * result, or the status code and message of a refusal. The cases for `--cookie` pass a fixed
 * clock, so expiry times can be compared exactly. The file cases hand their text straight to
 * `ParseCookieFile`; `ReadCookieFile` is called just once, for a path that cannot be opened.
 */
#include "tools/web_render/cookie_input.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const absl::Time kNow = absl::FromUnixSeconds(1800000000);

// The input mixes spacing and letter case on purpose: white space around the name and value goes,
// the space inside "a b" stays, and "path" works as well as "Domain". SameSite keeps the user's
// spelling, "strict".
TEST(CookieOption, ReadsTheAttributesOfASetCookieHeader) {
  absl::StatusOr<Cookie> cookie = ParseCookieOption(
      " sid = a b ; Domain=.example.com; path=/app; Secure; HttpOnly; SameSite=strict; "
      "Max-Age=60",
      kNow);
  ASSERT_TRUE(cookie.ok()) << cookie.status();
  EXPECT_EQ(cookie->name, "sid");
  EXPECT_EQ(cookie->value, "a b");
  EXPECT_EQ(cookie->domain, ".example.com");
  EXPECT_EQ(cookie->path, "/app");
  EXPECT_TRUE(cookie->secure && cookie->http_only);
  EXPECT_EQ(cookie->same_site, "strict");
  EXPECT_EQ(cookie->expires, 1800000060);

  absl::StatusOr<Cookie> dated =
      ParseCookieOption("a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT", kNow);
  ASSERT_TRUE(dated.ok()) << dated.status();
  // Expires is an absolute date, so `kNow` plays no part in this number.
  EXPECT_EQ(dated->expires, 1792567680);
  absl::StatusOr<Cookie> plain = ParseCookieOption("a=", kNow);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->domain, "");
  EXPECT_EQ(plain->expires, std::nullopt);
}

TEST(CookieOption, RefusalsNeverRepeatTheValue) {
  // Each text stops at a different point: the first two at the search for "=", the Max-Age,
  // Expires and Colour ones inside the attribute loop, and "a b", "Path=app" and
  // "SameSite=Sometimes" at the final check of the whole cookie. A new refusal message belongs in
  // this list, with "secret-1" as its value.
  for (const char* text : {"novalue", "=secret-1", "a b=secret-1", "n=secret-1; Max-Age=soon",
                           "n=secret-1; Expires=tomorrow", "n=secret-1; Colour=blue",
                           "n=secret-1; Path=app", "n=secret-1; SameSite=Sometimes"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<Cookie> cookie = ParseCookieOption(text, kNow);
    EXPECT_EQ(cookie.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(cookie.status().message()), Not(HasSubstr("secret-1")));
  }
}

TEST(CookieFile, ReadsTheCookiesTxtFormat) {
  // Line endings are mixed to show that "\r" is stripped, and the last line has only six fields,
  // its empty value written without a tab. Five lines give three cookies, since the comment and
  // the blank line are skipped.
  const std::string text =
      "# Netscape HTTP Cookie File\r\n"
      "\n"
      ".example.com\tTRUE\t/\tFALSE\t1798761600\tsession\tabc\r\n"
      "#HttpOnly_example.org\tFALSE\t/app\tTRUE\t0\ttoken\txyz\n"
      "example.net\tFALSE\t/\tFALSE\t0\tempty\n";
  absl::StatusOr<std::vector<Cookie>> cookies = ParseCookieFile(text, "cookies.txt");
  ASSERT_TRUE(cookies.ok()) << cookies.status();
  ASSERT_EQ(cookies->size(), 3u);
  EXPECT_EQ((*cookies)[0].domain, ".example.com");
  EXPECT_EQ((*cookies)[0].expires, 1798761600);
  EXPECT_EQ((*cookies)[0].value, "abc");
  EXPECT_FALSE((*cookies)[0].http_only);
  EXPECT_EQ((*cookies)[1].domain, "example.org");
  EXPECT_EQ((*cookies)[1].path, "/app");
  EXPECT_TRUE((*cookies)[1].http_only && (*cookies)[1].secure);
  EXPECT_EQ((*cookies)[1].expires, std::nullopt);
  EXPECT_EQ((*cookies)[2].value, "");
}

TEST(CookieFile, ReadsWhatSaveCookiesWrites) {
  const std::vector<Cookie> saved = {{.name = "a",
                                      .value = "1",
                                      .domain = "127.0.0.1",
                                      .path = "/",
                                      .secure = false,
                                      .http_only = true,
                                      .expires = 1798761600,
                                      .same_site = "Lax"}};
  const std::string text = ::k27::sdk::http::render_protocol::EncodeCookies(saved).dump(2);
  // The newline and space put in front show that white space before the "[" does not turn the text
  // into the cookies.txt format.
  absl::StatusOr<std::vector<Cookie>> cookies = ParseCookieFile("\n " + text, "saved.json");
  ASSERT_TRUE(cookies.ok()) << cookies.status();
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].same_site, "Lax");
  EXPECT_TRUE((*cookies)[0].http_only);
  EXPECT_EQ((*cookies)[0].expires, 1798761600);
}

TEST(CookieFile, FaultsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"# c\nexample.com\tTRUE\t/\n", "f:2: a cookie line has 7 fields"},
      {"example.com\tyes\t/\tFALSE\t0\tn\tv\n", "f:1: the subdomains and secure fields"},
      {"example.com\tTRUE\t/\tFALSE\tsoon\tn\tv\n", "f:1: the expiry is seconds"},
      {"\tTRUE\t/\tFALSE\t0\tn\tv\n", "f:1: a cookie line names its domain"},
      {"example.com\tTRUE\t/\tFALSE\t0\ta=b\tv\n", "f:1: not a cookie the page can have"},
      {"[1, 2]", "f: not an array of cookies"},
      {"[{", "f: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<std::vector<Cookie>> cookies = ParseCookieFile(c.text, "f");
    EXPECT_EQ(cookies.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(cookies.status().message()), ::testing::StartsWith(c.message));
  }
  EXPECT_THAT(std::string(ReadCookieFile("/nonexistent/cookies.txt").status().message()),
              HasSubstr("cannot read --cookies /nonexistent/cookies.txt: No such file"));
}

}  // namespace
}  // namespace k27::tools::web_render
