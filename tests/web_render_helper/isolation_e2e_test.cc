// End-to-end tests of a helper that renders many pages in turn: what one page leaves behind is not
// there for the next page on the same helper (its cookies, storage, caches, service worker,
// credentials, certificate exception, block rules, user style sheet and scripts, headers, proxy
// and logs), every page has a web process of its own, and a page whose web process crashes, that
// hangs, or that times out fails alone, the next one rendering in a new helper. The real helper
// through the render client, real WebKit, servers on 127.0.0.1 only, the shared headless display.
//
// Each case plants its state in a first page and looks for it in a second one on the same helper
// (the test checks that it is the same process), and checks that the first page did plant it, so
// that a case cannot pass for want of a plant.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/test_http_proxy.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"

namespace k27::testing {
namespace {

namespace render_client = ::k27::sdk::http::render_client;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ScriptedPage is a page whose script runs `body`, the body of an async function, and shows
// "R:" and what it returned, or "E:" and what it threw, as the page's text, then sets
// `window.k27Done` (which `Request` waits for).
std::string ScriptedPage(const std::string& body) {
  return absl::StrCat("<html><body><p id=out>running</p><script>(async () => {", body,
                      "})().then((r) => { document.getElementById('out').textContent = 'R:' + r; },"
                      " (e) => { document.getElementById('out').textContent = 'E:' + e; })"
                      ".finally(() => { window.k27Done = true; });</script></body></html>");
}

// Gate holds the requests of a path until it is opened, and tells how many are waiting.
class Gate {
 public:
  // Handler is the server's handler of the gated path: it answers `reply` once the gate opens.
  std::function<Reply(const RecordedRequest&)> Handler(Reply reply) {
    return [this, reply](const RecordedRequest&) {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      return reply;
    };
  }
  // WaitForRequest waits, within a generous bound, until a request is held; false if none came.
  bool WaitForRequest() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Command is the command name of process `pid`, "" when it is gone or has ended (a zombie not yet
// reaped), and `started` its start time in clock ticks since boot.
std::string Command(pid_t pid, uint64_t* started) {
  const std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  // After the name: the state, then the fields up to the start time, the 20th.
  std::vector<std::string> fields = absl::StrSplit(stat.substr(close + 2), ' ', absl::SkipEmpty());
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return "";
  if (!absl::SimpleAtoi(fields[19], started)) return "";
  return stat.substr(open + 1, close - open - 1);
}

// ProcessesNamed are the processes below `parent` whose command name starts with `prefix`, oldest
// first.
std::vector<pid_t> ProcessesNamed(pid_t parent, const std::string& prefix) {
  std::vector<std::pair<uint64_t, pid_t>> found;
  for (pid_t pid : render_client::testing::Descendants(parent)) {
    uint64_t started = 0;
    if (absl::StartsWith(Command(pid, &started), prefix)) found.emplace_back(started, pid);
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [started, pid] : found) pids.push_back(pid);
  return pids;
}

class IsolationE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> display = SharedTestDisplay();
    ASSERT_TRUE(display.has_value()) << "run through ctest (fixture k27_headless_display)";
    options_.helper_path = K27_HELPER_PATH;
    options_.display = *display;
    options_.pages_per_helper = 20;
    client_.emplace(options_);
  }

  render_client::RenderRequest Request(const std::string& url) const {
    render_client::RenderRequest request;
    request.url = url;
    request.timeout_ms = 30000;
    request.settle_ms = 0;
    request.wait_for_function = "window.k27Done === true";
    return request;
  }

  // PlantThenLook renders `plant`, then `look`, and checks that both ran on one helper.
  std::pair<render_client::RenderResult, render_client::RenderResult> PlantThenLook(
      const render_client::RenderRequest& plant, const render_client::RenderRequest& look) {
    render_client::RenderResult planted = client_->Render(plant);
    EXPECT_TRUE(planted.status.ok()) << planted.status << planted.stderr_tail;
    EXPECT_TRUE(planted.exit.kept) << "the planting page keeps its helper";
    render_client::RenderResult looked = client_->Render(look);
    EXPECT_EQ(looked.exit.pid, planted.exit.pid) << "both pages on one helper";
    EXPECT_EQ(looked.exit.helper_page, planted.exit.helper_page + 1);
    return {std::move(planted), std::move(looked)};
  }

