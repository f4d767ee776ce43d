/*
 * Turns the JSON texts of a render's network and console artifacts into counts, and copies those
 * counts into a record. CountActivity takes each artifact by itself, so one that is absent or
 * malformed leaves its has_ flag false and the other's counts intact. AddActivity goes by those
 * flags, which keeps a page with zero requests distinct from one without the artifact.
 */
#include "tools/web_render/page_activity.h"

#include <optional>
#include <string>

namespace k27::tools::web_render {
namespace {

// Items is the array `key` of the artifact's JSON text, or nullopt.
std::optional<Json> Items(const std::optional<std::string>& artifact, const char* key) {
  if (!artifact.has_value()) return std::nullopt;
  // With exceptions off, text that does not parse gives a discarded value; that is no object, so
  // the next check returns nullopt for it.
  Json json = Json::parse(*artifact, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains(key) || !json[key].is_array()) return std::nullopt;
  return json[key];
}

bool Is(const Json& item, const char* key, const char* value) {
  return item.is_object() && item.contains(key) && item[key] == value;
}

}  // namespace

PageActivity CountActivity(const ::k27::sdk::http::render_client::RenderResult& result) {
  PageActivity activity;
  if (std::optional<Json> requests = Items(result.network, "requests")) {
    activity.has_network = true;
    for (const Json& request : *requests) {
      ++activity.requests;
      if (!request.is_object() || !request.contains("failure") || !request["failure"].is_string()) {
        continue;
      }
      // The conditional yields the counter itself, so the increment lands on exactly one of the
      // two: "blocked" raises blocked, any other string raises failed.
      ++(request["failure"] == "blocked" ? activity.blocked : activity.failed);
    }
  }
  if (std::optional<Json> entries = Items(result.console, "entries")) {
    activity.has_console = true;
    for (const Json& entry : *entries) {
      if (Is(entry, "kind", "console") && Is(entry, "level", "error")) ++activity.console_errors;
      if (!Is(entry, "kind", "exception")) continue;
      // The post-increment counts each exception but lets only the first set the text; if that one
      // has no string text, later ones do not fill it in.
      if (activity.exceptions++ == 0 && entry.contains("text") && entry["text"].is_string()) {
        activity.first_exception = entry["text"];
      }
    }
  }
  return activity;
}

void AddActivity(const PageActivity& activity, Json* record) {
  if (activity.has_network) {
    (*record)["network"] = {{"requests", activity.requests},
                            {"failed", activity.failed},
                            {"blocked", activity.blocked}};
  }
  if (activity.has_console) {
    (*record)["console"] = {{"errors", activity.console_errors},
                            {"exceptions", activity.exceptions}};
  }
}

}  // namespace k27::tools::web_render
