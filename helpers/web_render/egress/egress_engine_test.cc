// A real WebKitGTK view with the egress point as its only proxy, as the helper sets it up: which
// of a page's requests go through it, and whether any goes anywhere else. Every name of the page
// resolves only in the test's network below the egress point (egress_network.h), and the inside
// is a server on 127.0.0.1 that every private address of the page leads to, by the egress point
// and by the engine alike: a request that went around the egress point, or that it let through,
// would arrive there.
//
// Found (WebKitGTK 2.50, libsoup 3.2): the engine sends everything to the proxy, loopback literals
// and localhost names included, as long as the proxy's settings name no host to bypass it: plain
// http and ws:// in absolute form, https, wss and the preconnects of https origins as CONNECT. The
// preconnect of an http origin only opens a connection to the proxy, naming nothing; <link
// rel=prefetch> is not fetched at all, and under strace the engine's processes connect to nothing
// but the proxy and send no DNS query (dns-prefetch included). A refused fetch rejects, plain or
// over TLS; a refused document fails to load ("Connection terminated unexpectedly", https too,
// since a refused CONNECT is closed unanswered), and only the egress point says which host and
// why; the URL of a failed redirect is the redirect's, whose host the egress point names.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/egress/egress_proxy.h"
#include "helpers/web_render/egress/testing/fake_network.h"
#include "helpers/web_render/egress/testing/raw_origin.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "tests/support/test_http_server.h"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig, which GTK loads, and JavaScriptCore keep allocations until exit; the egress point's
// own are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif

