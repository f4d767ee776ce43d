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
//   url, method     as the request went out (a redirect ends its request; the next hop is another,
//                   with the method the engine used for it: the GET after a 303 is a GET)
//   type            "document" for the main document; for any other request what asked for it,
//                   where the engine tells (`SetRequestType`: the Accept header of an image, a
//                   style sheet or a frame, its Sec-Fetch-Dest; the element or the script call of a
//                   blocked request), else a guess from the MIME type of its response
//                   (`GuessResourceType`)
//   request_headers, response_headers
//                   [name, value] pairs as the engine saw them, the values that hold a secret of
//                   the request (a header, cookie or password it gave) replaced by kHiddenValue
//   status          the HTTP status, 0 when no response came
//   mime_type       the response's MIME type, "" without one
//   bytes           bytes received, or null when the engine did not tell
//   start_ms, end_ms  milliseconds from the first request's start; end_ms null while unfinished
//   redirect_url    the next hop's URL for a redirect, else ""
//   failure         null; "blocked" for a request the content filter stopped; else the engine's
//                   description of the failure
//   unfinished      true for a request still running when the log was taken (its end_ms is null)
//   body            with `SetBodyLimit`, the response's bytes up to the limit: {"text": ...} for
//                   UTF-8 text, {"base64": ...} for anything else, `truncated` when it was longer
//
// and `page_timings`, the milliseconds from the first request to the main document's
// DOMContentLoaded (`on_content_load_ms`) and load (`on_load_ms`) events, null until they came.
//
// Thread-safety: not thread-safe; the engine's thread only.

#ifndef HELPERS_WEB_RENDER_NETWORK_LOG_H_
#define HELPERS_WEB_RENDER_NETWORK_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "helpers/web_render/content_filter.h"
#include "k27/json_codec.h"

namespace k27::web_render {

// kBlockedFailure is the `failure` of a request the content filter stopped.
inline constexpr std::string_view kBlockedFailure = "blocked";
// kHiddenValue stands for a header value that holds a secret of the request.
inline constexpr std::string_view kHiddenValue = "(hidden)";

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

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
  HeaderPairs request_headers;
  HeaderPairs response_headers;
  std::optional<std::string> body;
  bool body_truncated = false;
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
  // made with `method`, whose id it returns.
  Id Redirected(Id id, absl::Time at, std::string url, std::string method);
  // SetRequestType says what asked for request `id` ("image", "stylesheet", "frame", ...); the
  // guess from its response's MIME type is then not made.
  void SetRequestType(Id id, std::string type);
  // RequestHeaders and ResponseHeaders record the header fields of request `id`.
  void RequestHeaders(Id id, HeaderPairs headers);
  void ResponseHeaders(Id id, HeaderPairs headers);
  // SetSecrets names the texts no header value in the log may show (a value holding one is
  // kHiddenValue); texts shorter than 4 bytes are too common to hide.
  void SetSecrets(std::vector<std::string> secrets);
  // SetBodyLimit keeps up to `bytes` of each response's body (0: none, the default); Body gives
  // them. wants_bodies tells the engine whether to read them.
  void SetBodyLimit(uint64_t bytes) { body_limit_ = bytes; }
  bool wants_bodies() const { return body_limit_ > 0; }
  void Body(Id id, std::string_view bytes);
  // PageEvent records the main document's DOMContentLoaded ("DOMContentLoaded") or load ("load")
  // at `at`; the first of each counts.
  void PageEvent(std::string_view event, absl::Time at);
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
  std::vector<std::string> secrets_;
  uint64_t body_limit_ = 0;
  std::optional<absl::Time> content_loaded_;
  std::optional<absl::Time> loaded_;
  // Hidden is `headers` with the values that hold a secret replaced.
  HeaderPairs Hidden(HeaderPairs headers) const;
};

// RequestTypeFromAccept is what a request of an `accept` header is for, as the engine asks for
// each kind: "image", "stylesheet", "frame" (an HTML document), or "" when it does not tell.
std::string RequestTypeFromAccept(std::string_view accept);
// RequestTypeFromDestination is the same from a request's Sec-Fetch-Dest: "image", "stylesheet",
// "script", "font", "media", "frame", "fetch" (a fetch or XHR, "empty"), or "" for the rest.
std::string RequestTypeFromDestination(std::string_view destination);

// GuessResourceType names the kind of resource a response of `mime_type` most likely is: "frame"
// (HTML), "stylesheet", "script", "image", "font", "media", or "other" (JSON, plain text, none).
std::string GuessResourceType(std::string_view mime_type);

// Iso8601 is `time` in UTC with milliseconds: "2026-12-18T23:40:00.123Z".
std::string Iso8601(absl::Time time);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_NETWORK_LOG_H_
