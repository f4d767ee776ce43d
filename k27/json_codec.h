// The toolkit's codec between `Json` values and their two byte forms: JSON text and MessagePack.
//
// Every failure comes back as a status whose message starts with what failed and the caller's
// label, so a message read far from its cause still says what was being read or written:
//
//   absl::StatusOr<k27::Json> command = k27::ParseJson(text, "a web-render control frame");
//   // on bad text: INVALID_ARGUMENT "Failed to parse a web-render control frame:
//   [json.exception..."
//
//   absl::StatusOr<std::string> text = k27::DumpJson(message, "a web-render control frame");
//   absl::StatusOr<std::string> bytes = k27::PackMsgpack(value, "a cache entry");
//   absl::StatusOr<k27::Json> back = k27::UnpackMsgpack(*bytes, "a cache entry");
//
// JSON text cannot spell a string that is not UTF-8, so `DumpJson` refuses such a value;
// MessagePack carries strings as bytes and round-trips them exactly.
//
// Thread-safety: the functions keep no state; they may be called from any thread at the same time,
// on distinct values or on one value that nobody modifies meanwhile.

#ifndef K27_JSON_CODEC_H_
#define K27_JSON_CODEC_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace k27 {

// Json is the value type of the toolkit: nlohmann/json in its default configuration. Objects are
// ordered by key; strings are byte strings with no encoding of their own.
using Json = nlohmann::json;

// ParseJson parses all of `text` as one strict JSON value: no comments, nothing but whitespace
// after the value (a NUL byte there is refused too, not taken for the end), well-formed UTF-8 in
// strings; a leading UTF-8 byte-order mark is skipped and a repeated object key keeps its last
// value. `label` names the text in messages ("Failed to parse " + label + ": " + the parser's
// reason). Every failure is INVALID_ARGUMENT.
absl::StatusOr<Json> ParseJson(std::string_view text, std::string_view label);

// DumpJson prints `value` as compact JSON text (no spaces, members in ascending key order,
// non-ASCII as raw UTF-8). A string value that is not well-formed UTF-8 is refused before anything
// is printed, with a message that points to MessagePack; an object key that is not UTF-8 is refused
// in the printer's own words. Every failure is INVALID_ARGUMENT. The value is not changed.
absl::StatusOr<std::string> DumpJson(const Json& value, std::string_view label);

// PackMsgpack encodes `value` as MessagePack in the shortest form for every number, length and
// count; strings go out byte for byte. Fails with INVALID_ARGUMENT only if the encoder throws.
absl::StatusOr<std::string> PackMsgpack(const Json& value, std::string_view label);

// UnpackMsgpack decodes exactly one MessagePack value that spans all of `bytes`. It refuses
// truncated input, the unused marker 0xc1, non-string object keys and trailing bytes
// (INVALID_ARGUMENT), and nesting deeper than 256 levels below the root (RESOURCE_EXHAUSTED).
// Strings are kept as bytes without a UTF-8 check; ext values become binary values with their type
// as subtype. Messages read "Invalid " + label + " MessagePack data: " + the reason.
absl::StatusOr<Json> UnpackMsgpack(std::string_view bytes, std::string_view label);

}  // namespace k27

#endif  // K27_JSON_CODEC_H_
