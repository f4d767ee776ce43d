/*
 * Checks the JSON of block rules and turns it into BlockRule values. The check stops at the first
 * bad rule with one fixed text, while the reader checks only the JSON shapes, so callers run the
 * check first.
 */
#include "sdk/http/render/block_rules.h"

#include <algorithm>

namespace k27::sdk::http::render_protocol {
namespace {

// A glob the engine's filter can take: printable ASCII, not empty.
bool IsGlob(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& glob = value.get_ref<const std::string&>();
  // Space fails too, and bytes from 0x80 up fail whether char is signed or not.
  return !glob.empty() &&
         std::all_of(glob.begin(), glob.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool IsType(const Json& value) {
  return value.is_string() &&
         std::find(std::begin(kBlockTypes), std::end(kBlockTypes),
                   value.get_ref<const std::string&>()) != std::end(kBlockTypes);
}

}  // namespace

std::string_view BlockRulesMust(const Json& rules) {
  constexpr std::string_view kMust =
      "an array of rules, each with a \"url\" glob of printable ASCII or a \"type\" (image, font, "
      "media, script, stylesheet or frame), or both";
  if (!rules.is_array()) return kMust;
  for (const Json& rule : rules) {
    // An empty rule has no part to fail the loop below, so it is refused here.
    if (!rule.is_object() || rule.empty()) return kMust;
    for (const auto& [key, value] : rule.items()) {
      // An unknown key fails both halves, so {"url": "*", "x": 1} is refused.
      if (!(key == "url" && IsGlob(value)) && !(key == "type" && IsType(value))) return kMust;
    }
  }
  return "";
}

std::vector<BlockRule> ReadBlockRules(const Json& rules) {
  std::vector<BlockRule> out;
  if (!rules.is_array()) return out;
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    // An absent part becomes an empty string: {"type": "image"} gives {"", "image"}.
    out.push_back({rule.value("url", ""), rule.value("type", "")});
  }
  return out;
}

}  // namespace k27::sdk::http::render_protocol