  render_client::ClientOptions options_;
  std::optional<render_client::RenderClient> client_;
  TestHttpServer server_;
};

// What a page keeps in its session and its scripts can read.
TEST_F(IsolationE2eTest, WhatAPageKeepsInItsSessionIsGoneForTheNext) {
  const std::string kOpenDatabase =
      "const db = await new Promise((ok, no) => { const r = indexedDB.open('k27', 1);"
      " r.onupgradeneeded = () => r.result.createObjectStore('s');"
      " r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });";
  const std::string kDatabases = "return (await indexedDB.databases()).map((d) => d.name).join();";
  struct Case {
    std::string name;
    std::string plant;    // the body of the first page's script
    std::string planted;  // what it shows
    std::string look;     // the body of the second page's script
    std::string fresh;    // what it shows on a fresh session
  };
  const std::vector<Case> cases = {
      {"a cookie a script set", "document.cookie = 'js=1; max-age=3600'; return document.cookie;",
       "R:js=1", "return document.cookie;", "R:"},
      {"localStorage", "localStorage.setItem('k', 'v'); return localStorage.getItem('k');", "R:v",
       "return String(localStorage.getItem('k'));", "R:null"},
      {"sessionStorage", "sessionStorage.setItem('k', 'v'); return sessionStorage.getItem('k');",
       "R:v", "return String(sessionStorage.getItem('k'));", "R:null"},
      {"IndexedDB",
       absl::StrCat(kOpenDatabase,
                    "await new Promise((ok, no) => { const t = db.transaction('s', 'readwrite');"
                    " t.objectStore('s').put('v', 'k'); t.oncomplete = ok;"
                    " t.onerror = () => no(t.error); }); db.close();",
                    kDatabases),
       "R:k27", kDatabases, "R:"},
      {"the Cache API",
       "const c = await caches.open('k27'); await c.put('/cached', new Response('v'));"
       " return (await caches.keys()).join();",
       "R:k27", "return (await caches.keys()).join();", "R:"},
      {"a service worker",
       "await navigator.serviceWorker.register('/sw.js'); await navigator.serviceWorker.ready;"
       " return (await navigator.serviceWorker.getRegistrations()).length;",
       "R:1", "return (await navigator.serviceWorker.getRegistrations()).length;", "R:0"},
  };
  server_.Serve("/sw.js", {.body = "self.addEventListener('fetch', () => {});",
                           .content_type = "text/javascript"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve("/plant", {.body = ScriptedPage(c.plant)});
    server_.Serve("/look", {.body = ScriptedPage(c.look)});
    auto [planted, looked] =
        PlantThenLook(Request(server_.Url("/plant")), Request(server_.Url("/look")));
    ASSERT_TRUE(planted.text.has_value());
    EXPECT_EQ(*planted.text, c.planted);
    ASSERT_TRUE(looked.status.ok()) << looked.status << looked.stderr_tail;
    EXPECT_EQ(*looked.text, c.fresh);
    client_.emplace(options_);  // the next case on a helper of its own
  }
}

TEST_F(IsolationE2eTest, ACookieAServerSetIsNotSentForTheNextPage) {
  server_.Serve("/plant", {.body = "<p>planted</p><img src='/after.png'>",
                           .headers = {{"Set-Cookie", "server=1; Path=/; Max-Age=3600"}}});
  server_.Serve("/after.png", {.body = "", .content_type = "image/png"});
  server_.Serve("/look", {.body = "<p>looked</p>"});
  render_client::RenderRequest plant = Request(server_.Url("/plant"));
  plant.wait_for_function.clear();
  render_client::RenderRequest look = Request(server_.Url("/look"));
  look.wait_for_function.clear();
  auto [planted, looked] = PlantThenLook(plant, look);
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  const std::vector<RecordedRequest> after = server_.RequestsFor("/after.png");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Header("cookie"), "server=1") << "the first page had the cookie";
  const std::vector<RecordedRequest> seen = server_.RequestsFor("/look");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("cookie"), std::nullopt);
}

TEST_F(IsolationE2eTest, TheHttpCacheIsThePagesOwn) {
  server_.Serve("/cached.js", {.body = "window.k27Done = true;",
                               .content_type = "text/javascript",
                               .headers = {{"Cache-Control", "max-age=3600"}}});
  // The first page asks for the script twice, the cache answering the second time.
  server_.Serve("/plant", {.body = "<script src='/cached.js'></script>"
                                   "<script>window.k27Done = false;</script>"
                                   "<script src='/cached.js'></script><p>planted</p>"});
  server_.Serve("/look", {.body = "<script src='/cached.js'></script><p>looked</p>"});
  auto [planted, looked] =
      PlantThenLook(Request(server_.Url("/plant")), Request(server_.Url("/look")));
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  EXPECT_EQ(server_.RequestsFor("/cached.js").size(), 2u)
      << "one request by each page, none answered from the other's cache";
}

TEST_F(IsolationE2eTest, CredentialsAreNotOfferedToTheNextPage) {
  const std::string expected = absl::StrCat("Basic ", absl::Base64Escape("user:pw-k27"));
  server_.Handle("/private", [expected](const RecordedRequest& request) -> Reply {
    if (request.Header("authorization") == expected) {
      return {.body = ScriptedPage("return 'inside';")};
    }
    return {.status = 401,
            .body = ScriptedPage("return 'refused';"),
            .headers = {{"WWW-Authenticate", "Basic realm=\"k27\""}}};
  });
  render_client::RenderRequest plant = Request(server_.Url("/private"));
  plant.http_credentials = {{"username", "user"}, {"password", "pw-k27"}};
  auto [planted, looked] = PlantThenLook(plant, Request(server_.Url("/private")));
  EXPECT_EQ(*planted.text, "R:inside");
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  EXPECT_EQ(looked.response->status_code, 401);
  EXPECT_EQ(*looked.text, "R:refused");
  EXPECT_EQ(server_.RequestsFor("/private").back().Header("authorization"), std::nullopt);
}

TEST_F(IsolationE2eTest, ACertificateAcceptedForOnePageIsRefusedForTheNext) {
  char base[] = "/tmp/k27-isolation-XXXXXX";
  const std::string dir = mkdtemp(base);
  std::optional<TlsIdentity> identity = MakeSelfSignedIdentity(dir);
  ASSERT_TRUE(identity.has_value()) << "openssl could not make a certificate";
  TestHttpServer https(*identity);
  https.Serve("/staging", {.body = ScriptedPage("return 'staging';")});
  render_client::RenderRequest plant = Request(https.Url("/staging"));
  plant.ignore_tls_errors = true;
  auto [planted, looked] = PlantThenLook(plant, Request(https.Url("/staging")));
  EXPECT_EQ(*planted.text, "R:staging");
  // Refused at the handshake (the engine's words vary: "Unacceptable TLS certificate", or the
  // cancelled load's): no request of the second page reached the server.
  EXPECT_EQ(looked.status.code(), absl::StatusCode::kUnavailable) << looked.status;
  EXPECT_FALSE(looked.response.has_value());
  EXPECT_EQ(https.RequestsFor("/staging").size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(IsolationE2eTest, StrictTransportSecurityOfOnePageDoesNotUpgradeTheNext) {
  char base[] = "/tmp/k27-isolation-XXXXXX";
  const std::string dir = mkdtemp(base);
  std::optional<TlsIdentity> identity = MakeSelfSignedIdentity(dir);
  ASSERT_TRUE(identity.has_value()) << "openssl could not make a certificate";
  TestHttpServer https(*identity);
  https.Serve("/hsts", {.body = ScriptedPage("return 'secure';"),
                        .headers = {{"Strict-Transport-Security", "max-age=3600"}}});
  server_.Serve("/plain", {.body = ScriptedPage("return location.protocol;")});
  // HSTS is kept for names, not addresses: both pages go to localhost.
  render_client::RenderRequest plant =
      Request(absl::StrCat("https://localhost:", https.port(), "/hsts"));
  plant.ignore_tls_errors = true;
  auto [planted, looked] =
      PlantThenLook(plant, Request(absl::StrCat("http://localhost:", server_.port(), "/plain")));
  EXPECT_EQ(*planted.text, "R:secure");
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  EXPECT_EQ(*looked.text, "R:http:") << "an upgrade would have spoken TLS to the plain server";
  std::filesystem::remove_all(dir);
}

TEST_F(IsolationE2eTest, BlockRulesStyleSheetsAndScriptsStayWithTheirPage) {
  server_.Serve("/ad.png", {.body = "", .content_type = "image/png"});
  const std::string page = ScriptedPage(
      "await new Promise((ok) => { const i = new Image(); i.onload = i.onerror = ok;"
      " i.src = '/ad.png'; });"
      " const p = document.getElementById('out');"
      " return getComputedStyle(p).color + ' ' +"
      " (console.log.toString().includes('[native code]') ? 'native' : 'wrapped');");
  server_.Serve("/plant", {.body = page});
  server_.Serve("/look", {.body = page});
  render_client::RenderRequest plant = Request(server_.Url("/plant"));
  plant.block = Json::array({{{"url", "*/ad.png"}}});
  plant.style = "p { color: rgb(1, 2, 3) }";
  plant.capture_console = true;  // a script injected into every document
  auto [planted, looked] = PlantThenLook(plant, Request(server_.Url("/look")));
  EXPECT_EQ(*planted.text, "R:rgb(1, 2, 3) wrapped");
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  EXPECT_EQ(*looked.text, "R:rgb(0, 0, 0) native");
  EXPECT_EQ(server_.RequestsFor("/ad.png").size(), 1u) << "blocked for the first page only";
}

TEST_F(IsolationE2eTest, HeadersAndTheProxyAreThePagesOwn) {
  TestHttpProxy proxy;
  server_.Serve("/sub.png", {.body = "", .content_type = "image/png"});
  const std::string page = ScriptedPage(
      "await new Promise((ok) => { const i = new Image(); i.onload = i.onerror = ok;"
      " i.src = '/sub.png?from=' + location.pathname.slice(1); }); return 'done';");
  for (const char* path : {"/first", "/second", "/third"}) server_.Serve(path, {.body = page});
  // Headers on every request go through the web process extension: each page's process is started
  // with its own.
  render_client::RenderRequest first = Request(server_.Url("/first"));
  first.headers = {{"X-K27-Tag", "one"}};
  first.headers_scope = "all";
  first.proxy = proxy.Url();
  render_client::RenderRequest second = Request(server_.Url("/second"));
  second.headers = {{"X-K27-Tag", "two"}};
  second.headers_scope = "all";
  auto [planted, looked] = PlantThenLook(first, second);
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  render_client::RenderResult third = client_->Render(Request(server_.Url("/third")));
  ASSERT_TRUE(third.status.ok()) << third.status;
  EXPECT_EQ(third.exit.pid, looked.exit.pid);

  std::vector<std::string> tags;
  for (const RecordedRequest& request : server_.RequestsFor("/sub.png")) {
    tags.push_back(absl::StrCat(request.query, " ", request.Header("x-k27-tag").value_or("none")));
  }
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("from=first one", "from=second two",
                                                    "from=third none"));
  const std::vector<std::string> lines = proxy.RequestLines();
  EXPECT_THAT(lines, Contains(absl::StrCat("GET ", server_.Url("/first"))));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("second")));
    EXPECT_THAT(line, Not(HasSubstr("third")));
  }
}

