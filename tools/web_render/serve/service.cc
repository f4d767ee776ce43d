#include "tools/web_render/serve/service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "k27/utf8.h"
#include "thread/thread/boost_primitives.h"
#include "tools/web_render/har.h"
#include "tools/web_render/member_flags.h"
#include "tools/web_render/output.h"
#include "tools/web_render/serve/openapi.h"
#include "tools/web_render/serve/playground.h"
#include "tools/web_render/verdict.h"

namespace k27::tools::web_render {
namespace {

// kRetryAfterSeconds is what a turned-away client is told to wait: about one short render.
constexpr absl::string_view kRetryAfterSeconds = "1";

// The header fields httplib adds to every request itself, which the client did not send.
bool IsAddedByServer(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The paths are compared whole, so every other path, /metrics and unknown ones included, needs the
// token when one is configured.
bool NeedsToken(const std::string& path) {
  return path != "/healthz" && path != "/readyz" && path != "/";
}

// Not the inverse of HttpStatusFor: 413 becomes kResourceExhausted here, which HttpStatusFor would
// answer with 422. It only names the code in the JSON body; the HTTP status stays as the library
// set it.
absl::StatusCode CodeForHttp(int status) {
  switch (status) {
    case 400:
      return absl::StatusCode::kInvalidArgument;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 404:
      return absl::StatusCode::kNotFound;
    case 413:
    case 414:
    case 431:
      return absl::StatusCode::kResourceExhausted;
    case 503:
      return absl::StatusCode::kUnavailable;
    default:
      return status < 500 ? absl::StatusCode::kFailedPrecondition : absl::StatusCode::kInternal;
  }
}

// ErrorBody is the one shape of every answer of 400 or more: the code, the message, and a hint
// on what to change, with the record when a render was tried.
Json ErrorBody(absl::string_view code, absl::string_view message, absl::string_view hint) {
  Json body = {{"code", std::string(code)},
               {"message", ReplaceInvalidUtf8(std::string_view(message.data(), message.size()))},
               {"hint", ReplaceInvalidUtf8(std::string_view(hint.data(), hint.size()))}};
  return body;
}

std::string ErrorText(absl::StatusCode code, absl::string_view message, absl::string_view hint) {
  return ErrorBody(absl::StatusCodeToString(code), message, hint).dump() + "\n";
}

// The paths of the service and the methods each answers; any other method is 405.
struct Route {
  const char* pattern;
  const char* allow;
};
constexpr Route kRoutes[] = {
    {"/", "GET, HEAD"},
    {"/healthz", "GET, HEAD"},
    {"/readyz", "GET, HEAD"},
    {"/metrics", "GET, HEAD"},
    {"/openapi.json", "GET, HEAD"},
    {"/render", "POST"},
    {R"(/render\.[a-z]+)", "GET, HEAD"},
};

constexpr absl::string_view kEndpointsHint =
    "the endpoints are POST /render, GET /render.{html,txt,png,jpeg,webp,pdf,har,json}, /healthz, "
    "/readyz, /metrics, /openapi.json and the playground at /";

// ServiceWords turns a hint in the command's words into the service's: "--max-redirects N" is the
// parameter max-redirects=N, a switch "--insecure" is insecure=true.
std::string ServiceWords(std::string hint) {
  for (const FlagRef& ref : MemberFlags()) {
    const std::string flag(ref.flag->name);
    const std::string name(ServiceName(*ref.flag));
    for (size_t at = hint.find(flag); at != std::string::npos; at = hint.find(flag, at + 1)) {
      const size_t end = at + flag.size();
      if (end < hint.size() && (absl::ascii_isalnum(hint[end]) || hint[end] == '-')) continue;
      const bool valued = end + 1 < hint.size() && hint[end] == ' ' &&
                          ref.flag->form != render_protocol::ValueForm::kSwitch;
      hint.replace(at, flag.size() + (valued ? 1 : 0), valued ? name + "=" : name + "=true");
    }
  }
  absl::StrReplaceAll({{" in this run", " in this request"}}, &hint);
  return hint;
}

// PageMiss tells a render that failed because the page lacks what the request named: the element
// of the picture, or the element a wait was for.
bool PageMiss(const absl::Status& status) {
  return status.code() == absl::StatusCode::kNotFound ||
         (status.code() == absl::StatusCode::kDeadlineExceeded &&
          absl::StrContains(status.message(), "waiting for wait_for_selector"));
}

// ArtifactBytes is what `result` holds of `artifact`, as the answer carries it, or nullopt when the
// render did not make it; `record` is the record, for kJson.
std::optional<std::string> ArtifactBytes(Artifact artifact,
                                         const render_client::RenderResult& result,
                                         const std::string& url, const Json& record) {
  switch (artifact) {
    case Artifact::kHtml:
      return result.html;
    case Artifact::kText:
      return result.text;
    case Artifact::kPng:
    case Artifact::kJpeg:
    case Artifact::kWebp:
      // The picture's bytes, when they are of the format asked for.
      if (!result.snapshot.has_value() ||
          result.snapshot->mimetype != FormatOf(artifact).content_type) {
        return std::nullopt;
      }
      return result.snapshot->png;
    case Artifact::kPdf:
      return result.pdf;
    case Artifact::kNetwork:
      return result.network;
    case Artifact::kHar: {
      if (!result.network.has_value()) return std::nullopt;
      absl::StatusOr<Json> har = HarFromNetwork(
          Json::parse(*result.network, nullptr, /*allow_exceptions=*/false), url, K27_VERSION);
      if (!har.ok()) return std::nullopt;
      absl::StatusOr<std::string> text = DumpJson(*har, "a HAR log");
      if (!text.ok()) return std::nullopt;
      return *text + "\n";
    }
    case Artifact::kConsole:
      return result.console;
    case Artifact::kCookies:
      if (!result.cookies.has_value()) return std::nullopt;
      return *result.cookies + "\n";
    case Artifact::kScriptResults:
      return result.script_results;
    case Artifact::kStorageState:
      return result.storage_state;
    case Artifact::kJson:
      return record.dump() + "\n";
  }
  return std::nullopt;
}

// WriteAnswer answers a render that made every artifact asked for: a GET with its one artifact, a
// POST with the record and the artifacts as JSON, or as multipart/mixed when `req` accepts it.
void WriteAnswer(const httplib::Request& req, httplib::Response& res, bool post, Artifact served,
                 const std::vector<std::pair<Artifact, std::string>>& parts, const Json& record) {
  if (!post) {
    res.set_content(parts.front().second, std::string(FormatOf(served).content_type));
  } else if (absl::StrContains(req.get_header_value("Accept"), "multipart/mixed")) {
    const std::string boundary = absl::StrCat("k27-render-", absl::ToUnixNanos(absl::Now()));
    std::string body;
    auto part = [&](absl::string_view part_name, absl::string_view type, absl::string_view bytes) {
      absl::StrAppend(&body, "--", boundary, "\r\nContent-Type: ", type,
                      "\r\nContent-Disposition: attachment; name=\"", part_name, "\"\r\n",
                      "Content-Length: ", bytes.size(), "\r\n\r\n", bytes, "\r\n");
    };
    const std::string record_text = record.dump() + "\n";
    part("record", "application/json", record_text);
    for (const auto& [artifact, bytes] : parts) {
      part(FormatOf(artifact).name, FormatOf(artifact).content_type, bytes);
    }
    absl::StrAppend(&body, "--", boundary, "--\r\n");
    res.set_content(std::move(body), absl::StrCat("multipart/mixed; boundary=", boundary));
  } else {
    Json artifacts = Json::object();
    for (const auto& [artifact, bytes] : parts) {
      const ArtifactFormat& format = FormatOf(artifact);
      Json value;
      if (format.binary) {
        value = absl::Base64Escape(bytes);
      } else if (format.content_type == "application/json") {
        value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
      } else {
        value = ReplaceInvalidUtf8(bytes);
      }
      artifacts[std::string(format.name)] = std::move(value);
    }
    Json answer = {{"record", record}, {"artifacts", std::move(artifacts)}};
    res.set_content(answer.dump() + "\n", "application/json");
  }
}

}  // namespace

// kUnavailable maps to 502, the case of a page that could not be fetched, and not to 503. Callers
// that mean the service itself is busy must set 503 after Fail has run. Codes without a case, such
// as kDataLoss, give 500.
int HttpStatusFor(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kOk:
      return 200;
    case absl::StatusCode::kInvalidArgument:
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kOutOfRange:
      return 400;
    case absl::StatusCode::kUnauthenticated:
      return 401;
    case absl::StatusCode::kPermissionDenied:
      return 403;
    case absl::StatusCode::kNotFound:
      return 404;
    case absl::StatusCode::kResourceExhausted:
      return 422;
    case absl::StatusCode::kUnimplemented:
      return 501;
    case absl::StatusCode::kUnavailable:
      return 502;
    // A render cut short is one the service stopped: it is shutting down.
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kAborted:
      return 503;
    case absl::StatusCode::kDeadlineExceeded:
      return 504;
    default:
      return 500;
  }
}

bool TokenMatches(absl::string_view presented, absl::string_view expected) {
  // Every byte of the expected token is compared, whatever the presented one holds; the lengths
  // differ only for a wrong guess.
  volatile unsigned char difference = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    // A shorter or longer guess wraps round, so the loop runs expected.size() times for any input;
    // the empty test keeps the modulus from dividing by zero. A 12-byte token presented twice
    // over, 24 bytes, matches at each step and is refused only by the length flag set above.
    const unsigned char offered =
        presented.empty() ? 0 : static_cast<unsigned char>(presented[i % presented.size()]);
    difference = difference | (offered ^ static_cast<unsigned char>(expected[i]));
  }
  // Differences gather by OR, so one wrong byte is never undone by a later match: 'm' against 'n'
  // leaves 3. An empty expected token skips the loop, hence the second test.
  return difference == 0 && !expected.empty();
}

