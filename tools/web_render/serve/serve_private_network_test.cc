// The refusal of private networks, end to end: the service's renders may not reach loopback or
// link-local addresses, by the page's URL, a redirect, a frame, any subresource or request of its
// scripts, a localhost name or the request's proxy, unless it runs with --allow-private-networks.
//
// Every page is reached through the test's page server acting as the engine's HTTP proxy on
// 127.0.0.1 (http_proxy and https_proxy), so that a page can come from a host that is not private
// (192.0.2.1, a documentation address nothing routes: no packet goes to it) and point at one that
// is; and so that a request the engine makes for 127.0.0.1 or 169.254.169.254 arrives at the page
// server, where the test sees whether it was made.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/inside_page.h"
#include "tests/support/names_page.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/serve/serve_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::testing::InsidePage;
using ::k27::testing::NamesPage;
using ::k27::testing::PrivateHosts;
using ::k27::testing::TestHttpServer;
using ::k27::testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ServeProcess;

constexpr char kPublicOrigin[] = "http://192.0.2.1";
constexpr char kMetadata[] = "http://169.254.169.254/latest/meta-data/";

class PrivateNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy_ = new TestHttpServer;
    loopback_page_ = proxy_->Url("/page");
    loopback_frame_ = proxy_->Url("/frame");
    proxy_->Serve(loopback_page_, {.body = "<h1>inside</h1>"});
    proxy_->Serve(loopback_frame_, {.body = "<p>frame inside</p>"});
    loopback_image_ = proxy_->Url("/image.png");
    proxy_->Serve(loopback_image_, {.body = "not a png", .content_type = "image/png"});
    proxy_->Serve(Public("/image-loopback"),
                  {.body = absl::StrCat("<h1>outside</h1><img src='", loopback_image_,
                                        "'><img src='", kMetadata, "pixel.png'>")});
    proxy_->Serve(kMetadata, {.body = "secret"});
    proxy_->Redirect(Public("/to-loopback"), loopback_page_);
    proxy_->Redirect(Public("/to-metadata"), kMetadata);
    proxy_->Serve(
        Public("/frame-loopback"),
        {.body = absl::StrCat("<h1>outside</h1><iframe src='", loopback_frame_, "'></iframe>")});
    proxy_->Serve(Public("/frame-metadata"), {.body = absl::StrCat("<h1>outside</h1><iframe src='",
                                                                   kMetadata, "'></iframe>")});
    every_way_ = new InsidePage(*proxy_);
    const std::string proxy = absl::StrCat("http://127.0.0.1:", proxy_->port());
    const std::vector<std::string> environment = {absl::StrCat("http_proxy=", proxy),
                                                  absl::StrCat("https_proxy=", proxy)};
    blocked_ = new ServeProcess({"-j", "4"}, environment);
    allowed_ = new ServeProcess({"-j", "4", "--allow-private-networks"}, environment);
  }
  static void TearDownTestSuite() {
    delete blocked_;
    delete allowed_;
    delete every_way_;
    delete proxy_;
  }
  static std::string Public(const std::string& path) { return kPublicOrigin + path; }

  // Get renders `url` as text on `service` and returns the HTTP status and the body; `more` are
  // further members of the request, as query parameters.
  static std::pair<int, std::string> Get(
      ServeProcess& service, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& more = {}) {
    httplib::Client http("127.0.0.1", service.port());
    http.set_read_timeout(std::chrono::seconds(60));
    std::string target =
        "/render.txt?settle_ms=200&url=" + httplib::detail::encode_query_param(url);
    for (const auto& [name, value] : more) {
      absl::StrAppend(&target, "&", name, "=", httplib::detail::encode_query_param(value));
    }
    httplib::Result res = http.Get(target.c_str());
    if (!res) return {-1, httplib::to_string(res.error())};
    return {res->status, res->body};
  }

  static TestHttpServer* proxy_;
  static InsidePage* every_way_;
  static ServeProcess* blocked_;
  static ServeProcess* allowed_;
  static std::string loopback_page_;
  static std::string loopback_frame_;
  static std::string loopback_image_;
};

