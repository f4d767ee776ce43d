/*
 * Keeps a log of a page's network requests and turns it into JSON. Started appends a record and
 * returns its index as the Id; the later calls use that Id to fill in the same record, and an Id
 * past the end is ignored. Redirected chains two records, and ElementLoadFailed adds one for a
 * blocked load that has none. ToJson reads the whole log, measures times from the first request's
 * start and hides secrets in header values as it writes them, so the stored headers stay as
 * received.
 */
#include "helpers/web_render/network_log.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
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
  // A record typed "document" keeps that type: Responded fills only an empty type, and
  // SetRequestType skips this one.
  if (main_document) request.type = "document";
  request.start = at;
  requests_.push_back(std::move(request));
  // Grows in step with requests_, since both are indexed by the same Id.
  counted_.push_back(false);
  return requests_.size() - 1;
}

void NetworkLog::Responded(Id id, int64_t status, std::string mime_type,
                           std::optional<uint64_t> content_length) {
  if (id >= requests_.size()) return;
  NetworkRequest& request = requests_[id];
  request.status = status;
  if (request.type.empty()) request.type = GuessResourceType(mime_type);
  request.mime_type = std::move(mime_type);
  // The declared length stands in only until Received has counted something; a later response does
  // not overwrite the count.
  if (!counted_[id]) request.bytes = content_length;
}

void NetworkLog::Received(Id id, uint64_t bytes) {
  if (id >= requests_.size()) return;
  NetworkRequest& request = requests_[id];
  // The first chunk discards the declared length, so the two never add up: declared 500, then
  // chunks of 200 and 300, gives 200 and then 500.
  if (!counted_[id]) request.bytes = 0;
  counted_[id] = true;
  request.bytes = *request.bytes + bytes;
}

NetworkLog::Id NetworkLog::Redirected(Id id, absl::Time at, std::string url, std::string method) {
  if (id >= requests_.size()) return id;
  // Read before Started, whose push_back may move the records; the flag carries the "document"
  // type along the redirect chain.
  const bool main_document = requests_[id].type == "document";
  // Copied, not moved, because the new record still needs the URL.
  requests_[id].redirect_url = url;
  Finished(id, at);
  return Started(at, std::move(url), std::move(method), main_document);
}

void NetworkLog::SetRequestType(Id id, std::string type) {
  if (id >= requests_.size() || type.empty() || requests_[id].type == "document") return;
  requests_[id].type = std::move(type);
}

void NetworkLog::RequestHeaders(Id id, HeaderPairs headers) {
  if (id < requests_.size()) requests_[id].request_headers = std::move(headers);
}

void NetworkLog::ResponseHeaders(Id id, HeaderPairs headers) {
  if (id < requests_.size()) requests_[id].response_headers = std::move(headers);
}

void NetworkLog::SetSecrets(std::vector<std::string> secrets) {
  secrets_.clear();
  for (std::string& secret : secrets) {
    // An empty secret would match every header value, and a very short one would hide many
    // unrelated values.
    if (secret.size() >= 4) secrets_.push_back(std::move(secret));
  }
}

HeaderPairs NetworkLog::Hidden(HeaderPairs headers) const {
  for (auto& [name, value] : headers) {
    for (const std::string& secret : secrets_) {
      if (absl::StrContains(value, secret)) {
        // The whole value is replaced, not just the matching part, so one match is enough; names
        // are left alone.
        value = std::string(kHiddenValue);
        break;
      }
    }
  }
  return headers;
}

void NetworkLog::Body(Id id, std::string_view bytes) {
  if (id >= requests_.size() || body_limit_ == 0) return;
  NetworkRequest& request = requests_[id];
  request.body_truncated = bytes.size() > body_limit_;
  // The cut counts bytes and may split a character: with a limit of 4, "abc" plus a two-byte
  // letter keeps half the letter, and ToJson then writes the body as base64.
  request.body = std::string(bytes.substr(0, std::min<uint64_t>(bytes.size(), body_limit_)));
}

void NetworkLog::PageEvent(std::string_view event, absl::Time at) {
  std::optional<absl::Time>& slot = event == "load" ? loaded_ : content_loaded_;
  // An unknown event also selects content_loaded_ above, so the name is checked again before
  // writing. The first time recorded for each event stays.
  if (!slot.has_value() && (event == "load" || event == "DOMContentLoaded")) slot = at;
}

void NetworkLog::Finished(Id id, absl::Time at) {
  if (id >= requests_.size() || requests_[id].end.has_value()) return;
  requests_[id].end = at;
}

