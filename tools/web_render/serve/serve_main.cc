/*
 * Brings the service up step by step on the calling thread, and a step that fails returns its exit
 * status before the later ones begin. Once the port is bound, a thread runs the listener and a
 * fiber runs the probe, while the calling thread only waits for signals. Both workers use
 * `service` and `server`, which are locals here, by reference, so they must be joined before
 * ServeMain returns.
 */
#include "tools/web_render/serve/serve_main.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/helper_folders.h"
#include "sdk/http/render_display/client_display.h"
#include "thread/thread/fiber.h"
#include "tools/web_render/serve/bounded_server.h"
#include "tools/web_render/serve/openapi.h"
#include "tools/web_render/serve/serve_options.h"
#include "tools/web_render/serve/service.h"
#include "tools/web_render/signal_source.h"

namespace k27::tools::web_render {
namespace {

namespace rc = ::k27::sdk::http::render_client;

constexpr int kExitForced = 1;
constexpr int kExitUsage = 2;

// Hands `status` back unchanged, so a failing step can report and return in one statement;
// progress lines pass 0 and drop the result.
int Say(int status, const std::string& message) {
  fprintf(stderr, "web-render serve: %s\n", message.c_str());
  return status;
}

}  // namespace

int ServeMain(int argc, char** argv) {
  absl::StatusOr<ServeOptions> parsed = ParseServeCommandLine(argc, argv);
  if (!parsed.ok()) {
    // Say is not used here because the parser's messages already begin with "serve: ".
    fprintf(stderr, "web-render %s\n", std::string(parsed.status().message()).c_str());
    return kExitUsage;
  }
  const ServeOptions& options = *parsed;
  // Help and the OpenAPI document are answered before the helper lookup, so they work where no
  // helper or display can be had.
  if (options.show_help) {
    fputs(ServeHelpText().c_str(), stdout);
    return 0;
  }
  if (options.show_openapi) {
    fputs((OpenApiDocument().dump(2) + "\n").c_str(), stdout);
    return 0;
  }
  absl::StatusOr<std::string> helper = rc::FindHelper(options.helper);
  if (!helper.ok()) return Say(kExitUsage, std::string(helper.status().message()));
  // What services that were killed left behind: the folders of helpers whose owners are gone.
  rc::RemoveStaleHelperFolders();
  SignalSource signals;
  if (!signals.ok()) return Say(kExitForced, "cannot take the interrupt signals");

  absl::StatusOr<std::unique_ptr<rc::HeadlessDisplay>> display = rc::HeadlessDisplay::UseOrStart();
  if (!display.ok()) return Say(kExitForced, std::string(display.status().message()));
  rc::ClientOptions client_options;
  client_options.helper_path = *helper;
  // `display` is declared before `client`, so it is destroyed after it.
  client_options.display = (*display)->display();
  client_options.prestarted_helpers = static_cast<size_t>(options.prestart);
  client_options.pages_per_helper = static_cast<size_t>(options.pages_per_helper);
  const rc::RenderClient client(client_options);

  RenderService service(options, client, stderr);
  BoundedServer server({.max_connections = options.max_connections,
                        .read_timeout = options.read_timeout,
                        .write_timeout = options.write_timeout,
                        .max_request_bytes = options.max_request_bytes});
  service.Install(server);
  int port = options.port;
  // With port 0 the system chooses, and the chosen number replaces 0 in `port`, which the
  // listening line prints. Binding happens on this thread so that a failure can still become the
  // exit status.
  const bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                               : server.bind_to_port(options.host, port);
  if (!bound) {
    return Say(kExitForced, absl::StrCat("cannot listen on ", options.host, ":", options.port, ": ",
                                         strerror(errno)));
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  Say(0, absl::StrCat("listening on http://", v6 ? "[" : "", options.host, v6 ? "]" : "", ":", port,
                      "/ with ", options.jobs, " jobs and a queue of ", options.queue,
                      options.allow_private_networks ? "; private networks allowed" : ""));
  std::thread serving([&] { server.listen_after_bind(); });
  // The listener runs once `is_running` says so; a stop before that would be lost.
  while (!server.is_running()) absl::SleepFor(absl::Milliseconds(1));
  thread::Fiber probe(
      thread::Fiber::Unstarted{}, [&] { service.ProbeUntilReady(); },
      thread::TreeOptions{.name = "serve-probe"});
  probe.Start();

  int signal = 0;
  while (signal == 0) signal = signals.Next(absl::InfiniteDuration());
  Say(0, absl::StrCat("stopping on ", strsignal(signal), ": ", service.in_flight(),
                      " renders in flight, ", absl::FormatDuration(options.grace), " to finish"));
  // Draining begins before the listener stops, so a request that still gets in meets a service
  // already draining.
  service.BeginDrain();
  server.BeginStop();
  bool forced = false;
  const absl::Time until = absl::Now() + options.grace;
  while (service.in_flight() > 0) {
    const absl::Duration left = until - absl::Now();
    if (left <= absl::ZeroDuration()) break;
    // One wait serves two ends: it catches a second signal, and its slice of at most 50 ms bounds
    // how late a drop of `in_flight` to 0 is noticed. With 20 ms of grace left the slice is 20 ms.
    if (signals.Next(std::min(left, absl::Milliseconds(50))) != 0) {
      forced = true;
      break;
    }
  }
  if (service.in_flight() > 0) {
    Say(0, absl::StrCat(forced ? "a second signal: " : "the grace period is over: ", "cancelling ",
                        service.in_flight(), " renders"));
  }
  // Comes before the joins, so that they need not wait for renders to run their full time.
  service.CancelRenders();
  probe.Join();
  serving.join();
  Say(0, "stopped");
  // Running out of grace still exits 0; only the second signal changes the status.
  return forced ? kExitForced : 0;
}

}  // namespace k27::tools::web_render
