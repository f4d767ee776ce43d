// The request's block rules as the engine's content filter reads them: WebKit's content-blocker
// rule list, a JSON array of {"trigger": {...}, "action": {"type": "block"}}.
//
//   std::string rules = ContentBlockerRules(ReadBlockRules(request.block));
//
// A URL glob becomes the trigger's `url-filter`, a regular expression anchored at both ends (`*`
// is `.*`, `?` is `.`, every other character stands for itself); a type becomes its
// `resource-type`, and "frame" a document loaded in a child frame, so that no type rule blocks
// the page itself.
//
// Thread-safety: plain functions.

#ifndef HELPERS_WEB_RENDER_CONTENT_FILTER_H_
#define HELPERS_WEB_RENDER_CONTENT_FILTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "sdk/http/render/block_rules.h"

namespace k27::web_render {

using ::k27::sdk::http::render_protocol::BlockRule;

// ContentBlockerRules is the JSON text of the rule list for `rules`.
std::string ContentBlockerRules(const std::vector<BlockRule>& rules);

// GlobRegex is the url-filter expression of `glob`.
std::string GlobRegex(std::string_view glob);

// RuleBlocks tells whether `rule` stops a request for `url` of the resource type `type` (one of
// the rule types, or "" when unknown, which only a rule of a URL alone matches), as the filter
// made from it does: the glob on the whole URL without regard to case.
bool RuleBlocks(const BlockRule& rule, std::string_view url, std::string_view type);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_CONTENT_FILTER_H_
