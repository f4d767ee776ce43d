// UTF-8 checks and repairs for texts that must travel in JSON messages.
//
// JSON text cannot spell bytes that are not UTF-8, and the codec refuses such a message whole.
// Texts that come from outside (a parse error quoting the parent's bytes, an HTTP header value) are
// made valid before they go into a message, so that the message still goes out:
//
//   WriteError(out, "INVALID_ARGUMENT", ReplaceInvalidUtf8(status.message()));
//
// Thread-safety: plain functions without state.

#ifndef HELPERS_WEB_RENDER_UTF8_H_
#define HELPERS_WEB_RENDER_UTF8_H_

#include <string>
#include <string_view>

namespace k27::web_render {

// IsValidUtf8 tells whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// ReplaceInvalidUtf8 returns `text` with every ill-formed sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// Latin1ToUtf8 reads `text` as ISO-8859-1, the fallback charset of HTTP header values.
std::string Latin1ToUtf8(std::string_view text);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_UTF8_H_
