// UTF-8 for texts that travel in JSON: whether a byte string is well-formed UTF-8, and making it
// so.
//
// JSON text has no spelling for bytes that are not UTF-8, and `DumpJson` (k27/json_codec.h) refuses
// a value that holds them whole. Texts from outside (a helper's standard error, a parse error that
// quotes a peer's bytes, an HTTP header value) are made well-formed before they go into a message,
// so that the message still goes out:
//
//   record["message"] = k27::ReplaceInvalidUtf8(status.message());
//   if (!k27::IsWellFormedUtf8(value)) value = k27::Latin1ToUtf8(value);
//
// Code that looks at the characters themselves (a file name that keeps letters but not invisible
// ones, a decoded host name) reads and writes them one at a time:
//
//   char32_t c;
//   if (size_t n = k27::DecodeUtf8(text, &c); n > 0) { ...; text.remove_prefix(n); }
//   k27::AppendUtf8(U'\u00E9', &out);
//
// Well-formed is Unicode's definition: no stray continuation bytes, no overlong forms (so no C0,
// C1), no surrogates U+D800..U+DFFF, nothing above U+10FFFF (so no F5..FF), no sequence cut short
// by the end of the text.
//
// Thread-safety: plain functions without state; any thread may call them at any time.

#ifndef K27_UTF8_H_
#define K27_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace k27 {

// IsWellFormedUtf8 tells whether `text` is well-formed UTF-8; the empty string is. It runs the
// fastest form of the check this processor has (16 bytes at a time on x86-64 with SSSE3).
bool IsWellFormedUtf8(std::string_view text);

// ReplaceInvalidUtf8 returns `text` with each byte that does not belong to a well-formed sequence
// replaced by U+FFFD, one replacement per byte: "a\xC0\x80" becomes "a" + two U+FFFD, and so does
// the cut-short "a\xE2\x82". Well-formed sequences, and a well-formed `text` as a whole, are kept
// byte for byte; the result is always well-formed.
std::string ReplaceInvalidUtf8(std::string_view text);

// Latin1ToUtf8 reads `text` as ISO-8859-1 (every byte is the code point of its value), the old
// default charset of HTTP header values. The result is always well-formed.
std::string Latin1ToUtf8(std::string_view text);

// DecodeUtf8 reads the well-formed sequence at the start of `text`: its length in bytes (1 to 4),
// with its code point in `*code_point`. It returns 0, and leaves `*code_point` alone, when `text`
// is empty or does not start with a well-formed sequence (as `IsWellFormedUtf8` defines it).
size_t DecodeUtf8(std::string_view text, char32_t* code_point);

// AppendUtf8 appends the UTF-8 form of `code_point` to `*out`. A surrogate or a value above
// U+10FFFF, which have none, append U+FFFD, so that `*out` stays well-formed.
void AppendUtf8(char32_t code_point, std::string* out);

}  // namespace k27

#endif  // K27_UTF8_H_
