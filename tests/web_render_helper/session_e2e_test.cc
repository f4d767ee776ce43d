// End-to-end tests of the page's session members: the real helper through the render client, real
// WebKit, and local servers on 127.0.0.1 (plain HTTP, HTTPS with a certificate made for the run,
// one that demands Basic authentication, a forwarding proxy), on the shared headless display. Each
// test checks what the servers saw, and that no secret reached the helper's standard error.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/session_options.h"
#include "sdk/http/render_client/client.h"
#include "tests/support/test_http_proxy.h"
#include "tests/support/test_http_server.h"

namespace k27::testing {
namespace {

namespace render_client = ::k27::sdk::http::render_client;
namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A match for either value in the helper's standard error can only come from the request, since
// both strings are too distinctive to turn up there by chance. Keep them that way, as Render
// searches for them after each run.
constexpr char kPassword[] = "pw-Zq81-secret";
constexpr char kCookieValue[] = "cookie-Vx42-secret";

// Each test starts from Request, changes the fields it is about, and passes the result to Render,
// which adds the leak check. GoogleTest builds a new fixture for each test, so the requests that
// server_ recorded in one test are not counted in the next.
class SessionE2eTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so no render starts without
  // a display.
  void SetUp() override {
    std::optional<std::string> display = SharedTestDisplay();
    ASSERT_TRUE(display.has_value()) << "run through ctest (fixture k27_headless_display)";
    options_.helper_path = K27_HELPER_PATH;
    options_.display = *display;
  }

  render_client::RenderRequest Request(const std::string& url) const {
    render_client::RenderRequest request;
    request.url = url;
    request.timeout_ms = 30000;
    request.settle_ms = 0;
    return request;
  }

  // Render runs one render and checks that its standard error holds no secret of the request.
  render_client::RenderResult Render(const render_client::RenderRequest& request) const {
    // The checks below are EXPECT, not ASSERT, because ASSERT returns without a value and so
    // compiles only in a void function. The caller therefore gets its result even after a leak was
    // reported.
    render_client::RenderResult result = render_client::RenderClient(options_).Render(request);
    EXPECT_THAT(result.stderr_tail, Not(HasSubstr(kPassword)));
    EXPECT_THAT(result.stderr_tail, Not(HasSubstr(kCookieValue)));
    return result;
  }

