/*
 * Turns a page's network log into one HAR JSON document. HarFromNetwork checks the log's shape,
 * fixes the origin time, then builds one entry per request in log order and wraps the entries with
 * the page's own data. QueryString, Headers and Timing each shape one part of it and answer
 * missing data with an empty array or -1. Nothing is shared between calls, and an error returns no
 * partial document.
 */
#include "tools/web_render/har.h"

#include <string>

#include "absl/strings/str_split.h"
#include "absl/time/time.h"

namespace k27::tools::web_render {
namespace {

// Each entry's pageref must equal the id of the single page below, so both use this constant.
constexpr char kPageId[] = "page_1";
// Used both to read started_at and to write times. The Z is literal text, so formatting has to be
// done in UTC for it to be true.
constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%E3SZ";

// QueryString is the name=value pairs of the URL's query, as they are spelled (HAR keeps them so).
Json QueryString(absl::string_view url) {
  Json pairs = Json::array();
  // The fragment is cut before the search for '?', so that a '?' inside it starts no query.
  // Without a '#', find gives npos and substr keeps the whole URL.
  url = url.substr(0, url.find('#'));
  const size_t question = url.find('?');
  if (question == absl::string_view::npos) return pairs;
  // For "?a=1&&b&c=d=e" this gives a="1", b="" and c="d=e": empty pieces are skipped, and only the
  // first '=' separates. Nothing is percent-decoded.
  for (absl::string_view pair : absl::StrSplit(url.substr(question + 1), '&', absl::SkipEmpty())) {
    const size_t eq = pair.find('=');
    pairs.push_back(
        {{"name", std::string(pair.substr(0, eq))},
         {"value", eq == absl::string_view::npos ? "" : std::string(pair.substr(eq + 1))}});
  }
  return pairs;
}

// Headers are the HAR form of a log's [name, value] pairs.
Json Headers(const Json& pairs) {
  Json headers = Json::array();
  if (!pairs.is_array()) return headers;
  for (const Json& pair : pairs) {
    // A malformed pair is dropped without failing the log. Repeated names stay separate and in
    // order.
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
      headers.push_back({{"name", pair[0]}, {"value", pair[1]}});
    }
  }
  return headers;
}

// Timing is a page timing of the log in HAR's terms: -1 when it did not come.
Json Timing(const Json& network, const char* key) {
  if (!network.contains("page_timings") || !network["page_timings"].is_object()) return -1;
  const Json& timings = network["page_timings"];
  return timings.contains(key) && timings[key].is_number() ? timings[key] : Json(-1);
}

}  // namespace

absl::StatusOr<Json> HarFromNetwork(const Json& network, absl::string_view page_url,
                                    absl::string_view version) {
  if (!network.is_object() || !network.contains("requests") || !network["requests"].is_array()) {
    return absl::InvalidArgumentError("the network log has no requests");
  }
  // Stays at the Unix epoch when started_at is absent or not a string; only a string that does not
  // parse is an error.
  absl::Time origin = absl::UnixEpoch();
  std::string error;
  if (network.contains("started_at") && network["started_at"].is_string() &&
      !absl::ParseTime(kTimeFormat, network["started_at"].get<std::string>(), &origin, &error)) {
    return absl::InvalidArgumentError("the network log's started_at is not a time");
  }
  Json entries = Json::array();
  for (const Json& r : network["requests"]) {
    if (!r.is_object()) return absl::InvalidArgumentError("a network request is not an object");
    // Milliseconds after origin. With start_ms 12.5 and end_ms 40, time is 27.5; without a numeric
    // end it is 0.
    const double start = r.value("start_ms", 0.0);
    const double time =
        r.contains("end_ms") && r["end_ms"].is_number() ? r["end_ms"].get<double>() - start : 0.0;
    // -1 marks an unknown count. It goes into bodySize as it is, while the content size becomes 0.
    const int64_t bytes = r.contains("bytes") && r["bytes"].is_number_integer()
                              ? r["bytes"].get<int64_t>()
                              : int64_t{-1};
    const std::string url = r.value("url", "");
    // start is multiplied by 1000 to keep fractions of a millisecond in the sum, though the format
    // prints three digits. send and receive are 0, so the timings that are not -1 add up to time.
    Json entry = {
        {"pageref", kPageId},
        {"startedDateTime", absl::FormatTime(kTimeFormat, origin + absl::Microseconds(start * 1000),
                                             absl::UTCTimeZone())},
        {"time", time},
        {"request",
         {{"method", r.value("method", "GET")},
          {"url", url},
          {"httpVersion", ""},
          {"headers", Headers(r.value("request_headers", Json::array()))},
          {"queryString", QueryString(url)},
          {"cookies", Json::array()},
          {"headersSize", -1},
          {"bodySize", -1}}},
        {"response",
         {{"status", r.value("status", 0)},
          {"statusText", ""},
          {"httpVersion", ""},
          {"headers", Headers(r.value("response_headers", Json::array()))},
          {"cookies", Json::array()},
          {"content", {{"size", bytes < 0 ? 0 : bytes}, {"mimeType", r.value("mime_type", "")}}},
          {"redirectURL", r.value("redirect_url", "")},
          {"headersSize", -1},
          {"bodySize", bytes}}},
        {"cache", Json::object()},
        {"timings",
         {{"blocked", -1},
          {"dns", -1},
          {"connect", -1},
          {"ssl", -1},
          {"send", 0},
          {"wait", time},
          {"receive", 0}}},
        {"_resourceType", r.value("type", "other")},
    };
    if (r.contains("failure") && r["failure"].is_string()) entry["_error"] = r["failure"];
    if (r.contains("body") && r["body"].is_object()) {
      // A reference into entry, so the body must be filled in before entry is moved into entries.
      Json& content = entry["response"]["content"];
      const Json& body = r["body"];
      // Text wins if both forms are present. Only base64 sets encoding, which tells a reader to
      // decode the text.
      if (body.contains("text") && body["text"].is_string()) {
        content["text"] = body["text"];
      } else if (body.contains("base64") && body["base64"].is_string()) {
        content["text"] = body["base64"];
        content["encoding"] = "base64";
      }
      if (body.value("truncated", false) == true) content["comment"] = "truncated";
    }
    // A request without an end was still running when the log was taken: its status 0 and sizes
    // are no answer but the lack of one.
    if (!r.contains("end_ms") || !r["end_ms"].is_number()) {
      entry["_unfinished"] = true;
      entry["comment"] = "still running when the log ended";
    }
    entries.push_back(std::move(entry));
  }
  Json har =
      Json{{"log",
            {{"version", "1.2"},
             {"creator", {{"name", "web-render"}, {"version", std::string(version)}}},
             {"pages", Json::array({{{"startedDateTime",
                                      absl::FormatTime(kTimeFormat, origin, absl::UTCTimeZone())},
                                     {"id", kPageId},
                                     {"title", std::string(page_url)},
                                     {"pageTimings",
                                      {{"onContentLoad", Timing(network, "on_content_load_ms")},
                                       {"onLoad", Timing(network, "on_load_ms")}}}}})},
             {"entries", std::move(entries)}}}};
  // Set on the log itself, since it concerns the whole page; single requests without an end are
  // marked on their own entries.
  if (network.value("incomplete", false) == true) {
    har["log"]["comment"] =
        "incomplete: the page failed or timed out, and this is its log as far as it went";
    har["log"]["_incomplete"] = true;
  }
  return har;
}

}  // namespace k27::tools::web_render
