/*
 * Reads block rules in two ways: as the JSON rule list for WebKit's content blocker, and as a
 * direct yes or no for one request. The first path writes a glob as a regular expression through
 * GlobRegex, the second matches it in place through GlobMatches. Both must give a glob the same
 * meaning, so a change to one needs the same change in the other.
 */
#include "helpers/web_render/content_filter.h"

#include "absl/strings/ascii.h"
#include "k27/json_codec.h"

namespace k27::web_render {
namespace {

// The content blocker's names of the kinds of resource.
Json ResourceTypes(const std::string& type) {
  if (type == "stylesheet") return Json::array({"style-sheet"});
  if (type == "frame") return Json::array({"document"});
  return Json::array({type});
}

}  // namespace

std::string GlobRegex(std::string_view glob) {
  std::string regex = "^";
  for (char c : glob) {
    if (c == '*') {
      regex += ".*";
    } else if (c == '?') {
      regex += '.';
    } else if (std::string_view(".+()[]{}|\\^$").find(c) != std::string_view::npos) {
      regex += '\\';
      regex += c;
    } else {
      regex += c;
    }
  }
  return regex + "$";
}

namespace {

bool GlobMatches(std::string_view glob, std::string_view text) {
  // Iterative matching with one point to come back to for the last '*'.
  size_t g = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star is tested before plain equality, so it stays a wildcard even where the text has a
    // '*' of its own.
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
    } else if (g < glob.size() &&
               (glob[g] == '?' || absl::ascii_tolower(static_cast<unsigned char>(glob[g])) ==
                                      absl::ascii_tolower(static_cast<unsigned char>(text[t])))) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. With
      // "*b" on "abb", the first b uses up the glob too early; the star then takes "ab" and the
      // second b ends the match.
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace

bool RuleBlocks(const BlockRule& rule, std::string_view url, std::string_view type) {
  // An unknown type "" differs from any type a rule names, so such a rule does not block.
  if (!rule.type.empty() && rule.type != type) return false;
  return rule.url_glob.empty() || GlobMatches(rule.url_glob, url);
}

std::string ContentBlockerRules(const std::vector<BlockRule>& rules) {
  Json list = Json::array();
  for (const BlockRule& rule : rules) {
    Json trigger = {{"url-filter", rule.url_glob.empty() ? ".*" : GlobRegex(rule.url_glob)}};
    if (!rule.type.empty()) trigger["resource-type"] = ResourceTypes(rule.type);
    // Without this the "document" type would also cover the top-level page.
    if (rule.type == "frame") trigger["load-context"] = Json::array({"child-frame"});
    list.push_back({{"trigger", std::move(trigger)}, {"action", {{"type", "block"}}}});
  }
  return list.dump();
}

}  // namespace k27::web_render