void NetworkLog::Failed(Id id, absl::Time at, std::string reason, bool blocked) {
  if (id >= requests_.size()) return;
  NetworkRequest& request = requests_[id];
  request.failure = blocked ? std::string(kBlockedFailure) : std::move(reason);
  // A failure after Finished keeps the earlier end time but still sets the failure.
  if (!request.end.has_value()) request.end = at;
}

void NetworkLog::ElementLoadFailed(absl::Time at, std::string url, std::string type) {
  for (const NetworkRequest& request : requests_) {
    // A URL already in the log is not added again, which also covers repeated calls for the same
    // element.
    if (request.url == url) return;
  }
  for (const BlockRule& rule : block_rules_) {
    if (!RuleBlocks(rule, url, type)) continue;
    // Moving the URL inside the loop is sound because this branch returns. The record starts and
    // ends at the same moment.
    const Id id = Started(at, std::move(url), "GET", false);
    requests_[id].type = type.empty() ? "other" : std::move(type);
    Failed(id, at, "", true);
    return;
  }
}

Json NetworkLog::ToJson() const {
  Json requests = Json::array();
  const absl::Time origin = requests_.empty() ? absl::UnixEpoch() : requests_.front().start;
  auto headers = [this](const HeaderPairs& pairs) {
    // Starts as an array so that a request without headers gives [] rather than null.
    Json list = Json::array();
    // Secrets are matched against the raw bytes, before invalid UTF-8 is replaced.
    for (const auto& [name, value] : Hidden(pairs)) {
      list.push_back({ReplaceInvalidUtf8(name), ReplaceInvalidUtf8(value)});
    }
    return list;
  };
  for (const NetworkRequest& r : requests_) {
    Json entry = {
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
        {"request_headers", headers(r.request_headers)},
        {"response_headers", headers(r.response_headers)},
    };
    if (!r.end.has_value()) entry["unfinished"] = true;
    if (r.body.has_value()) {
      // Text must be well-formed and have a MIME type with a slash that is neither image nor font;
      // an SVG image therefore goes out as base64.
      Json body = IsWellFormedUtf8(*r.body) && absl::StrContains(r.mime_type, "/") &&
                          !absl::StartsWith(r.mime_type, "image/") &&
                          !absl::StartsWith(r.mime_type, "font/")
                      ? Json{{"text", *r.body}}
                      : Json{{"base64", absl::Base64Escape(*r.body)}};
      if (r.body_truncated) body["truncated"] = true;
      entry["body"] = std::move(body);
    }
    requests.push_back(std::move(entry));
  }
  auto since = [&](const std::optional<absl::Time>& at) {
    // Without requests there is no origin to measure from, so the timings are null even if the
    // events came.
    return at.has_value() && !requests_.empty() ? Json(Millis(*at - origin)) : Json(nullptr);
  };
  return {{"started_at", requests_.empty() ? Json(nullptr) : Json(Iso8601(origin))},
          {"page_timings",
           {{"on_content_load_ms", since(content_loaded_)}, {"on_load_ms", since(loaded_)}}},
          {"requests", std::move(requests)}};
}

std::string GuessResourceType(std::string_view mime_type) {
  const std::string mime = absl::AsciiStrToLower(std::string(mime_type));
  // HTML counts as a frame here because the main document already has its type when Responded
  // asks.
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

std::string RequestTypeFromAccept(std::string_view accept) {
  const std::string first = absl::AsciiStrToLower(std::string(accept.substr(0, accept.find(','))));
  if (absl::StartsWith(first, "image/")) return "image";
  if (first == "text/css") return "stylesheet";
  if (first == "text/html") return "frame";
  return "";
}

std::string RequestTypeFromDestination(std::string_view destination) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"image", "image"}, {"style", "stylesheet"}, {"script", "script"}, {"font", "font"},
      {"audio", "media"}, {"video", "media"},      {"track", "media"},   {"iframe", "frame"},
      {"frame", "frame"}, {"empty", "fetch"},
  };
  for (const auto& [name, type] : kTypes) {
    if (absl::EqualsIgnoreCase(std::string(name), std::string(destination))) {
      return std::string(type);
    }
  }
  return "";
}

std::string Iso8601(absl::Time time) {
  // Always UTC with three decimals, so 5.25 seconds is written as 05.250.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", time, absl::UTCTimeZone());
}

}  // namespace k27::web_render