  render_client::ClientOptions options_;
  TestHttpServer server_;
};

// A folder that is removed with the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. The pointer it returns is into this array, hence the copy
    // into path_ before the constructor ends.
    char base[] = "/tmp/k27-session-XXXXXX";
    path_ = mkdtemp(base);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(SessionE2eTest, SelfSignedPageIsRefusedUnlessTlsErrorsAreIgnored) {
  // Declared before the server that uses the identity made in it, so it is destroyed after that
  // server and the folder outlives it.
  TempDir dir;
  std::optional<TlsIdentity> identity = MakeSelfSignedIdentity(dir.path());
  ASSERT_TRUE(identity.has_value()) << "openssl could not make a certificate";
  TestHttpServer https(*identity);
  https.Serve("/staging", {.body = "<p>staging page</p>"});

  render_client::RenderResult refused = Render(Request(https.Url("/staging")));
  EXPECT_EQ(refused.status.code(), absl::StatusCode::kUnavailable) << refused.status;
  EXPECT_THAT(std::string(refused.status.message()), HasSubstr("TLS certificate"));
  EXPECT_FALSE(refused.response.has_value());
  // The refusal comes during the TLS handshake, before any HTTP request is sent, so the server
  // must have recorded none.
  EXPECT_THAT(https.RequestsFor("/staging"), IsEmpty());

  render_client::RenderRequest request = Request(https.Url("/staging"));
  // The one difference from the refused request, so the change of outcome is due to this member
  // alone.
  request.ignore_tls_errors = true;
  render_client::RenderResult accepted = Render(request);
  ASSERT_TRUE(accepted.status.ok()) << accepted.status;
  EXPECT_EQ(*accepted.text, "staging page");
  // Ignoring a certificate error does not hide it: the render succeeds and still reports what was
  // wrong with the certificate.
  ASSERT_TRUE(accepted.certificate_errors.has_value());
  EXPECT_THAT(*accepted.certificate_errors, Contains("unknown-ca"));
}

TEST_F(SessionE2eTest, CredentialsGoToTheirOriginOnly) {
  // Basic authentication sends the base64 of "name:password". Here that is "user:" and kPassword,
  // so the header value begins "Basic dXNlcjpw".
  const std::string expected =
      absl::StrCat("Basic ", absl::Base64Escape(absl::StrCat("user:", kPassword)));
  // Both origins demand Basic authentication; the page embeds a frame of the other (a frame, since
  // the engine asks for no credentials for another origin's images), and one of its own that
  // refuses every answer.
  auto guarded = [expected](std::string body) {
    // The handler captures copies, because it runs after guarded has returned. A request without
    // the right header gets a 401 with a challenge, which is what prompts a client to ask again
    // with credentials.
    return [expected, body](const RecordedRequest& request) -> Reply {
      if (request.Header("authorization") == expected) return {.body = body};
      return {.status = 401,
              .body = "<p>who are you</p>",
              .headers = {{"WWW-Authenticate", "Basic realm=\"test\""}}};
    };
  };
  // A second server has a port of its own, and a different port is enough to make a different
  // origin.
  TestHttpServer other;
  other.Handle("/frame", guarded("<p>other origin</p>"));
  server_.Handle("/private",
                 guarded(absl::StrCat("<p>private page</p><iframe src='", other.Url("/frame"),
                                      "'></iframe><iframe src='/locked'></iframe>")));
  // This answers 401 whatever the request carries, so even the right credentials are turned down
  // here. The number of requests then shows whether the engine keeps trying.
  server_.Serve("/locked", {.status = 401,
                            .body = "<p>locked</p>",
                            .headers = {{"WWW-Authenticate", "Basic realm=\"other\""}}});

  render_client::RenderRequest request = Request(server_.Url("/private"));
  request.http_credentials = {{"username", "user"}, {"password", kPassword}};
  render_client::RenderResult result = Render(request);
  ASSERT_TRUE(result.status.ok()) << result.status;
  // The status must be that of the answer to the credentials, not the 401 that may have come
  // before it.
  EXPECT_EQ(result.response->status_code, 200);
  EXPECT_THAT(*result.text, HasSubstr("private page"));

  std::vector<RecordedRequest> page = server_.RequestsFor("/private");
  ASSERT_FALSE(page.empty());
  // The last request is the one to check, since an earlier one may have gone out without
  // credentials and been challenged.
  EXPECT_EQ(page.back().Header("authorization"), expected);
  // The other origin was asked and challenged, and never given the credentials.
  std::vector<RecordedRequest> frame = other.RequestsFor("/frame");
  // Without this check the loop below would pass on an empty list, proving nothing about the
  // frame.
  ASSERT_FALSE(frame.empty());
  for (const RecordedRequest& seen : frame) EXPECT_EQ(seen.Header("authorization"), std::nullopt);
  // Refused credentials are not offered again and again.
  EXPECT_LE(server_.RequestsFor("/locked").size(), 3u);
}

TEST_F(SessionE2eTest, CookiesGoInAndTheStoreComesBack) {
  server_.Handle("/cookies", [](const RecordedRequest&) -> Reply {
    return {.body =
                "<p id=seen></p><script>document.cookie = 'from_script=j1; path=/';"
                "document.getElementById('seen').textContent = document.cookie;</script>",
            .headers = {{"Set-Cookie", "from_server=s1; Path=/; Max-Age=3600"}}};
  });
  render_client::RenderRequest request = Request(server_.Url("/cookies"));
  // The two cookies differ on purpose: one has no domain, no expiry and is open to scripts, the
  // other names its domain, is HttpOnly and has an expiry. That expiry must still lie ahead when
  // the test runs, or the cookie would count as expired.
  request.cookies = render_protocol::EncodeCookies({{.name = "visible",
                                                     .value = kCookieValue,
                                                     .domain = "",
                                                     .path = "/",
                                                     .secure = false,
                                                     .http_only = false,
                                                     .expires = std::nullopt,
                                                     .same_site = ""},
                                                    {.name = "hidden",
                                                     .value = "h1",
                                                     .domain = "127.0.0.1",
                                                     .path = "/",
                                                     .secure = false,
                                                     .http_only = true,
                                                     .expires = 4102444800,
                                                     .same_site = "Lax"}});
  request.return_cookies = true;
  render_client::RenderResult result = Render(request);
  ASSERT_TRUE(result.status.ok()) << result.status;

  std::vector<RecordedRequest> seen = server_.RequestsFor("/cookies");
  // Exactly one request means the cookies were in place for the first load, not added by a reload.
  ASSERT_EQ(seen.size(), 1u);
  const std::string sent = seen[0].Header("cookie").value_or("");
  EXPECT_THAT(sent, HasSubstr(absl::StrCat("visible=", kCookieValue)));
  EXPECT_THAT(sent, HasSubstr("hidden=h1"));
  // The page's script sees its own and the plain cookie, never the HttpOnly one.
  EXPECT_THAT(*result.text, HasSubstr("from_script=j1"));
  EXPECT_THAT(*result.text, HasSubstr("visible="));
  EXPECT_THAT(*result.text, Not(HasSubstr("hidden")));

  ASSERT_TRUE(result.cookies.has_value());
  std::optional<std::vector<render_protocol::Cookie>> store =
      render_protocol::ReadCookies(Json::parse(*result.cookies));
  ASSERT_TRUE(store.has_value()) << *result.cookies;
  // The store's order does not matter once it is keyed by name. Below, indexing a missing name
  // yields a default cookie, so the test goes on to report the other mismatches.
  std::map<std::string, render_protocol::Cookie> by_name;
  for (const render_protocol::Cookie& cookie : *store) by_name[cookie.name] = cookie;
  for (const char* name : {"visible", "hidden", "from_server", "from_script"}) {
    EXPECT_TRUE(by_name.count(name)) << name << " missing from " << *result.cookies;
  }
  EXPECT_TRUE(by_name["hidden"].http_only);
  EXPECT_EQ(by_name["hidden"].expires, 4102444800);
  // Max-Age=3600 counts from the moment of the answer, so the resulting expiry differs from run to
  // run and only its presence can be checked.
  EXPECT_TRUE(by_name["from_server"].expires.has_value());
  EXPECT_EQ(by_name["from_script"].value, "j1");
}

TEST_F(SessionE2eTest, RequestsGoThroughTheProxyButForBypassedHosts) {
  TestHttpProxy proxy;
  server_.Serve("/proxied",
                {.body = absl::StrCat("<p>through the proxy</p><img src='http://localhost:",
                                      server_.port(), "/direct.png'>")});
  server_.Serve("/direct.png", {.body = "", .content_type = "image/png"});
  render_client::RenderRequest request = Request(server_.Url("/proxied"));
  request.proxy = proxy.Url();
  request.proxy_bypass = {"localhost"};
  render_client::RenderResult result = Render(request);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_THAT(*result.text, HasSubstr("through the proxy"));

  const std::vector<std::string> lines = proxy.RequestLines();
  // A client sends a proxy the whole URL of a plain HTTP request, not just its path, so the line
  // is compared with the full address.
  EXPECT_THAT(lines, Contains(absl::StrCat("GET ", server_.Url("/proxied"))));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("direct")));
  // The server saw the bypassed host's request itself, with its own name.
  std::vector<RecordedRequest> direct = server_.RequestsFor("/direct.png");
  // The proxy's lines alone would also lack the image if it had never been requested; this shows
  // that it was, and so that it went directly.
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_THAT(direct[0].Header("host").value_or(""), HasSubstr("localhost"));
}

}  // namespace
}  // namespace k27::testing
