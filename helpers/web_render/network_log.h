// The requests of one page, in the order they started, and their JSON form, the "network"
// artifact. The engine records into it as the page loads; the Renderer sends it at the end.
//
//   NetworkLog log;
//   NetworkLog::Id id = log.Started(absl::Now(), "http://127.0.0.1/a.css", "GET", false);
//   log.Responded(id, 200, "text/css", 512);
//   log.Finished(id, absl::Now());
//   std::string artifact = log.ToJson().dump();
//
// The artifact is an object: `started_at`, the wall-clock time of the first request (ISO 8601,
// UTC), and `requests`, one object per request in start order:
//   url, method     as the request went out (a redirect ends its request; the next hop is another)
//   type            "document" for the main document; for any other request a guess from the MIME
//                   type of its response (`GuessResourceType`): the engine does not say what asked
//                   for a resource, so a frame is an HTML response that is not the main document
//   status          the HTTP status, 0 when no response came
//   mime_type       the response's MIME type, "" without one
//   bytes           bytes received, or null when the engine did not tell
//   start_ms, end_ms  milliseconds from the first request's start; end_ms null while unfinished
//   redirect_url    the next hop's URL for a redirect, else ""
//   failure         null; "blocked" for a request the content filter stopped; else the engine's
//                   description of the failure
//
// Thread-safety: not thread-safe; the engine's thread only.

#ifndef HELPERS_WEB_RENDER_NETWORK_LOG_H_
#define HELPERS_WEB_RENDER_NETWORK_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "helpers/web_render/content_filter.h"
#include "k27/json_codec.h"

namespace k27::web_render {

// kBlockedFailure is the `failure` of a request the content filter stopped.
inline constexpr std::string_view kBlockedFailure = "blocked";

struct NetworkRequest {
  std::string url;
  std::string method;
  std::string type;
  int64_t status = 0;
  std::string mime_type;
  std::optional<uint64_t> bytes;
  absl::Time start;
  std::optional<absl::Time> end;
  std::string redirect_url;
  std::optional<std::string> failure;
};

class NetworkLog {
 public:
  using Id = size_t;

  // Started records a request that starts at `at`; `main_document` marks the page's own.
  Id Started(absl::Time at, std::string url, std::string method, bool main_document);
  // Responded records the response's status, MIME type and, when known, its length (the bytes
  // received, unless data counts come with `Received`).
  void Responded(Id id, int64_t status, std::string mime_type,
                 std::optional<uint64_t> content_length);
  // Received adds `bytes` to what request `id` received; the first call replaces the length the
  // response announced.
  void Received(Id id, uint64_t bytes);
  // Redirected ends request `id` at `at` with its redirect to `url`, and starts the next hop,
  // whose id it returns.
  Id Redirected(Id id, absl::Time at, std::string url);
  void Finished(Id id, absl::Time at);
  // Failed ends request `id` with `reason`, or as blocked; a request already ended keeps its end.
  void Failed(Id id, absl::Time at, std::string reason, bool blocked);

  // The content filter stops a request before the engine starts it, so the engine never reports
  // it; what the page sees is an element whose load failed. SetBlockRules gives the request's
  // rules; ElementLoadFailed records, for an element's load of `url` and `type` ("" unknown) that
  // failed at `at` and that no request of the log stands for, a blocked request when a rule
  // stops it.
  void SetBlockRules(std::vector<BlockRule> rules) { block_rules_ = std::move(rules); }
  void ElementLoadFailed(absl::Time at, std::string url, std::string type);

  const std::vector<NetworkRequest>& requests() const { return requests_; }

  // ToJson is the artifact described above.
  Json ToJson() const;

 private:
  std::vector<NetworkRequest> requests_;
  // counted_: whether `Received` has replaced the announced length of each request.
  std::vector<bool> counted_;
  std::vector<BlockRule> block_rules_;
};

// GuessResourceType names the kind of resource a response of `mime_type` most likely is: "frame"
// (HTML), "stylesheet", "script", "image", "font", "media", or "other" (JSON, plain text, none).
std::string GuessResourceType(std::string_view mime_type);

// Iso8601 is `time` in UTC with milliseconds: "2026-12-18T23:40:00.123Z".
std::string Iso8601(absl::Time time);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_NETWORK_LOG_H_
