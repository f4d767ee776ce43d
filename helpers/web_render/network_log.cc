/*
 * Keeps one record per request in start order and turns the records into JSON. An id is an index
 * into `requests_`, and `counted_` grows in step with it, so entries must not be removed or
 * reordered. Updates with an id beyond the log are ignored. The first end recorded for a request
 * stands, whichever of finish, failure or redirect brings it.
 */
#include "helpers/web_render/network_log.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "k27/utf8.h"

namespace k27::web_render {
namespace {

double Millis(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

}  // namespace

NetworkLog::Id NetworkLog::Started(absl::Time at, std::string url, std::string method,
                                   bool main_document) {
  NetworkRequest request;
  request.url = std::move(url);
  request.method = std::move(method);
  if (main_document) request.type = "document";
  request.start = at;
  requests_.push_back(std::move(request));
  counted_.push_back(false);
  return requests_.size() - 1;
}

void NetworkLog::Responded(Id id, int64_t status, std::string mime_type,
                           std::optional<uint64_t> content_length) {
  if (id >= requests_.size()) return;
  NetworkRequest& request = requests_[id];
  request.status = status;
  // The main document already has its type and keeps it, so its HTML is not called a frame. This
  // must come before `mime_type` is moved away.
  if (request.type.empty()) request.type = GuessResourceType(mime_type);
  request.mime_type = std::move(mime_type);
  // A response told after data has arrived does not put the announced length back.
  if (!counted_[id]) request.bytes = content_length;
}

void NetworkLog::Received(Id id, uint64_t bytes) {
  if (id >= requests_.size()) return;
  NetworkRequest& request = requests_[id];
  // Drops the announced length on the first chunk: 512 announced, then chunks of 10 and 5, gives
  // 15. It also ensures `bytes` holds a value for the addition below.
  if (!counted_[id]) request.bytes = 0;
  counted_[id] = true;
  request.bytes = *request.bytes + bytes;
}

NetworkLog::Id NetworkLog::Redirected(Id id, absl::Time at, std::string url) {
  if (id >= requests_.size()) return id;
  // The next hop inherits the method and the main-document mark; any other type is guessed afresh
  // from its own response.
  const bool main_document = requests_[id].type == "document";
  std::string method = requests_[id].method;
  requests_[id].redirect_url = url;
  Finished(id, at);
  return Started(at, std::move(url), std::move(method), main_document);
}

void NetworkLog::Finished(Id id, absl::Time at) {
  if (id >= requests_.size() || requests_[id].end.has_value()) return;
  requests_[id].end = at;
}

void NetworkLog::Failed(Id id, absl::Time at, std::string reason, bool blocked) {
  if (id >= requests_.size()) return;
  NetworkRequest& request = requests_[id];
  // A later failure replaces an earlier one, even on a request that has ended. For a blocked
  // request the given reason is dropped.
  request.failure = blocked ? std::string(kBlockedFailure) : std::move(reason);
  if (!request.end.has_value()) request.end = at;
}

void NetworkLog::ElementLoadFailed(absl::Time at, std::string url, std::string type) {
  // Any record with the same URL counts, including a blocked one added here, so two elements with
  // one blocked URL give one entry.
  for (const NetworkRequest& request : requests_) {
    if (request.url == url) return;
  }
  for (const BlockRule& rule : block_rules_) {
    if (!RuleBlocks(rule, url, type)) continue;
    // `url` and `type` are moved from here on, so the loop must return after the first matching
    // rule.
    const Id id = Started(at, std::move(url), "GET", false);
    requests_[id].type = type.empty() ? "other" : std::move(type);
    Failed(id, at, "", true);
    return;
  }
}

Json NetworkLog::ToJson() const {
  Json requests = Json::array();
  // The epoch only fills in for an empty log, where no request uses it and `started_at` is null.
  const absl::Time origin = requests_.empty() ? absl::UnixEpoch() : requests_.front().start;
  for (const NetworkRequest& r : requests_) {
    requests.push_back({
        {"url", ReplaceInvalidUtf8(r.url)},
        {"method", ReplaceInvalidUtf8(r.method)},
        {"type", r.type.empty() ? "other" : r.type},
        {"status", r.status},
        {"mime_type", ReplaceInvalidUtf8(r.mime_type)},
        {"bytes", r.bytes.has_value() ? Json(*r.bytes) : Json(nullptr)},
        {"start_ms", Millis(r.start - origin)},
        {"end_ms", r.end.has_value() ? Json(Millis(*r.end - origin)) : Json(nullptr)},
        {"redirect_url", ReplaceInvalidUtf8(r.redirect_url)},
        {"failure", r.failure.has_value() ? Json(ReplaceInvalidUtf8(*r.failure)) : Json(nullptr)},
    });
  }
  return {{"started_at", requests_.empty() ? Json(nullptr) : Json(Iso8601(origin))},
          {"requests", std::move(requests)}};
}

std::string GuessResourceType(std::string_view mime_type) {
  const std::string mime = absl::AsciiStrToLower(std::string(mime_type));
  // The exact comparisons expect a bare MIME type, without parameters such as a charset.
  if (mime == "text/html" || mime == "application/xhtml+xml") return "frame";
  if (mime == "text/css") return "stylesheet";
  if (absl::StrContains(mime, "javascript") || absl::StrContains(mime, "ecmascript")) {
    return "script";
  }
  if (absl::StartsWith(mime, "image/")) return "image";
  if (absl::StartsWith(mime, "font/") || absl::StrContains(mime, "font-woff") ||
      mime == "application/vnd.ms-fontobject") {
    return "font";
  }
  if (absl::StartsWith(mime, "audio/") || absl::StartsWith(mime, "video/")) return "media";
  return "other";
}

std::string Iso8601(absl::Time time) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", time, absl::UTCTimeZone());
}

}  // namespace k27::web_render
