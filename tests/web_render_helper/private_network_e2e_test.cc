// The refusal of private networks by the helper binary, end to end: with block_private_networks
// no request of a page reaches an address inside the machine, by any way a page has (the URL, a
// redirect, a frame, every kind of subresource, fetch, XHR, WebSocket, EventSource, a beacon,
// preload, prefetch, preconnect), any spelling of a loopback address, a localhost name, a name
// that resolves inside or not at all, a name whose address changes between two lookups, or the
// request's proxy; without it, the same requests are made.
//
// The test's server is the system's proxy of the helper (http_proxy, https_proxy) and the inside
// at once (tests/support/inside_page.h): pages come from documentation addresses (192.0.2.x) that
// only that proxy answers, every inside target is on loopback, and whatever got through, through
// the proxy or around it, arrives at that server, which records every request.
//
// Names: the helper runs in a mount namespace of its own in which /etc/hosts is the test's and
// /etc/nsswitch.conf has the system resolve names from that file alone, so that names resolve to
// what the test says and no DNS query leaves the machine. Where no such namespace can be made the
// names test is skipped, saying so.

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/inside_page.h"
#include "tests/support/names_page.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kOutside[] = "http://192.0.2.1";

// ThroughServer is the helper's environment with `server` as the system's proxy.
HelperProcess::Environment ThroughServer(const TestHttpServer& server) {
  HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
  const std::string proxy = absl::StrCat("http://127.0.0.1:", server.port());
  environment["http_proxy"] = proxy;
  environment["https_proxy"] = proxy;
  environment.erase("no_proxy");
  environment.erase("NO_PROXY");
  return environment;
}

// Targets are the targets of every request that reached `server`, "METHOD target".
std::vector<std::string> Targets(const TestHttpServer& server) {
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.Arrivals()) {
    targets.push_back(absl::StrCat(request.method, " ", request.path));
  }
  return targets;
}

// Mentioning counts the requests that reached `server` whose target holds `text`.
size_t Mentioning(const TestHttpServer& server, const std::string& text) {
  size_t count = 0;
  for (const std::string& target : Targets(server)) count += absl::StrContains(target, text);
  return count;
}

Json Blocked(bool block, Json extra = Json::object()) {
  extra["block_private_networks"] = block;
  extra["timeout_ms"] = 30000;
  return extra;
}

TEST(PrivateNetworkTest, NoWayOfThePageGetsInside) {
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "blocked" : "allowed");
    TestHttpServer server;
    InsidePage page(server);
    HelperResult result =
        RunHelper(Render(page.url(), Blocked(block, {{"wait_for_function", InsidePage::kSettled}})),
                  ThroughServer(server));
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_THAT(*result.Artifact("text"), HasSubstr("outside"));
    // The last beacon goes after every other request of the page.
    ASSERT_TRUE(WaitFor([&] { return page.Settled(); }));
    if (block) {
      EXPECT_THAT(page.Reached(), IsEmpty());
      // The outside was reached as before, through the system's proxy, a tunnel included.
      EXPECT_THAT(page.Outside(), Contains("GET http://192.0.2.1/inside-ways"));
      EXPECT_THAT(page.Outside(), Contains("CONNECT 192.0.2.1:443"));
      continue;
    }
    // Allowed, every way the engine has is taken: the refusal above is what stopped them.
    EXPECT_TRUE(WaitFor([&] { return page.Missing().empty(); }))
        << ::testing::PrintToString(page.Missing());
    for (const InsideWay& way : page.ways()) {
      EXPECT_EQ(page.Arrived(way), way.made) << way.name << " (" << way.marker << ")";
    }
  }
}