TEST_F(IsolationE2eTest, TheLogsOfAPageAreItsOwn) {
  server_.Serve("/plant", {.body = ScriptedPage("console.log('said by the first'); return 1;")});
  server_.Serve("/look", {.body = ScriptedPage("return 2;")});
  render_client::RenderRequest plant = Request(server_.Url("/plant"));
  plant.capture_console = true;
  plant.capture_network = true;
  render_client::RenderRequest look = Request(server_.Url("/look"));
  look.capture_console = true;
  look.capture_network = true;
  auto [planted, looked] = PlantThenLook(plant, look);
  ASSERT_TRUE(looked.status.ok()) << looked.status;
  EXPECT_THAT(*planted.console, HasSubstr("said by the first"));
  EXPECT_THAT(*planted.network, HasSubstr("/plant"));
  EXPECT_THAT(*looked.console, Not(HasSubstr("said by the first")));
  EXPECT_THAT(*looked.network, HasSubstr("/look"));
  EXPECT_THAT(*looked.network, Not(HasSubstr("/plant")));
}

// Who a page is shown to: some of it the helper can set only as a page's web process starts (the
// time zone, the display's scale), and a page that asks for its own leaves the usual ones to the
// page after it, as a helper of its own would have them.
TEST_F(IsolationE2eTest, WhoAPageIsShownToIsThePagesOwn) {
  server_.Serve(
      "/look",
      {.body = ScriptedPage("return [Intl.DateTimeFormat().resolvedOptions().timeZone, "
                            "window.devicePixelRatio, navigator.language, "
                            "matchMedia('(prefers-color-scheme: dark)').matches, "
                            "matchMedia('(prefers-reduced-motion: reduce)').matches].join(' ');")});
  render_client::ClientOptions fresh_options = options_;
  fresh_options.pages_per_helper = 1;
  render_client::RenderResult fresh =
      render_client::RenderClient(fresh_options).Render(Request(server_.Url("/look")));
  ASSERT_TRUE(fresh.status.ok()) << fresh.status << fresh.stderr_tail;
  ASSERT_TRUE(fresh.text.has_value());
  render_client::RenderRequest plant = Request(server_.Url("/look"));
  plant.timezone = "Asia/Tokyo";
  plant.device_scale_factor = 2;
  plant.locale = "fr-FR";
  plant.color_scheme = "dark";
  plant.reduced_motion = true;
  auto [planted, looked] = PlantThenLook(plant, Request(server_.Url("/look")));
  ASSERT_TRUE(planted.text.has_value());
  EXPECT_EQ(*planted.text, "R:Asia/Tokyo 2 fr-FR true true");
  ASSERT_TRUE(looked.status.ok()) << looked.status << looked.stderr_tail;
  EXPECT_EQ(*looked.text, *fresh.text) << "as on a helper of its own";
  EXPECT_NE(*looked.text, *planted.text);
}

