// The HTTP face of the render service: the routes, the bearer-token check, the mapping of render
// outcomes to HTTP answers, the request log, and the renders themselves, each admitted through
// `RenderSlots` and run by the render client on a fiber of the worker pool, as the batch command
// runs its pages.
//
//   RenderService service(options, client, stderr);
//   BoundedServer server(limits);
//   service.Install(server);
//   ... serve ...
//   service.BeginDrain();      // the queue answers 503, /readyz fails, renders in flight go on
//   service.CancelRenders();   // when the grace period is over
//
// Thread-safety: every member may be called from any thread; the handlers run on the server's
// connection threads, many at once.

#ifndef TOOLS_WEB_RENDER_SERVE_SERVICE_H_
#define TOOLS_WEB_RENDER_SERVE_SERVICE_H_

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"
#include "k27/mutex.h"
#include "sdk/http/render_client/client.h"
#include "thread/thread/fiber.h"
#include "tools/web_render/retry.h"
#include "tools/web_render/serve/metrics.h"
#include "tools/web_render/serve/render_query.h"
#include "tools/web_render/serve/render_slots.h"
#include "tools/web_render/serve/serve_options.h"
#include "tools/web_render/verdict.h"

namespace k27::tools::web_render {

// HttpStatusFor is the HTTP status that answers a render that ended with `code`.
int HttpStatusFor(absl::StatusCode code);

// TokenMatches compares a presented token with the expected one in time that depends only on
// their lengths, so that the answer's timing tells nothing about how much of a guess was right.
bool TokenMatches(absl::string_view presented, absl::string_view expected);

// BearerToken is the token of an Authorization field's value of the Bearer scheme, whose name
// is matched without regard to case ("Bearer", "bearer", "BEARER"), or nullopt for another
// scheme or no token.
std::optional<absl::string_view> BearerToken(absl::string_view authorization);

class RenderService {
 public:
  // `client` and `log` must outlive the service.
  RenderService(const ServeOptions& options, const render_client::RenderClient& client, FILE* log);

  // Install adds the routes and the checks to `server`.
  void Install(httplib::Server& server);

  // ProbeUntilReady starts helpers, one a second, until one answers `hello` with the features the
  // service relies on (then /readyz answers 200) or the service drains. Call it on a fiber of its
  // own; it returns when its last helper has been reaped.
  void ProbeUntilReady();

  // BeginDrain turns away queued and new renders with 503 and makes /readyz fail.
  void BeginDrain();
  // CancelRenders ends every render in flight with CANCELLED (their helpers killed and reaped).
  void CancelRenders() ABSL_LOCKS_EXCLUDED(mu_);
  int in_flight() const { return slots_.running(); }

 private:
  // The parts of `Install`: the checks of every request (its header fields, its token) and the
  // shape of the library's own refusals; the routes; the 405 of a path asked with another method.
  void InstallChecks(httplib::Server& server);
  void InstallRoutes(httplib::Server& server);
  void InstallNotAllowed(httplib::Server& server);
  // Render admits and runs one render for `wanted`, and answers it: `served` is the artifact a
  // GET asked for, kJson also for a POST (`post` then makes the answer the record and the
  // artifacts).
  void Render(const httplib::Request& req, httplib::Response& res,
              absl::StatusOr<ServiceRequest> wanted, absl::string_view url, Artifact served,
              bool post);
  // RenderHint is the hint of a failed render, in the service's words (its parameters).
  static std::string RenderHint(const PageVerdict& verdict, const ServiceRequest& wanted);
  // ApplyServicePolicy puts the service's rules into `request`: the refusal of private networks
  // and the sandbox, which a request cannot lift; PERMISSION_DENIED for one that asks to.
  absl::Status ApplyServicePolicy(render_client::RenderRequest& request) const;
  // RunOnFiber renders `request` on a fiber of the pool, tried again as `retry` says, unless the
  // service is shutting down.
  Tries RunOnFiber(const render_client::RenderRequest& request, const RetryPolicy& retry)
      ABSL_LOCKS_EXCLUDED(mu_);
  bool Probe();
  // Fail answers `status` as JSON (`ErrorBody`), with its hint (`HintOf`) and `record` when a
  // render made one.
  void Fail(httplib::Response& res, const absl::Status& status, const Json& record = nullptr);
  void Log(const httplib::Request& req, const httplib::Response& res, absl::string_view url,
           absl::StatusCode code, absl::Duration elapsed);

  const ServeOptions options_;
  const render_client::RenderClient& client_;
  FILE* const log_;
  RenderSlots slots_;
  ServiceMetrics metrics_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> draining_{false};
  k27::Mutex log_mu_;

  mutable k27::Mutex mu_;
  // renders_ are the fibers of the renders in flight, each started under mu_ and removed before
  // it is destroyed; cancelled_ is set by CancelRenders, after which none is started.
  std::set<thread::Fiber*> renders_ ABSL_GUARDED_BY(mu_);
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_SERVICE_H_
