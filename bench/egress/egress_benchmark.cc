// The egress point's cost per render. Each iteration is one render as the helper makes it: a
// fresh ephemeral WebKitGTK context (its own network process), a view in an offscreen window, the
// page loaded until its load event, everything torn down. "Direct" loads the page straight from a
// local server; "Egress" loads it through an egress point started for the render, whose names
// resolve in a network of the bench's own (at once, as a warm DNS cache would) and whose
// connections go to the same server. The page has 40 small subresources and one of 512 KiB, plain
// HTTP or over TLS (the egress point then splices a CONNECT tunnel per connection).
//
//   build/bench/egress_benchmark --benchmark_repetitions=11
//       --benchmark_enable_random_interleaving=true --benchmark_format=json > egress.json
//   bench/ratios.py egress.json Egress:Direct
//
// Counters: load_ms (load start to the load event) and cpu_ms (this process's CPU time, where the
// egress point runs), per render.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "helpers/web_render/egress/egress_proxy.h"
#include "helpers/web_render/egress/testing/fake_network.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "k27/logging.h"
#include "sdk/http/render_display/client_display.h"
#include "tests/support/test_http_server.h"

namespace k27::web_render::egress {
namespace {

using k27::testing::TestHttpServer;

constexpr char kAddress[] = "203.0.113.10";

// The servers and the display, for the whole run.
struct Stage {
  std::unique_ptr<sdk::http::render_client::HeadlessDisplay> display;
  std::filesystem::path dir;
  std::unique_ptr<TestHttpServer> plain;
  std::unique_ptr<TestHttpServer> tls;
};
Stage* stage = nullptr;

void ServePage(TestHttpServer& server) {
  std::string page = "<!doctype html><html><head>";
  const std::string small(2048, 'x');
  for (int i = 0; i < 5; ++i) {
    absl::StrAppend(&page, "<link rel=stylesheet href=/style", i, ".css>");
    absl::StrAppend(&page, "<script src=/script", i, ".js></script>");
    server.Serve(
        absl::StrCat("/style", i, ".css"),
        {.status = 200, .body = "/*" + small + "*/", .content_type = "text/css", .headers = {}});
    server.Serve(
        absl::StrCat("/script", i, ".js"),
        {.status = 200, .body = "//" + small, .content_type = "text/javascript", .headers = {}});
  }
  page += "</head><body><p>bench</p>";
  for (int i = 0; i < 30; ++i) {
    absl::StrAppend(&page, "<img src=/image", i, ".png>");
    server.Serve(absl::StrCat("/image", i, ".png"),
                 {.status = 200, .body = small, .content_type = "image/png", .headers = {}});
  }
  page += "<img src=/large.png></body></html>";
  server.Serve("/large.png", {.status = 200,
                              .body = std::string(512 * 1024, 'y'),
                              .content_type = "image/png",
                              .headers = {}});
  server.Serve("/page", {.status = 200, .body = page, .content_type = "text/html", .headers = {}});
}

double CpuMs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Render loads `url` in a fresh context, through `proxy` when it is not empty, and returns the
// time from the start of the load to its load event.
absl::Duration Render(const std::string& url, const std::string& proxy) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  if (proxy.empty()) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  } else {
    const char* no_bypass[] = {nullptr};
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy.c_str(), no_bypass);
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  webkitgtk::TuneViewSettings(webkit_web_view_get_settings(view));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  struct Load {
    bool finished = false;
    bool failed = false;
  } load;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Load*>(data)->finished = true;
                   }),
                   &load);
  g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
        static_cast<Load*>(data)->failed = true;
        return TRUE;
      }),
      &load);
  const absl::Time start = absl::Now();
  webkit_web_view_load_uri(view, url.c_str());
  while (!load.finished) g_main_context_iteration(nullptr, TRUE);
  const absl::Duration took = absl::Now() - start;
  CHECK(!load.failed) << "the bench page failed to load: " << url;
  gtk_widget_destroy(window);
  g_object_unref(context);
  return took;
}

void Measure(benchmark::State& state, const std::string& url, bool through_egress) {
  double load_ms = 0;
  const double cpu_start = CpuMs();
  for (auto _ : state) {
    std::unique_ptr<EgressProxy> egress;
    std::shared_ptr<testing::FakeNetwork> network;
    if (through_egress) {
      network = std::make_shared<testing::FakeNetwork>();
      network->Answer("bench.test", {EgressNetwork::Addresses{kAddress}});
      network->Route(kAddress, stage->plain->port(), stage->plain->port());
      network->Route(kAddress, stage->tls->port(), stage->tls->port());
      absl::StatusOr<std::unique_ptr<EgressProxy>> started = EgressProxy::Start({}, network);
      CHECK(started.ok()) << started.status();
      egress = *std::move(started);
    }
    load_ms += absl::ToDoubleMilliseconds(Render(url, egress ? egress->ProxyUrl() : ""));
    egress.reset();
    // What the egress point left to end ends from the loop, in the render's time.
    while (network && network.use_count() > 1) g_main_context_iteration(nullptr, FALSE);
  }
  state.counters["load_ms"] = benchmark::Counter(load_ms / state.iterations());
  state.counters["cpu_ms"] = benchmark::Counter((CpuMs() - cpu_start) / state.iterations());
}

void RegisterAll() {
  const std::string plain_port = absl::StrCat(stage->plain->port());
  const std::string tls_port = absl::StrCat(stage->tls->port());
  struct Case {
    const char* name;
    std::string url;
    bool through_egress;
  } cases[] = {
      {"Direct/plain", absl::StrCat("http://127.0.0.1:", plain_port, "/page"), false},
      {"Egress/plain", absl::StrCat("http://bench.test:", plain_port, "/page"), true},
      {"Direct/tls", absl::StrCat("https://127.0.0.1:", tls_port, "/page"), false},
      {"Egress/tls", absl::StrCat("https://bench.test:", tls_port, "/page"), true},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name,
                                 [url = c.url, through = c.through_egress](
                                     benchmark::State& state) { Measure(state, url, through); })
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace k27::web_render::egress

int main(int argc, char** argv) {
  using namespace k27::web_render::egress;
  benchmark::Initialize(&argc, argv);
  static Stage the_stage;
  stage = &the_stage;
  absl::StatusOr<std::unique_ptr<k27::sdk::http::render_client::HeadlessDisplay>> display =
      k27::sdk::http::render_client::HeadlessDisplay::UseOrStart();
  CHECK(display.ok()) << display.status();
  stage->display = *std::move(display);
  if (!stage->display->display().empty()) setenv("DISPLAY", stage->display->display().c_str(), 1);
  k27::web_render::webkitgtk::SetEngineEnvironment();
  CHECK(gtk_init_check(nullptr, nullptr)) << "no display";
  stage->dir = std::filesystem::temp_directory_path() / absl::StrCat("k27-egress-bench-", getpid());
  std::filesystem::create_directories(stage->dir);
  std::optional<k27::testing::TlsIdentity> identity =
      k27::testing::MakeSelfSignedIdentity(stage->dir);
  CHECK(identity.has_value()) << "no TLS identity (openssl)";
  stage->plain = std::make_unique<k27::testing::TestHttpServer>();
  stage->tls = std::make_unique<k27::testing::TestHttpServer>(*identity);
  ServePage(*stage->plain);
  ServePage(*stage->tls);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(stage->dir);
  return 0;
}