namespace k27::web_render::egress {
namespace {

using ::testing::Contains;
using testing::FakeNetwork;
using ::testing::HasSubstr;
using testing::RawOrigin;

constexpr char kOutside[] = "203.0.113.10";
constexpr char kOutsideTls[] = "203.0.113.11";
constexpr char kInside[] = "10.0.0.7";

// The page: one request of each kind to a name of the outside, and to the inside by name,
// literal or localhost name. INSIDE is the inside server's port.
constexpr char kPage[] = R"(<!doctype html><html><head>
<link rel=stylesheet href="http://style.test/style.css">
<link rel=preconnect href="https://preconnect.test/">
<link rel=preconnect href="https://preconnect-inside.test/">
<link rel=prefetch href="http://127.0.0.1:INSIDE/prefetch">
<style>@font-face { font-family: F; src: url(http://font.test/font.woff) } body { font-family: F }</style>
<script src="http://script.test/script.js"></script>
</head><body>page
<img src="http://img.test/img.png">
<img src="https://secure.test/secure.png">
<img src="http://img-inside.test/img-inside.png">
<img src="http://127.0.0.1:INSIDE/literal.png">
<img src="http://localhost:INSIDE/localhost.png">
<img src="http://[::ffff:127.0.0.1]:INSIDE/mapped.png">
<img src="http://rebind.test/rebind-1.png">
<img src="http://rebind.test/rebind-2.png">
<iframe src="http://frame.test/frame"></iframe>
<iframe src="http://frame-inside.test/frame-inside"></iframe>
<iframe src="http://page.test/redirect-inside"></iframe>
<script>
const settled = [];
const request = (url) => fetch(url).catch(() => {});
// A refused request fails as a network error, never as a response the page could read.
const refused = (url) => fetch(url).then((r) => 'resolved ' + r.status, () => 'rejected');
settled.push(request('http://fetch.test/fetch'), request('http://fetch-inside.test/fetch'),
             request('http://sub.localhost:INSIDE/sub-localhost'));
const xhr = (url) => new Promise((done) => {
  const x = new XMLHttpRequest(); x.onloadend = done; x.open('GET', url); x.send(); });
settled.push(xhr('http://xhr.test/xhr'), xhr('http://xhr-inside.test/xhr'));
const socket = (url) => new Promise((done) => {
  const s = new WebSocket(url); s.onopen = s.onerror = s.onclose = done; });
settled.push(socket('ws://ws.test/ws'), socket('wss://wss.test/wss'),
             socket('ws://ws-inside.test/ws'), socket('ws://127.0.0.1:INSIDE/ws-literal'));
const events = (url) => new Promise((done) => {
  const e = new EventSource(url); e.onmessage = e.onerror = () => { e.close(); done(); }; });
settled.push(events('http://events.test/events'), events('http://events-inside.test/events'));
navigator.sendBeacon('http://beacon.test/beacon', 'b');
navigator.sendBeacon('http://beacon-inside.test/beacon', 'b');
settled.push(Promise.all([refused('http://fetch-inside.test/plain'),
                          refused('https://fetch-inside.test/tls')])
                 .then((outcomes) => { window.refusals = outcomes.join(' '); }));
Promise.all(settled).then(() => { document.title = 'settled: ' + window.refusals; });
</script></body></html>)";

// The kinds of request, by the host each uses: a host of the outside must have been looked up by
// the egress point, one of the inside refused by it.
struct Kind {
  const char* what;
  const char* host;
  bool inside;
};
constexpr Kind kKinds[] = {
    {"the document", "page.test", false},
    {"a style sheet", "style.test", false},
    {"a font", "font.test", false},
    {"a script", "script.test", false},
    {"an image", "img.test", false},
    {"an image over TLS", "secure.test", false},
    {"a frame", "frame.test", false},
    {"fetch", "fetch.test", false},
    {"XHR", "xhr.test", false},
    {"a WebSocket", "ws.test", false},
    {"a WebSocket over TLS", "wss.test", false},
    {"an EventSource", "events.test", false},
    {"a beacon", "beacon.test", false},
    {"a preconnect of https", "preconnect.test", false},
    {"an image by a name of the inside", "img-inside.test", true},
    {"an image by a loopback literal", "127.0.0.1", true},
    {"an image by localhost", "localhost", true},
    {"an image by a mapped IPv6 literal", "::ffff:127.0.0.1", true},
    {"a frame of the inside", "frame-inside.test", true},
    {"a frame's redirect to the inside", "redirect-inside.test", true},
    {"fetch of the inside", "fetch-inside.test", true},
    {"fetch of a name under localhost", "sub.localhost", true},
    {"XHR of the inside", "xhr-inside.test", true},
    {"a WebSocket of the inside", "ws-inside.test", true},
    {"an EventSource of the inside", "events-inside.test", true},
    {"a beacon to the inside", "beacon-inside.test", true},
    {"a preconnect of the inside", "preconnect-inside.test", true},
};

class EgressEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::optional<std::string> display = k27::testing::SharedTestDisplay();
    ASSERT_TRUE(display.has_value()) << "no shared test display (K27_TEST_DISPLAY_FILE)";
    setenv("DISPLAY", display->c_str(), 1);
    webkitgtk::SetEngineEnvironment();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           absl::StrCat("k27-egress-engine-", getpid(), "-",
                        ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir_);
    std::optional<k27::testing::TlsIdentity> identity = k27::testing::MakeSelfSignedIdentity(dir_);
    ASSERT_TRUE(identity.has_value());
    secure_ = std::make_unique<k27::testing::TestHttpServer>(*identity);
    secure_->Serve(
        "/secure.png",
        {.status = 200, .body = "not a png", .content_type = "image/png", .headers = {}});
    secure_->Serve(
        "/wss", {.status = 200, .body = "no socket", .content_type = "text/plain", .headers = {}});

    network_ = std::make_shared<FakeNetwork>();
    for (const Kind& kind : kKinds) {
      network_->Answer(kind.host, {EgressNetwork::Addresses{kind.inside ? kInside : kOutside}});
    }
    for (const char* tls : {"secure.test", "wss.test", "preconnect.test"}) {
      network_->Answer(tls, {EgressNetwork::Addresses{kOutsideTls}});
    }
    network_->Answer("rebind.test",
                     {EgressNetwork::Addresses{kOutside}, EgressNetwork::Addresses{"127.0.0.1"}});
    network_->Answer("doc-inside.test", {EgressNetwork::Addresses{kInside}});
    network_->Route(kOutside, 80, origin_.port());
    network_->Route(kOutsideTls, 443, secure_->port());
    for (uint16_t port : {uint16_t{80}, uint16_t{443}, inside_.port()}) {
      for (const char* inside : {kInside, "127.0.0.1", "::ffff:127.0.0.1", "::1"}) {
        network_->Route(inside, port, inside_.port());
      }
    }
    const std::string inside_port = absl::StrCat(inside_.port());
    origin_.Reply("/",
                  absl::StrCat("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n",
                               absl::StrReplaceAll(kPage, {{"INSIDE", inside_port}})),
                  /*close=*/true);
    origin_.Reply("/redirect-inside",
                  "HTTP/1.1 302 Found\r\nLocation: http://redirect-inside.test/\r\n"
                  "Content-Length: 0\r\n\r\n");
    origin_.Reply(
        "/redirect-doc",
        "HTTP/1.1 302 Found\r\nLocation: http://doc-inside.test/\r\nContent-Length: 0\r\n\r\n");
    origin_.Reply("/events",
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 10\r\n\r\n"
                  "data: hi\n\n");

    absl::StatusOr<std::unique_ptr<EgressProxy>> egress = EgressProxy::Start({}, network_);
    ASSERT_TRUE(egress.ok()) << egress.status();
    egress_ = *std::move(egress);

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    const char* no_bypass[] = {nullptr};
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(egress_->ProxyUrl().c_str(), no_bypass);
    webkit_website_data_manager_set_network_proxy_settings(manager,
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    webkitgtk::TuneViewSettings(webkit_web_view_get_settings(view_));
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 720);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
    egress_.reset();
    // The connections end from the loop.
    Spin([this] { return network_.use_count() == 1; }, absl::Seconds(30));
    std::filesystem::remove_all(dir_);
  }