TestHttpServer* PrivateNetworkTest::proxy_ = nullptr;
InsidePage* PrivateNetworkTest::every_way_ = nullptr;
ServeProcess* PrivateNetworkTest::blocked_ = nullptr;
ServeProcess* PrivateNetworkTest::allowed_ = nullptr;
std::string PrivateNetworkTest::loopback_page_;
std::string PrivateNetworkTest::loopback_frame_;
std::string PrivateNetworkTest::loopback_image_;

TEST_F(PrivateNetworkTest, PageAndRedirectRefusedWith403) {
  ASSERT_TRUE(blocked_->started()) << blocked_->log();
  ASSERT_TRUE(allowed_->started()) << allowed_->log();
  struct Case {
    std::string url;
    std::string refused_address;
    bool lifted;  // --allow-private-networks renders it (only loopback: nothing may reach out)
  } cases[] = {
      {loopback_page_, "127.0.0.1, a loopback address", true},
      {kMetadata, "169.254.169.254, a link-local address", false},
      {Public("/to-loopback"), "127.0.0.1, a loopback address", true},
      {Public("/to-metadata"), "169.254.169.254, a link-local address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [status, body] = Get(*blocked_, c.url);
    EXPECT_EQ(status, 403) << body;
    EXPECT_THAT(body, HasSubstr("\"code\":\"PERMISSION_DENIED\""));
    // The refusal says how to allow it.
    EXPECT_THAT(body, HasSubstr("--allow-private-networks")) << body;
    EXPECT_THAT(body, HasSubstr(c.refused_address));
    if (c.lifted) {
      auto [allowed_status, allowed_body] = Get(*allowed_, c.url);
      EXPECT_EQ(allowed_status, 200) << allowed_body;
      EXPECT_THAT(allowed_body, HasSubstr("inside"));
    }
  }
  // The refused targets were never asked for.
  EXPECT_EQ(proxy_->RequestsFor(kMetadata).size(), 0u);
}

TEST_F(PrivateNetworkTest, FrameNotLoaded) {
  auto [status, body] = Get(*blocked_, Public("/frame-loopback"));
  EXPECT_EQ(status, 200) << body;
  EXPECT_THAT(body, HasSubstr("outside"));
  auto [metadata_status, metadata_body] = Get(*blocked_, Public("/frame-metadata"));
  EXPECT_EQ(metadata_status, 200) << metadata_body;
  EXPECT_EQ(proxy_->RequestsFor(loopback_frame_).size(), 0u);
  EXPECT_EQ(proxy_->RequestsFor(kMetadata).size(), 0u);
  // Lifted, the frame is loaded (its request arrives at the page server).
  auto [allowed_status, allowed_body] = Get(*allowed_, Public("/frame-loopback"));
  EXPECT_EQ(allowed_status, 200) << allowed_body;
  EXPECT_TRUE(WaitFor([&] { return !proxy_->RequestsFor(loopback_frame_).empty(); }));
}

// A subresource is no navigation: the engine's web process cancels it before it goes out.
TEST_F(PrivateNetworkTest, SubresourceNotRequested) {
  auto [status, body] = Get(*blocked_, Public("/image-loopback"));
  EXPECT_EQ(status, 200) << body;
  EXPECT_THAT(body, HasSubstr("outside"));
  // The images belong to the load, which ended before the page was read.
  EXPECT_EQ(proxy_->RequestsFor(loopback_image_).size(), 0u);
  EXPECT_EQ(proxy_->RequestsFor(absl::StrCat(kMetadata, "pixel.png")).size(), 0u);
  auto [allowed_status, allowed_body] = Get(*allowed_, Public("/image-loopback"));
  EXPECT_EQ(allowed_status, 200) << allowed_body;
  EXPECT_FALSE(proxy_->RequestsFor(loopback_image_).empty());
}

// Every way a page has (tests/support/inside_page.h): refused by default, taken when allowed.
TEST_F(PrivateNetworkTest, NoWayOfThePageGetsInside) {
  const std::vector<std::pair<std::string, std::string>> settled = {
      {"wait_for_function", InsidePage::kSettled}};
  auto [status, body] = Get(*blocked_, every_way_->url(), settled);
  EXPECT_EQ(status, 200) << body;
  EXPECT_THAT(body, HasSubstr("outside"));
  ASSERT_TRUE(WaitFor([] { return every_way_->Settled(); }));
  EXPECT_THAT(every_way_->Reached(), IsEmpty());
  auto [allowed_status, allowed_body] = Get(*allowed_, every_way_->url(), settled);
  EXPECT_EQ(allowed_status, 200) << allowed_body;
  EXPECT_TRUE(WaitFor([] { return every_way_->Missing().empty(); }))
      << ::testing::PrintToString(every_way_->Missing());
}

// A localhost name and the request's own proxy are places inside too; a request cannot name one
// to get around the refusal.
TEST_F(PrivateNetworkTest, LocalhostNamesAndTheRequestsProxyRefused) {
  const std::string by_proxy = Public("/by-proxy");
  proxy_->Serve(by_proxy, {.body = "<h1>by proxy</h1>"});
  const std::string port = absl::StrCat(proxy_->port());
  struct Case {
    std::string url;
    std::string proxy;
    std::string refusal;
  } cases[] = {
      {absl::StrCat("http://localhost:", port, "/page"), "",
       "localhost (127.0.0.1), a loopback address"},
      {absl::StrCat("http://inside.localhost:", port, "/page"), "",
       "inside.localhost (127.0.0.1), a loopback address"},
      {by_proxy, absl::StrCat("http://127.0.0.1:", port),
       "the request's proxy: web-render refuses to reach 127.0.0.1, a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::pair<std::string, std::string>> more;
    if (!c.proxy.empty()) more.emplace_back("proxy", c.proxy);
    auto [status, body] = Get(*blocked_, c.url, more);
    EXPECT_EQ(status, 403) << body;
    EXPECT_THAT(body, HasSubstr("\"code\":\"PERMISSION_DENIED\""));
    EXPECT_THAT(body, HasSubstr(c.refusal));
  }
  EXPECT_THAT(proxy_->RequestsFor(by_proxy), IsEmpty());
  // Lifted, the request's proxy is used.
  auto [status, body] =
      Get(*allowed_, by_proxy, {{"proxy", absl::StrCat("http://127.0.0.1:", port)}});
  EXPECT_EQ(status, 200) << body;
  EXPECT_THAT(body, HasSubstr("by proxy"));
}

// Names, in a mount namespace whose /etc/hosts is the test's (tests/support/names_page.h): the
// service's renders resolve each name once and refuse those inside and those that resolve
// nowhere.
TEST_F(PrivateNetworkTest, NamesRefused) {
  PrivateHosts hosts;
  std::optional<std::vector<std::string>> launcher = hosts.Launcher();
  if (!launcher.has_value()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
  TestHttpServer server;
  NamesPage page(server, hosts);
  const std::string proxy = absl::StrCat("http://127.0.0.1:", server.port());
  ServeProcess service({"-j", "2"},
                       {absl::StrCat("http_proxy=", proxy), absl::StrCat("https_proxy=", proxy)},
                       /*own_display=*/false, *launcher);
  ASSERT_TRUE(service.started()) << service.log();
  auto [status, body] = Get(service, page.url(), {{"wait_for_function", NamesPage::kSettled}});
  EXPECT_EQ(status, 200) << body;
  EXPECT_THAT(body, HasSubstr("names"));
  EXPECT_TRUE(page.RebindingLedToTheFirstAnswer());
  auto [inside_status, inside_body] = Get(service, page.InsideUrl());
  EXPECT_EQ(inside_status, 403) << inside_body;
  EXPECT_THAT(inside_body, HasSubstr("loop.test (127.0.0.1), a loopback address"));
  EXPECT_THAT(page.Reached(), IsEmpty());
}

}  // namespace
}  // namespace k27::tools::web_render
