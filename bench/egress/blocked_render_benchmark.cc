// The refusal of private networks' cost per render, whole: the real helper, started by
// k27::render_client as the command and the service start it, renders the same page with
// `block_private_networks` ("Blocked": the fresh context with the web process extension, the
// egress point and its hop) and without it ("Allowed", the peer). Either way the page comes from a
// documentation address through a local server that is the system's proxy (http_proxy), so the
// two differ only by what the refusal adds.
//
//   build/bench/blocked_render_benchmark --benchmark_repetitions=11
//       --benchmark_enable_random_interleaving=true --benchmark_format=json > blocked.json
//   bench/ratios.py blocked.json Blocked:Allowed
//
// Arms: `cold`, a helper started for each render (the service's default, --prestart 0), and
// `ahead`, one helper kept started ahead (the command's default), where the refusal also costs
// the view made ahead, which a render that blocks private networks replaces; `page42`, the page
// of bench/egress (41 subresources, one of 512 KiB), and `small`, one request. settle_ms is 0, so
// that the ratio is of what a render costs and not of its pause. Counter: helper_cpu_ms, the CPU
// of the helpers (without the engine processes, which are not their children once they end).

#include <stdlib.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "k27/logging.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_display/client_display.h"
#include "tests/support/test_http_server.h"

namespace k27::web_render::egress {
namespace {

namespace rc = ::k27::sdk::http::render_client;
using k27::testing::TestHttpServer;

constexpr char kOrigin[] = "http://192.0.2.1";

struct Stage {
  std::unique_ptr<rc::HeadlessDisplay> display;
  std::unique_ptr<TestHttpServer> server;
};
Stage* stage = nullptr;

void Serve(const std::string& path, std::string body, const char* type) {
  stage->server->Serve(
      absl::StrCat(kOrigin, path),
      {.status = 200, .body = std::move(body), .content_type = type, .headers = {}});
}

void ServePages() {
  std::string page = "<!doctype html><html><head>";
  const std::string small(2048, 'x');
  for (int i = 0; i < 5; ++i) {
    absl::StrAppend(&page, "<link rel=stylesheet href=/style", i, ".css>");
    absl::StrAppend(&page, "<script src=/script", i, ".js></script>");
    Serve(absl::StrCat("/style", i, ".css"), "/*" + small + "*/", "text/css");
    Serve(absl::StrCat("/script", i, ".js"), "//" + small, "text/javascript");
  }
  page += "</head><body><p>bench</p>";
  for (int i = 0; i < 30; ++i) {
    absl::StrAppend(&page, "<img src=/image", i, ".png>");
    Serve(absl::StrCat("/image", i, ".png"), small, "image/png");
  }
  page += "<img src=/large.png></body></html>";
  Serve("/large.png", std::string(512 * 1024, 'y'), "image/png");
  Serve("/page42", page, "text/html");
  Serve("/small", "<!doctype html><p>small</p>", "text/html");
}

double ChildrenCpuMs() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void Measure(benchmark::State& state, const std::string& path, bool ahead, bool blocked) {
  rc::ClientOptions options;
  options.helper_path = K27_HELPER_PATH;
  options.display = stage->display->display();
  options.prestarted_helpers = ahead ? 1 : 0;
  const rc::RenderClient client(options);
  rc::RenderRequest request;
  request.url = absl::StrCat(kOrigin, path);
  request.settle_ms = 0;
  request.timeout_ms = 30000;
  request.block_private_networks = blocked;
  const double cpu_start = ChildrenCpuMs();
  for (auto _ : state) {
    rc::RenderResult result = client.Render(request);
    CHECK(result.status.ok()) << result.status << "\n" << result.stderr_tail;
  }
  state.counters["helper_cpu_ms"] =
      benchmark::Counter((ChildrenCpuMs() - cpu_start) / state.iterations());
}

void RegisterAll() {
  for (const char* page : {"page42", "small"}) {
    for (const bool ahead : {false, true}) {
      for (const bool blocked : {false, true}) {
        const std::string name =
            absl::StrCat(blocked ? "Blocked/" : "Allowed/", ahead ? "ahead/" : "cold/", page);
        benchmark::RegisterBenchmark(
            name.c_str(), [path = absl::StrCat("/", page), ahead, blocked](
                              benchmark::State& state) { Measure(state, path, ahead, blocked); })
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace
}  // namespace k27::web_render::egress

int main(int argc, char** argv) {
  using namespace k27::web_render::egress;
  benchmark::Initialize(&argc, argv);
  static Stage the_stage;
  stage = &the_stage;
  absl::StatusOr<std::unique_ptr<rc::HeadlessDisplay>> display = rc::HeadlessDisplay::UseOrStart();
  CHECK(display.ok()) << display.status();
  stage->display = *std::move(display);
  stage->server = std::make_unique<TestHttpServer>();
  ServePages();
  // The helpers take the system's proxy from the environment they inherit; nothing goes past it.
  const std::string proxy = absl::StrCat("http://127.0.0.1:", stage->server->port());
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
