// The rules of the `render` member `block`: which requests of the page are never made. A rule is
// an object with a "url" (a glob on the whole URL: `*` any run of characters, `?` one; ASCII
// only, matched without regard to case) and/or a "type" (a kind of resource, `kBlockTypes`); a
// request matching every part a rule has is blocked.
//
//   {"block": [{"url": "*://ads.example/*"}, {"type": "image"}, {"url": "*.js", "type": "script"}]}
//
//   if (std::string_view must = BlockRulesMust(request.block); !must.empty()) refuse(must);
//   for (const BlockRule& rule : ReadBlockRules(request.block)) ...
//
// Thread-safety: plain functions and values.

#ifndef SDK_HTTP_RENDER_BLOCK_RULES_H_
#define SDK_HTTP_RENDER_BLOCK_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// kBlockTypes are the kinds of resource a rule may name.
inline constexpr std::string_view kBlockTypes[] = {"image",  "font",       "media",
                                                   "script", "stylesheet", "frame"};

struct BlockRule {
  // url_glob is empty for a rule of a type alone; type is empty for a rule of a URL alone.
  std::string url_glob;
  std::string type;
};

// BlockRulesMust is "" when `rules` is an array of well-formed rules, else what it must be (the
// text after "block must be ").
std::string_view BlockRulesMust(const Json& rules);

// ReadBlockRules is the rules of `rules`, which `BlockRulesMust` accepted.
std::vector<BlockRule> ReadBlockRules(const Json& rules);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_BLOCK_RULES_H_