std::optional<absl::string_view> BearerToken(absl::string_view authorization) {
  // RFC 9110: the scheme's name is case-insensitive, and one or more spaces follow it.
  constexpr absl::string_view kScheme = "Bearer";
  if (authorization.size() <= kScheme.size() ||
      !absl::EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  absl::string_view token = absl::StripAsciiWhitespace(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

RenderService::RenderService(const ServeOptions& options, const render_client::RenderClient& client,
                             FILE* log)
    : options_(options), client_(client), log_(log), slots_(options.jobs, options.queue) {}

void RenderService::Install(httplib::Server& server) {
  InstallChecks(server);
  InstallRoutes(server);
  InstallNotAllowed(server);
}

void RenderService::InstallChecks(httplib::Server& server) {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    size_t fields = 0;
    for (const auto& [name, value] : req.headers) fields += IsAddedByServer(name) ? 0 : 1;
    if (fields > static_cast<size_t>(options_.max_headers)) {
      res.status = 431;
      res.set_content(
          ErrorText(absl::StatusCode::kResourceExhausted,
                    absl::StrCat("the request has more than ", options_.max_headers,
                                 " header fields (--max-headers)"),
                    "send fewer header fields, or start the service with a larger --max-headers"),
          "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!options_.token.empty() && NeedsToken(req.path)) {
      const std::string authorization = req.get_header_value("Authorization");
      const std::optional<absl::string_view> presented = BearerToken(authorization);
      if (!presented.has_value() || !TokenMatches(*presented, options_.token)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        res.set_content(ErrorText(absl::StatusCode::kUnauthenticated,
                                  "this service needs Authorization: Bearer TOKEN",
                                  "send the token of the service's --token-file as "
                                  "Authorization: Bearer TOKEN"),
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The library's own refusals (a body or URI too long, a malformed request, no such path) get
  // the same JSON body as the service's.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message;
        std::string hint;
        switch (res.status) {
          case 404:
            message = "no such endpoint";
            hint = std::string(kEndpointsHint);
            break;
          case 413:
            message = "the request body exceeds --max-request-bytes";
            hint = "send a smaller body, or start the service with a larger --max-request-bytes";
            break;
          case 414:
            message = "the request target is too long";
            hint = "send the parameters as a JSON body to POST /render";
            break;
          default:
            message = absl::StrCat("HTTP ", res.status);
            hint = "the request is not one HTTP/1.1 can read; percent-encode what it holds";
        }
        res.set_content(ErrorText(CodeForHttp(res.status), message, hint), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void RenderService::InstallRoutes(httplib::Server& server) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(PlaygroundPage(), "text/html; charset=utf-8");
  });
  server.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(OpenApiDocument().dump(2) + "\n", "application/json");
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain");
  });
  server.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    if (draining_.load()) {
      Fail(res, absl::UnavailableError("shutting down"));
    } else if (!ready_.load()) {
      Fail(res, absl::UnavailableError("no helper has answered hello yet"));
    } else {
      res.set_content("ready\n", "text/plain");
    }
  });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.Exposition(slots_.running(), slots_.waiting()),
                    "text/plain; version=0.0.4");
  });
  server.Post("/render", [this](const httplib::Request& req, httplib::Response& res) {
    RequestLimits limits{.default_timeout_ms = options_.timeout_ms,
                         .default_max_memory_mb = options_.max_memory_mb};
    absl::StatusOr<ServiceRequest> wanted = RequestFromBody(req.body, limits);
    std::string url;
    if (absl::StatusOr<Json> body = ParseJson(req.body, "the body");
        body.ok() && body->is_object() && body->contains("url") && (*body)["url"].is_string()) {
      url = (*body)["url"].get<std::string>();
    }
    Render(req, res, std::move(wanted), url, Artifact::kJson, /*post=*/true);
  });
  server.Get(R"(/render\.([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Artifact> artifact = ArtifactForExtension(req.matches[1].str());
    if (!artifact.has_value()) {
      res.status = 404;
      return;
    }
    // The raw query, in order: a URL's own '?' and '&' are told apart from the parameters here.
    const size_t question = req.target.find('?');
    const std::vector<std::pair<std::string, std::string>> params = ParseQueryString(
        question == std::string::npos ? absl::string_view()
                                      : absl::string_view(req.target).substr(question + 1));
    std::string url;
    for (const auto& [name, value] : params) {
      if (name == "url") url = value;
    }
    RequestLimits limits{.default_timeout_ms = options_.timeout_ms,
                         .default_max_memory_mb = options_.max_memory_mb};
    Render(req, res, RequestFromQuery(params, *artifact, limits), url, *artifact, /*post=*/false);
  });
}