TEST_F(IsolationE2eTest, EveryPageHasAWebProcessOfItsOwn) {
  std::vector<pid_t> page_processes;
  int64_t helper = 0;
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    Gate gate;
    server_.Handle("/held.png", gate.Handler({.body = "", .content_type = "image/png"}));
    server_.Serve("/page", {.body = "<p>page</p><img src='/held.png'>"});
    render_client::RenderRequest request = Request(server_.Url("/page"));
    request.wait_for_function.clear();
    std::optional<render_client::RenderResult> result;
    std::thread render([&] { result = client_->Render(request); });
    // While the page waits for its image, its web process is its helper's oldest that runs: the
    // next page's, made ahead, started after it, and the page before's has been ended. The one
    // helper is ours, kept from page to page.
    ASSERT_TRUE(gate.WaitForRequest());
    const std::vector<pid_t> helpers = ProcessesNamed(getpid(), "web-render-hel");
    ASSERT_EQ(helpers.size(), 1u);
    const std::vector<pid_t> web = ProcessesNamed(helpers[0], "WebKitWebProces");
    ASSERT_FALSE(web.empty());
    page_processes.push_back(web.front());
    if (helper == 0) helper = helpers[0];
    EXPECT_EQ(helpers[0], helper);
    gate.Open();
    render.join();
    ASSERT_TRUE(result->status.ok()) << result->status;
    EXPECT_EQ(result->exit.pid, helper);
    EXPECT_EQ(result->exit.helper_page, page + 1);
  }
  EXPECT_EQ(std::set<pid_t>(page_processes.begin(), page_processes.end()).size(), 3u)
      << ::testing::PrintToString(page_processes);
}

