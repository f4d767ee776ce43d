/*
 * Checks both readings of the block rules: the expressions and JSON triggers made for the content
 * blocker, and the direct answer of RuleBlocks. The expected values are written out in full, so a
 * change in escaping, type names or anchoring shows up here.
 */
#include "helpers/web_render/content_filter.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"

namespace k27::web_render {
namespace {

TEST(ContentFilter, GlobsAreAnchoredExpressions) {
  // The last glob holds the special characters that are no wildcards, and each must come out
  // behind a backslash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*", "^.*$"},
      {"http://127.0.0.1:*/ads/*", "^http://127\\.0\\.0\\.1:.*/ads/.*$"},
      {"*.png?v=?", "^.*\\.png.v=.$"},
      {"a+b(c)[d]{e}|f^g$h\\i", "^a\\+b\\(c\\)\\[d\\]\\{e\\}\\|f\\^g\\$h\\\\i$"},
  };
  for (const auto& [glob, regex] : cases) EXPECT_EQ(GlobRegex(glob), regex) << glob;
}

TEST(ContentFilter, RulesBecomeBlockTriggers) {
  // The rules are given as glob, then type; an empty glob must turn into ".*" and an empty type
  // must leave "resource-type" out. The text is parsed again so that the order of keys does not
  // matter.
  const Json list = Json::parse(ContentBlockerRules(
      {{"*/ad.js", ""}, {"", "image"}, {"", "stylesheet"}, {"", "frame"}, {"*.woff", "font"}}));
  const Json block = {{"type", "block"}};
  EXPECT_EQ(
      list,
      Json::array({
          {{"trigger", {{"url-filter", "^.*/ad\\.js$"}}}, {"action", block}},
          {{"trigger", {{"url-filter", ".*"}, {"resource-type", {"image"}}}}, {"action", block}},
          {{"trigger", {{"url-filter", ".*"}, {"resource-type", {"style-sheet"}}}},
           {"action", block}},
          {{"trigger",
            {{"url-filter", ".*"},
             {"resource-type", {"document"}},
             {"load-context", {"child-frame"}}}},
           {"action", block}},
          {{"trigger", {{"url-filter", "^.*\\.woff$"}, {"resource-type", {"font"}}}},
           {"action", block}},
      }))
      << list.dump(1);
}

TEST(ContentFilter, RuleBlocksAsTheFilterDoes) {
  struct Case {
    BlockRule rule;
    std::string url;
    std::string type;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {{"*/ads/*", ""}, "http://h/ads/a.js", "script", true},
      {{"*/ads/*", ""}, "http://h/ADS/a.js", "", true},
      {{"*/ads/*", ""}, "http://h/ads", "script", false},
      {{"http://h/?.png", ""}, "http://h/a.png", "image", true},
      {{"http://h/?.png", ""}, "http://h/ab.png", "image", false},
      {{"", "image"}, "http://h/a.png", "image", true},
      {{"", "image"}, "http://h/a.png", "", false},
      {{"*.js", "script"}, "http://h/a.js", "image", false},
      {{"*a*b*", ""}, "http://xaxxbx", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleBlocks(c.rule, c.url, c.type), c.blocks) << c.rule.url_glob << " " << c.url;
  }
}

}  // namespace
}  // namespace k27::web_render