void RenderService::InstallNotAllowed(httplib::Server& server) {
  // A path of the service asked with a method it does not answer is 405, not a missing path.
  auto not_allowed = [](const char* allow) {
    return [allow](const httplib::Request& req, httplib::Response& res) {
      res.status = 405;
      res.set_header("Allow", allow);
      res.set_content(ErrorText(absl::StatusCode::kFailedPrecondition,
                                absl::StrCat(req.method, " is not a method of ", req.path),
                                absl::StrCat("use ", allow)),
                      "application/json");
    };
  };
  for (const Route& route : kRoutes) {
    const bool get = absl::StrContains(route.allow, "GET");
    if (get) {
      server.Post(route.pattern, not_allowed(route.allow));
    } else {
      server.Get(route.pattern, not_allowed(route.allow));
    }
    server.Put(route.pattern, not_allowed(route.allow));
    server.Patch(route.pattern, not_allowed(route.allow));
    server.Delete(route.pattern, not_allowed(route.allow));
    server.Options(route.pattern, not_allowed(route.allow));
  }
}

void RenderService::Render(const httplib::Request& req, httplib::Response& res,
                           absl::StatusOr<ServiceRequest> wanted, absl::string_view url,
                           Artifact served, bool post) {
  const absl::Time start = absl::Now();
  // A request the service cannot take, or one that asks for what its rules forbid.
  const absl::Status refused = wanted.ok() ? ApplyServicePolicy(wanted->request) : wanted.status();
  if (!refused.ok()) {
    Fail(res, refused);
    Log(req, res, url, refused.code(), absl::Now() - start);
    return;
  }
  render_client::RenderRequest& request = wanted->request;
  switch (slots_.Acquire()) {
    case RenderSlots::kGranted:
      break;
    case RenderSlots::kFull:
      metrics_.RecordRejected("queue_full");
      res.set_header("Retry-After", std::string(kRetryAfterSeconds));
      Fail(res, absl::UnavailableError("every render slot and the queue are taken, try again"));
      res.status = 503;
      Log(req, res, request.url, absl::StatusCode::kUnavailable, absl::Now() - start);
      return;
    case RenderSlots::kDraining:
      metrics_.RecordRejected("shutting_down");
      res.set_header("Retry-After", std::string(kRetryAfterSeconds));
      Fail(res, absl::UnavailableError("the service is shutting down"));
      res.status = 503;
      Log(req, res, request.url, absl::StatusCode::kUnavailable, absl::Now() - start);
      return;
  }
  // A crash is tried once more, as the command does; nothing else is.
  const Tries tried = RunOnFiber(request, RetryPolicyFor(std::nullopt));
  const render_client::RenderResult& result = tried.result;
  slots_.Release();
  const absl::Duration elapsed = absl::Now() - start;
  metrics_.RecordRender(result.status.code(), elapsed, result.exit.signal, result.exit.max_rss_kib);

  const PageVerdict verdict = JudgePage(result, request, /*fail_on_http_error=*/false);
  PageNamer namer;
  const std::string name = namer.Name(StemForUrl(request.url));
  Json record = PageRecord(request.url, request.url, name, result, verdict, Json::object());
  record["tries"] = tried.tries;
  if (!verdict.status.ok()) {
    Fail(res, WithHint(verdict.status, RenderHint(verdict, *wanted)), record);
    // The machine, not the request: the service cannot sandbox a page here.
    if (result.failure_kind == render_client::FailureKind::kEnvironment) res.status = 503;
    if (verdict.status.code() == absl::StatusCode::kCancelled) {
      res.set_header("Retry-After", std::string(kRetryAfterSeconds));
    }
    Log(req, res, request.url, verdict.status.code(), elapsed);
    return;
  }
  res.status = 200;
  if (result.response.has_value()) {
    res.set_header("X-Render-Status", std::to_string(result.response->status_code));
  }
  std::vector<std::pair<Artifact, std::string>> parts;
  const std::vector<Artifact> asked = post ? wanted->artifacts : std::vector<Artifact>{served};
  for (Artifact artifact : asked) {
    std::optional<std::string> bytes = ArtifactBytes(artifact, result, request.url, record);
    if (!bytes.has_value()) {
      // Left out, the client could not tell a missing artifact from one it did not ask for.
      Fail(res,
           WithHint(
               absl::InternalError(absl::StrCat("the render completed without the ",
                                                FormatOf(artifact).name, " artifact asked for")),
               "the helper may be of a build that cannot make it; its features are in the "
               "record's engine"),
           record);
      Log(req, res, request.url, absl::StatusCode::kInternal, elapsed);
      return;
    }
    parts.emplace_back(artifact, *std::move(bytes));
  }
  WriteAnswer(req, res, post, served, parts, record);
  Log(req, res, request.url, absl::StatusCode::kOk, elapsed);
}