// A page that fails in a way that leaves its helper in doubt fails alone: its helper is replaced,
// and the next page renders cleanly in a new one.
TEST_F(IsolationE2eTest, APageThatCrashesHangsOrTimesOutFailsAlone) {
  struct Case {
    std::string name;
    std::string body;         // the failing page
    int64_t timeout_ms;       // its time-out
    bool kill_web_processes;  // while its image is held
    absl::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"its web process crashes", "<p>doomed</p><img src='/held.png'>", 30000, true,
       absl::StatusCode::kUnavailable},
      {"it hangs in a script", "<p>spinning</p><script>for (;;) {}</script>", 3000, false,
       absl::StatusCode::kDeadlineExceeded},
      {"its server never answers in time", "<p>waiting</p><img src='/held.png'>", 3000, false,
       absl::StatusCode::kDeadlineExceeded},
  };
  server_.Serve("/clean", {.body = ScriptedPage("return 'clean';")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.emplace(options_);
    Gate gate;
    server_.Handle("/held.png", gate.Handler({.body = "", .content_type = "image/png"}));
    server_.Serve("/failing", {.body = c.body});
    render_client::RenderResult before = client_->Render(Request(server_.Url("/clean")));
    ASSERT_TRUE(before.status.ok()) << before.status;
    ASSERT_TRUE(before.exit.kept);

    render_client::RenderRequest failing = Request(server_.Url("/failing"));
    failing.wait_for_function.clear();
    failing.timeout_ms = c.timeout_ms;
    std::optional<render_client::RenderResult> failed;
    std::thread render([&] { failed = client_->Render(failing); });
    if (c.kill_web_processes) {
      ASSERT_TRUE(gate.WaitForRequest());
      for (pid_t pid : ProcessesNamed(static_cast<pid_t>(before.exit.pid), "WebKitWebProces")) {
        kill(pid, SIGKILL);
      }
    }
    render.join();
    gate.Open();
    EXPECT_EQ(failed->status.code(), c.code) << failed->status;
    EXPECT_EQ(failed->exit.pid, before.exit.pid) << "the failing page was the helper's second";
    EXPECT_FALSE(failed->exit.kept);
    EXPECT_TRUE(ProcessGone(static_cast<pid_t>(before.exit.pid))) << "its helper was ended";

    render_client::RenderResult after = client_->Render(Request(server_.Url("/clean")));
    ASSERT_TRUE(after.status.ok()) << after.status << after.stderr_tail;
    EXPECT_EQ(*after.text, "R:clean");
    EXPECT_NE(after.exit.pid, before.exit.pid);
    EXPECT_EQ(after.exit.helper_page, 1);
  }
}

}  // namespace
}  // namespace k27::testing
