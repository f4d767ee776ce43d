#include "sdk/http/render/storage_state.h"

#include <set>

#include "absl/strings/str_cat.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {

std::string OriginText(const Origin& origin) {
  const bool default_port = (origin.scheme == "http" && origin.port == 80) ||
                            (origin.scheme == "https" && origin.port == 443);
  std::string text = origin.scheme + "://" + origin.host;
  if (!default_port) absl::StrAppend(&text, ":", origin.port);
  return text;
}

std::optional<StorageState> ReadStorageState(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  StorageState state;
  for (const auto& [key, member] : value.items()) {
    if (key == "cookies") {
      std::optional<std::vector<Cookie>> cookies = ReadCookies(member);
      if (!cookies.has_value()) return std::nullopt;
      state.cookies = *std::move(cookies);
    } else if (key == "origins") {
      if (!member.is_array()) return std::nullopt;
      std::set<std::string> seen;
      for (const Json& entry : member) {
        if (!entry.is_object() || entry.size() != 2 || !entry.contains("origin") ||
            !entry["origin"].is_string() || !entry.contains("local_storage") ||
            !entry["local_storage"].is_array()) {
          return std::nullopt;
        }
        std::optional<Origin> origin = ParseOrigin(entry["origin"].get<std::string>());
        if (!origin.has_value()) return std::nullopt;
        OriginStorage storage{.origin = OriginText(*origin), .local_storage = {}};
        if (!seen.insert(storage.origin).second) return std::nullopt;
        for (const Json& item : entry["local_storage"]) {
          if (!item.is_object() || item.size() != 2 || !item.contains("name") ||
              !item["name"].is_string() || !item.contains("value") || !item["value"].is_string()) {
            return std::nullopt;
          }
          storage.local_storage.emplace_back(item["name"].get<std::string>(),
                                             item["value"].get<std::string>());
        }
        state.origins.push_back(std::move(storage));
      }
    } else {
      return std::nullopt;
    }
  }
  return state;
}

Json EncodeStorageState(const StorageState& state) {
  Json origins = Json::array();
  for (const OriginStorage& storage : state.origins) {
    Json items = Json::array();
    for (const auto& [name, value] : storage.local_storage) {
      items.push_back({{"name", name}, {"value", value}});
    }
    origins.push_back({{"origin", storage.origin}, {"local_storage", std::move(items)}});
  }
  return {{"cookies", EncodeCookies(state.cookies)}, {"origins", std::move(origins)}};
}

namespace internal {

std::string_view CheckStorageState(const RenderRequest& request) {
  if (request.storage_state.is_null() || ReadStorageState(request.storage_state).has_value()) {
    return "";
  }
  return "an object of cookies (as the cookies member takes them) and origins (an array of "
         "objects of an http(s) origin, each once, and local_storage, an array of objects of the "
         "strings name and value)";
}

}  // namespace internal

}  // namespace k27::sdk::http::render_protocol
