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

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/inside_page.h"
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

// Hosts is a hosts file of the test's own that the helper's processes see as /etc/hosts, with a
// resolver configuration that reads nothing else, in a mount namespace made for each helper.
class Hosts {
 public:
  explicit Hosts(const std::string& dir) : hosts_(dir + "/hosts"), nsswitch_(dir + "/nsswitch") {
    std::ofstream(nsswitch_) << "hosts: files\n";
  }

  // Write replaces the file's content in place: the mount shows the same file.
  void Write(const std::string& text) const { std::ofstream(hosts_, std::ios::trunc) << text; }

  // Launcher runs the helper with these files in place; nullopt where no mount namespace can be
  // made.
  std::optional<std::vector<std::string>> Launcher() const {
    std::vector<std::string> command = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    if (geteuid() != 0) command.insert(command.begin() + 1, "-r");
    command.insert(command.end(),
                   {"/bin/sh", "-c",
                    "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && "
                    "shift 2 && exec \"$@\"",
                    "sh", hosts_, nsswitch_});
    // The probe runs `true` the same way.
    std::vector<std::string> probe = command;
    probe.push_back("/bin/true");
    if (!std::filesystem::exists(command[0])) return std::nullopt;
    const pid_t pid = StartProgram(probe, {}, "", "");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    return command;
  }

 private:
  std::string hosts_;
  std::string nsswitch_;
};

TEST(PrivateNetworkTest, NamesAreResolvedOnceAndChecked) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / absl::StrCat("k27-private-names-", getpid());
  std::filesystem::create_directories(dir);
  Hosts hosts(dir.string());
  constexpr char kNames[] =
      "192.0.2.8 page.test\n"
      "127.0.0.1 loop.test\n"
      "::1 loop6.test\n"
      "192.0.2.9 mixed.test\n"
      "127.0.0.2 mixed.test\n";
  hosts.Write(absl::StrCat(kNames, "192.0.2.7 rebind.test\n"));
  std::optional<std::vector<std::string>> launcher = hosts.Launcher();
  if (!launcher.has_value()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";

  TestHttpServer server;
  const std::string port = absl::StrCat(server.port());
  // The page's subresources by name, each of a name inside or of none; rebind.test answers an
  // outside address until its first image is asked for, and loopback from then on.
  const std::string page = absl::StrCat(
      "<p>names</p>"
      "<img src='http://loop.test:",
      port, "/inside/name-image'>", "<img src='http://mixed.test:", port, "/inside/mixed-image'>",
      "<img src='https://loop6.test:", port, "/inside/tls-image'>",
      "<iframe src='http://loop6.test:", port, "/inside/frame'></iframe>",
      "<img src='http://nowhere.test/inside/unresolved-image'>",
      "<img id=first src='http://rebind.test/outside/rebind-1'>", "<script>",
      "const pending = [fetch('http://nowhere.test/inside/fetch').catch(() => {}),",
      "  new Promise((done) => { const s = new WebSocket('ws://loop.test:", port,
      "/inside/ws'); s.onerror = s.onclose = done; }),",
      "  new Promise((done) => { const first = document.getElementById('first');",
      "    first.onload = first.onerror = done; }).then(() => new Promise((done) => {",
      "    const second = new Image(); second.onload = second.onerror = done;",
      "    second.src = 'http://rebind.test/outside/rebind-2'; }))];",
      "Promise.all(pending).then(() => { window.settled = true; });", "</script>");
  server.Serve("http://192.0.2.8/outside/names", {.body = page});
  server.Serve("http://page.test/outside/names", {.body = page});
  const Reply image = {.status = 200, .body = "GIF89a", .content_type = "image/gif"};
  for (const char* host : {"192.0.2.7", "rebind.test"}) {
    server.Handle(absl::StrCat("http://", host, "/outside/rebind-1"),
                  [&hosts, &kNames, image](const RecordedRequest&) {
                    hosts.Write(absl::StrCat(kNames, "127.0.0.1 rebind.test\n"));
                    return image;
                  });
    server.Serve(absl::StrCat("http://", host, "/outside/rebind-2"), image);
  }

  const Json wait = {{"wait_for_function", "window.settled === true"}};
  HelperResult result = RunHelper(Render("http://page.test/outside/names", Blocked(true, wait)),
                                  ThroughServer(server), *launcher);
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  EXPECT_THAT(*result.Artifact("text"), HasSubstr("names"));
  // Each name was resolved by the egress point, and the checked address is what the proxy was
  // asked for: the name that changed its answer led to its first address both times.
  EXPECT_THAT(Targets(server), Contains("GET http://192.0.2.8/outside/names"));
  EXPECT_THAT(Targets(server), Contains("GET http://192.0.2.7/outside/rebind-1"));
  EXPECT_THAT(Targets(server), Contains("GET http://192.0.2.7/outside/rebind-2"));
  EXPECT_EQ(Mentioning(server, "/inside/"), 0u) << ::testing::PrintToString(Targets(server));
  EXPECT_EQ(Mentioning(server, "CONNECT"), 0u) << ::testing::PrintToString(Targets(server));

  // The page itself by such a name, and a redirect to one.
  server.Redirect("http://192.0.2.8/outside/to-name",
                  absl::StrCat("http://loop.test:", port, "/inside/redirected"));
  struct Case {
    std::string url;
    std::string refusal;
  } cases[] = {
      {absl::StrCat("http://loop.test:", port, "/inside/page"),
       "loop.test (127.0.0.1), a loopback address"},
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
  EXPECT_EQ(Mentioning(server, "/inside/"), 0u) << ::testing::PrintToString(Targets(server));
  EXPECT_EQ(Mentioning(server, "CONNECT"), 0u) << ::testing::PrintToString(Targets(server));

  // Allowed, the engine hands every name to the proxy, which would have reached them.
  hosts.Write(absl::StrCat(kNames, "192.0.2.7 rebind.test\n"));
  result = RunHelper(Render("http://page.test/outside/names", Blocked(false, wait)),
                     ThroughServer(server), *launcher);
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  for (const std::string& reached :
       {absl::StrCat("GET http://loop.test:", port, "/inside/name-image"),
        absl::StrCat("GET http://mixed.test:", port, "/inside/mixed-image"),
        absl::StrCat("CONNECT loop6.test:", port),
        std::string("GET http://nowhere.test/inside/fetch"),
        absl::StrCat("GET ws://loop.test:", port, "/inside/ws")}) {
    EXPECT_TRUE(WaitFor([&] { return Mentioning(server, reached) > 0; })) << reached;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace k27::testing