// The page itself, its redirect and the request's proxy: the render ends, saying which host was
// refused and why, and nothing reaches the server but the redirect that led inside.
TEST(PrivateNetworkTest, MainDocumentAndProxyRefused) {
  TestHttpServer server;
  const std::string inside = absl::StrCat("127.0.0.1:", server.port());
  server.Serve(absl::StrCat("http://", inside, "/inside/page"), {.body = "<p>inside</p>"});
  server.Redirect(absl::StrCat(kOutside, "/outside/to-loopback"),
                  absl::StrCat("http://", inside, "/inside/page"));
  server.Redirect(absl::StrCat(kOutside, "/outside/to-localhost"),
                  absl::StrCat("http://app.localhost:", server.port(), "/inside/redirected"));
  server.Serve(absl::StrCat(kOutside, "/outside/by-proxy"), {.body = "<p>by proxy</p>"});
  struct Case {
    std::string url;
    std::string proxy;  // the request's
    std::string refusal;
    std::string never;  // what no request that reached the server names
    bool renders_allowed;
  } cases[] = {
      {absl::StrCat("http://", inside, "/inside/page"), "", "127.0.0.1, a loopback address",
       "/inside/", true},
      {absl::StrCat("http://2130706433:", server.port(), "/inside/page"), "",
       "127.0.0.1, a loopback address", "/inside/", true},
      {absl::StrCat("http://[::ffff:127.0.0.1]:", server.port(), "/inside/page"), "",
       "::ffff:127.0.0.1, a loopback address", "/inside/", false},
      {absl::StrCat("https://", inside, "/inside/tls"), "", "127.0.0.1, a loopback address",
       "CONNECT", false},
      {absl::StrCat("http://app.localhost:", server.port(), "/inside/page"), "",
       "app.localhost (127.0.0.1), a loopback address", "/inside/", false},
      {absl::StrCat(kOutside, "/outside/to-loopback"), "", "127.0.0.1, a loopback address",
       "/inside/", true},
      {absl::StrCat(kOutside, "/outside/to-localhost"), "",
       "app.localhost (127.0.0.1), a loopback address", "/inside/", false},
      {absl::StrCat(kOutside, "/outside/by-proxy"), absl::StrCat("http://", inside),
       "the request's proxy: web-render refuses to reach 127.0.0.1, a loopback address",
       "/outside/by-proxy", true},
      {absl::StrCat(kOutside, "/outside/by-proxy"),
       absl::StrCat("socks5://localhost:", server.port()),
       "the request's proxy: web-render refuses to reach localhost (127.0.0.1)",
       "/outside/by-proxy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.url, " ", c.proxy));
    Json extra = Json::object();
    if (!c.proxy.empty()) extra["proxy"] = c.proxy;
    const size_t before = Mentioning(server, c.never);
    HelperResult result = RunHelper(Render(c.url, Blocked(true, extra)), ThroughServer(server));
    const Json* error = result.Find("error");
    ASSERT_NE(error, nullptr) << result.Types().back();
    EXPECT_EQ((*error)["code"], "PERMISSION_DENIED");
    EXPECT_THAT((*error)["message"].get<std::string>(), HasSubstr(c.refusal));
    EXPECT_EQ(Mentioning(server, c.never), before);
    if (!c.renders_allowed) continue;
    result = RunHelper(Render(c.url, Blocked(false, extra)), ThroughServer(server));
    EXPECT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_GT(Mentioning(server, c.never), before);
  }
}

// Names, in a mount namespace whose /etc/hosts is the test's (tests/support/names_page.h): a
// name inside, one of both kinds, one that resolves nowhere, one whose answer changes; as the
// page's subresources and as the page itself. Allowed, the engine hands each name to the proxy,
// which would have reached it.
TEST(PrivateNetworkTest, NamesAreResolvedOnceAndChecked) {
  PrivateHosts hosts;
  std::optional<std::vector<std::string>> launcher = hosts.Launcher();
  if (!launcher.has_value()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
  TestHttpServer server;
  NamesPage page(server, hosts);

  const Json wait = {{"wait_for_function", NamesPage::kSettled}};
  HelperResult result =
      RunHelper(Render(page.url(), Blocked(true, wait)), ThroughServer(server), *launcher);
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  EXPECT_THAT(*result.Artifact("text"), HasSubstr("names"));
  // The page's own name was resolved by the egress point, and its checked address is what the
  // proxy was asked for.
  EXPECT_THAT(Targets(server), Contains("GET http://192.0.2.8/outside/names"));
  EXPECT_TRUE(page.RebindingLedToTheFirstAnswer()) << ::testing::PrintToString(Targets(server));
  EXPECT_THAT(page.Reached(), IsEmpty());

  const std::string port = absl::StrCat(server.port());
  server.Redirect("http://192.0.2.8/outside/to-name", page.InsideUrl());
  struct Case {
    std::string url;
    std::string refusal;
  } cases[] = {
      {page.InsideUrl(), "loop.test (127.0.0.1), a loopback address"},
      {absl::StrCat("http://loop6.test:", port, "/inside/page"),
       "loop6.test (::1), a loopback address"},
      {absl::StrCat("http://mixed.test:", port, "/inside/page"),
       "mixed.test (127.0.0.2), a loopback address"},
      {absl::StrCat("https://loop.test:", port, "/inside/page"),
       "loop.test (127.0.0.1), a loopback address"},
      {"http://nowhere.test/inside/page", "nowhere.test: the name does not resolve"},
      {"http://page.test/outside/to-name", "loop.test (127.0.0.1), a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    result = RunHelper(Render(c.url, Blocked(true)), ThroughServer(server), *launcher);
    const Json* error = result.Find("error");
    ASSERT_NE(error, nullptr) << result.Types().back();
    EXPECT_EQ((*error)["code"], "PERMISSION_DENIED");
    EXPECT_THAT((*error)["message"].get<std::string>(), HasSubstr(c.refusal));
  }
  EXPECT_THAT(page.Reached(), IsEmpty());

  result = RunHelper(Render(page.url(), Blocked(false, wait)), ThroughServer(server), *launcher);
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  EXPECT_TRUE(WaitFor([&] { return page.Missing().empty(); }))
      << ::testing::PrintToString(page.Missing());
}

}  // namespace
}  // namespace k27::testing