absl::Status RenderService::ApplyServicePolicy(render_client::RenderRequest& request) const {
  // The service decides what its renders may reach; a request cannot lift the refusal.
  if (!options_.allow_private_networks) request.block_private_networks = true;
  // Nor the sandbox: it is the operator's to lift, for a machine that cannot start it.
  if (!request.sandbox && options_.sandbox) {
    return absl::PermissionDeniedError(
        "a request cannot run its page without the web process sandbox; the operator can, for a "
        "machine that cannot start it (web-render serve --no-sandbox)");
  }
  request.sandbox = options_.sandbox;
  return absl::OkStatus();
}

Tries RenderService::RunOnFiber(const render_client::RenderRequest& request,
                                const RetryPolicy& retry) {
  Tries tried;
  thread::Fiber fiber(
      thread::Fiber::Unstarted{}, [&] { tried = RenderWithRetries(client_, request, retry); },
      thread::TreeOptions{.name = "serve-render"});
  {
    k27::MutexLock lock(&mu_);
    if (cancelled_) {
      fiber.RetireUnstarted();
      tried.result.status = absl::CancelledError("the service is shutting down");
      return tried;
    }
    renders_.insert(&fiber);
    fiber.Start();
  }
  fiber.Join();
  k27::MutexLock lock(&mu_);
  renders_.erase(&fiber);
  return tried;
}

