// The command line of `web-render serve`: where the service listens, how many renders it runs and
// queues, its limits and time-outs, and the rules that keep a service on another address than
// loopback from being an open door (a token, or an explicit --no-auth).
//
//   absl::StatusOr<ServeOptions> options = ParseServeCommandLine(argc, argv);  // argv[0] "serve"
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_SERVE_SERVE_OPTIONS_H_
#define TOOLS_WEB_RENDER_SERVE_SERVE_OPTIONS_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

struct ServeOptions {
  bool show_help = false;
  // show_openapi: print the OpenAPI document and exit.
  bool show_openapi = false;
  // host and port to listen on; port 0 lets the system choose (the chosen one is logged).
  std::string host = "127.0.0.1";
  int port = 8080;
  // jobs renders run at once; queue more wait for a slot; beyond that a request is answered 503.
  int jobs = 1;
  int queue = 16;
  // token is the bearer token every request but /healthz and /readyz must carry, read from
  // --token-file; empty with --no-auth or on loopback without a token file.
  std::string token;
  bool no_auth = false;
  // allow_private_networks lets renders reach loopback, link-local and private addresses.
  bool allow_private_networks = false;
  // max_memory_mb is a render's memory cap when the request names none, and the most it may ask.
  int64_t max_memory_mb = 2048;
  // sandbox runs the pages' web processes in the engine's sandbox; the operator's alone to lift.
  bool sandbox = true;
  // grace is how long the renders in flight may take to finish after SIGTERM or SIGINT.
  absl::Duration grace = absl::Seconds(30);
  // timeout is the render time-out a request gets when it names none, and the most it may ask.
  int64_t timeout_ms = 60000;
  // The bounds of one HTTP exchange: the request body, the header fields, the connections served
  // at once, and how long reading a request and writing an answer may take.
  uint64_t max_request_bytes = 1 << 20;
  int max_headers = 64;
  int max_connections = 64;
  absl::Duration read_timeout = absl::Seconds(10);
  absl::Duration write_timeout = absl::Seconds(30);
  bool log_json = false;
  std::string helper;
  int prestart = 0;
  // pages_per_helper is the most pages one helper renders in turn, each in a fresh view, session
  // and web process; 1 starts a helper for every request.
  int pages_per_helper = static_cast<int>(::k27::sdk::http::render_client::kPagesPerKeptHelper);
};

// ParseServeCommandLine reads the arguments after the program's name; argv[0] is "serve".
// INVALID_ARGUMENT with a message for the user on any usage error, including a listen address
// other than loopback without --token-file or --no-auth, and a token file that cannot be read or
// is empty.
absl::StatusOr<ServeOptions> ParseServeCommandLine(int argc, const char* const* argv);

// IsLoopbackHost tells whether `host` (a literal address or "localhost") only reaches this machine.
bool IsLoopbackHost(absl::string_view host);

// ServeHelpText is the text of `web-render serve --help`.
std::string ServeHelpText();

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_SERVE_OPTIONS_H_