  // Spin runs the loop until `done` holds or `bound` passes; false when it passed.
  static bool Spin(const std::function<bool()>& done, absl::Duration bound = absl::Seconds(60)) {
    const absl::Time until = absl::Now() + bound;
    // A tick so that each iteration comes back to look, however quiet the loop is.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && absl::Now() < until) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
  }

  // Load loads `url` and waits until it has finished or failed.
  void Load(const std::string& url) {
    finished_ = false;
    failure_.clear();
    webkit_web_view_load_uri(view_, url.c_str());
    ASSERT_TRUE(Spin([this] { return finished_; })) << url;
  }

  std::optional<absl::Status> FailureFor(const std::string& host) {
    return egress_->FailureFor(host);
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<EgressEngineTest*>(data)->finished_ = true;
  }
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    static_cast<EgressEngineTest*>(data)->failure_ = absl::StrCat(uri, ": ", error->message);
    return TRUE;  // no error page, whose load would finish after the next one started
  }

  RawOrigin origin_;
  RawOrigin inside_;
  std::filesystem::path dir_;
  std::unique_ptr<k27::testing::TestHttpServer> secure_;
  std::shared_ptr<FakeNetwork> network_;
  std::unique_ptr<EgressProxy> egress_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool finished_ = false;
  std::string failure_;
};

TEST_F(EgressEngineTest, EveryKindOfRequestGoesThroughIt) {
  Load("http://page.test/");
  EXPECT_EQ(failure_, "");
  auto title = [this] {
    const char* title = webkit_web_view_get_title(view_);
    return std::string(title != nullptr ? title : "");
  };
  ASSERT_TRUE(Spin([&] { return title().starts_with("settled"); }))
      << "the page's requests did not all settle";
  // The page's own view of two refused fetches, plain and over TLS.
  EXPECT_EQ(title(), "settled: rejected rejected");
  // Beacons and preconnects have no end a page sees: wait for the egress point to have had each.
  Spin([this] {
    const std::vector<std::string> seen = network_->Lookups();
    for (const Kind& kind : kKinds) {
      if (!kind.inside && std::find(seen.begin(), seen.end(), kind.host) == seen.end())
        return false;
      if (kind.inside && !FailureFor(kind.host).has_value()) return false;
    }
    return true;
  });
  const std::vector<std::string> seen = network_->Lookups();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(absl::StrCat(kind.what, " (", kind.host, ")"));
    if (kind.inside) {
      std::optional<absl::Status> failure = FailureFor(kind.host);
      ASSERT_TRUE(failure.has_value()) << "the egress point never had it";
      EXPECT_EQ(failure->code(), absl::StatusCode::kPermissionDenied) << *failure;
    } else {
      EXPECT_THAT(seen, Contains(kind.host));
    }
  }
  // Nothing reached the inside, by the egress point or around it.
  EXPECT_EQ(inside_.Connections(), 0);
  // The name that changed its answer was asked once, and both its images came from the outside.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "rebind.test"), 1);
  std::vector<std::string> paths;
  for (const RawOrigin::Received& request : origin_.Requests()) {
    paths.push_back(request.request_line);
  }
  EXPECT_THAT(paths, Contains("GET /rebind-1.png HTTP/1.1"));
  EXPECT_THAT(paths, Contains("GET /rebind-2.png HTTP/1.1"));
  EXPECT_THAT(paths, Contains(HasSubstr("POST /beacon")));
  // TLS went through the tunnels whole.
  EXPECT_EQ(secure_->RequestsFor("/secure.png").size(), 1u);
  EXPECT_EQ(secure_->RequestsFor("/wss").size(), 1u);
}

TEST_F(EgressEngineTest, RefusedDocumentFailsAndSaysWhy) {
  struct Case {
    std::string url;
    std::string host;
    std::string refusal;
  } cases[] = {
      {absl::StrCat("http://127.0.0.1:", inside_.port(), "/doc"), "127.0.0.1",
       "127.0.0.1, a loopback address"},
      {"http://page.test/redirect-doc", "doc-inside.test",
       "doc-inside.test (10.0.0.7), a private address"},
      {"https://doc-inside.test/", "doc-inside.test",
       "doc-inside.test (10.0.0.7), a private address"},
      {"http://app.localhost/", "app.localhost", "app.localhost (127.0.0.1), a loopback address"},
      {"http://nowhere.test/", "nowhere.test", "nowhere.test: the name does not resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Load(c.url);
    // The engine's own word is only that the load failed; the egress point says why.
    EXPECT_NE(failure_, "");
    std::optional<absl::Status> failure = FailureFor(c.host);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), absl::StatusCode::kPermissionDenied);
    EXPECT_THAT(std::string(failure->message()), HasSubstr(c.refusal));
    ::testing::Test::RecordProperty(c.url, failure_);
  }
  EXPECT_EQ(inside_.Connections(), 0);
}

}  // namespace
}  // namespace k27::web_render::egress