bool RenderService::Probe() {
  // A request the helper refuses after its `hello`: the probe starts no engine load, and the
  // client reaps the helper as after any render.
  render_client::RenderRequest request;
  request.url = "about:blank";
  RetryPolicy once;
  once.retries = 0;
  const render_client::RenderResult result = RunOnFiber(request, once).result;
  if (!result.hello.has_value()) return false;
  // A helper that does not know the member would ignore it: the service would reach every
  // address while it says it refuses them.
  const std::vector<std::string>& features = result.hello->features;
  if (!options_.allow_private_networks &&
      std::find(features.begin(), features.end(), "private-network-block") == features.end()) {
    fprintf(log_, "web-render serve: the helper cannot refuse private networks; not ready\n");
    return false;
  }
  // Nor may a helper that does not know the sandbox run every page outside it.
  if (options_.sandbox &&
      std::find(features.begin(), features.end(), "sandbox") == features.end()) {
    fprintf(log_, "web-render serve: the helper cannot sandbox its pages; not ready\n");
    return false;
  }
  ready_.store(true);
  return true;
}

// A failed probe is followed by a one-second pause, and draining_ is read again before the next.
// Once CancelRenders has run, RunOnFiber returns without a hello, so no new helper starts.
void RenderService::ProbeUntilReady() {
  while (!draining_.load() && !Probe()) thread::SleepFor(absl::Seconds(1));
}

