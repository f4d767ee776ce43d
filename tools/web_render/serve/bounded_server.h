// cpp-httplib's server with the bounds a public service needs and the library leaves open: at
// most N connections served at once (the next ones are answered 503 and closed at once, never
// queued behind the others), a deadline for reading each whole request and one for writing each
// whole answer (so a client that trickles bytes holds a connection for a bounded time, and a
// render slot not at all: the body is read before a render is admitted), a bound on the bytes of
// a request's head and body, and a stop that also ends idle keep-alive connections. A request
// whose head announces a body over the limit, or frames it in a way that cannot be trusted (a
// Content-Length that is not a number, two of them, one beside a Transfer-Encoding), is answered
// 413 or 400 before its body is read; a chunked body is answered 413 as soon as its data pass the
// limit (request_framing.h).
//
//   BoundedServer server({.max_connections = 64, .read_timeout = absl::Seconds(10), ...});
//   server.Get("/healthz", ...);
//   server.bind_to_port("127.0.0.1", 8080);
//   std::thread serving([&] { server.listen_after_bind(); });
//   ...
//   server.BeginStop();   // no new connection; idle ones close; answers in progress finish
//   serving.join();
//
// Thread-safety: as httplib::Server; `BeginStop` may be called from any thread.

#ifndef TOOLS_WEB_RENDER_SERVE_BOUNDED_SERVER_H_
#define TOOLS_WEB_RENDER_SERVE_BOUNDED_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "absl/time/time.h"

namespace k27::tools::web_render {

struct ConnectionLimits {
  int max_connections = 64;
  // read_timeout bounds the reading of one request, head and body, from its first byte (or, for
  // the first request of a connection, from the connection's start).
  absl::Duration read_timeout = absl::Seconds(10);
  // write_timeout bounds the writing of one answer.
  absl::Duration write_timeout = absl::Seconds(30);
  // keep_alive is how long an idle connection waits for its next request.
  absl::Duration keep_alive = absl::Seconds(5);
  int keep_alive_requests = 100;
  // max_request_bytes bounds a request's body, chunked or not, as decoded (413 beyond it); the
  // head may have 64 KiB more.
  size_t max_request_bytes = 1 << 20;
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(const ConnectionLimits& limits);
  ~BoundedServer() override;

  // BeginStop closes the listening socket and wakes idle keep-alive connections, which close;
  // `listen_after_bind` returns once the connections being served have ended.
  void BeginStop();

  // connections is how many connections are being served now.
  int connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  // stop_fd_ is an eventfd that becomes readable at `BeginStop`.
  int stop_fd_ = -1;
  std::atomic<int> connections_{0};
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_BOUNDED_SERVER_H_