// draining_ is set first, so /readyz already fails by the time the slots turn renders away.
// Running fibers are not touched.
void RenderService::BeginDrain() {
  draining_.store(true);
  slots_.Drain();
}

// Setting the flag and walking the set under one lock leaves no gap for a render to start unseen.
// It does not wait for the fibers: each is joined and erased by its own RunOnFiber call.
void RenderService::CancelRenders() {
  k27::MutexLock lock(&mu_);
  cancelled_ = true;
  for (thread::Fiber* fiber : renders_) fiber->Cancel();
}

void RenderService::Fail(httplib::Response& res, const absl::Status& status, const Json& record) {
  std::string code = absl::StatusCodeToString(status.code());
  std::string hint = HintOf(status);
  res.status = HttpStatusFor(status.code());
  if (PageMiss(status)) {
    // The request was fine and so was the page's load: what the request named is not on it.
    res.status = 409;
    code = "ELEMENT_NOT_FOUND";
  }
  if (status.code() == absl::StatusCode::kPermissionDenied && !options_.allow_private_networks) {
    hint =
        "this service refuses pages on loopback, link-local and private addresses; start it "
        "with --allow-private-networks to allow them";
  }
  if (hint.empty() && status.code() == absl::StatusCode::kUnavailable) {
    hint = "try again in a second";
  }
  Json body = ErrorBody(code, status.message(), hint);
  if (!record.is_null()) body["record"] = record;
  res.set_content(body.dump() + "\n", "application/json");
}

std::string RenderService::RenderHint(const PageVerdict& verdict, const ServiceRequest& wanted) {
  const absl::Status& status = verdict.status;
  if (PageMiss(status)) {
    const bool picture = status.code() == absl::StatusCode::kNotFound;
    auto named = wanted.spelling.find(picture ? "element" : "wait_for_selector");
    return absl::StrCat(
        "the page has no element that ",
        named == wanted.spelling.end() ? (picture ? "element" : "wait-for") : named->second,
        " matches; check the selector against the page");
  }
  // A member the helper refused is named by the parameter that set it.
  if (status.code() == absl::StatusCode::kInvalidArgument) {
    for (const auto& [member, parameter] : wanted.spelling) {
      if (!absl::StrContains(status.message(), member)) continue;
      if (std::optional<FlagRef> ref = FindServiceParameter(parameter)) {
        return absl::StrCat("change ", parameter, ": it wants ", ValueWanted(*ref));
      }
      return absl::StrCat("change ", parameter);
    }
  }
  return ServiceWords(verdict.hint);
}

void RenderService::Log(const httplib::Request& req, const httplib::Response& res,
                        absl::string_view url, absl::StatusCode code, absl::Duration elapsed) {
  const int64_t ms = absl::ToInt64Milliseconds(elapsed);
  std::string line;
  if (options_.log_json) {
    Json entry = {{"method", req.method},
                  {"path", ReplaceInvalidUtf8(req.path)},
                  {"url", ReplaceInvalidUtf8(ShownUrl(url))},
                  {"status", res.status},
                  {"code", absl::StatusCodeToString(code)},
                  {"ms", ms},
                  {"bytes", res.body.size()}};
    line = entry.dump() + "\n";
  } else {
    line =
        absl::StrCat("web-render serve: ", req.method, " ", req.path, " ",
                     url.empty() ? "-" : ShownUrl(url), " ", res.status, " ",
                     absl::StatusCodeToString(code), " ", ms, "ms ", res.body.size(), " bytes\n");
  }
  k27::MutexLock lock(&log_mu_);
  fputs(line.c_str(), log_);
  fflush(log_);
}

}  // namespace k27::tools::web_render
