/*
 * Turns the JSON object of a render command into typed options, and holds the small checks on
 * header fields, URL schemes and timeouts that go with them. Each typed option is looked up by
 * key, checked against the JSON types it takes and only then converted, so a conversion never
 * meets a type it was not written for. An absent option keeps its default, and the first wrong
 * type ends the read with an error. Header fields are the lenient part: entries that do not fit
 * are skipped.
 */
#include "helpers/web_render/options.h"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "k27/status_macros.h"

namespace k27::web_render {
namespace {

enum class Accepts { kNumber, kNumberOrBoolean, kBoolean, kString };

std::string_view Describe(Accepts accepts) {
  switch (accepts) {
    case Accepts::kNumber:
      return "a number";
    case Accepts::kNumberOrBoolean:
      return "a number or a boolean";
    case Accepts::kBoolean:
      return "a boolean";
    case Accepts::kString:
      return "a string";
  }
  return "";
}

// JSON null matches none of the four kinds, so a member set to null is refused and not treated as
// absent.
bool Takes(const Json& value, Accepts accepts) {
  switch (accepts) {
    case Accepts::kNumber:
      return value.is_number();
    case Accepts::kNumberOrBoolean:
      return value.is_number() || value.is_boolean();
    case Accepts::kBoolean:
      return value.is_boolean();
    case Accepts::kString:
      return value.is_string();
  }
  return false;
}

// ToInteger converts a JSON number (or boolean) to T. Integers wrap to the width of T as the JSON
// library's typed access does. A floating-point number is truncated toward zero; one outside the
// range of T saturates, where a plain conversion would be undefined.
template <typename T>
T ToInteger(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? T{1} : T{0};
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    if constexpr (std::is_unsigned_v<T>) {
      // A negative value goes through the signed type, so that -1.5 gives what -1 gives.
      if (truncated < 0) return static_cast<T>(ToInteger<std::make_signed_t<T>>(value));
    }
    // The negated comparison also catches NaN, which fails every ordering test: it yields the
    // minimum here and never reaches the cast below.
    if (!(truncated >= static_cast<double>(std::numeric_limits<T>::min()))) {
      return std::numeric_limits<T>::min();
    }
    // 2^63 and 2^64 are exact doubles; anything at or above the bound does not fit.
    if (truncated >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      return std::numeric_limits<T>::max();
    }
    // The value now lies within the range of T, so the cast is defined.
    return static_cast<T>(truncated);
  }
  // The unsigned case is read as uint64_t first, so values above the int64_t maximum keep their
  // bits until the narrowing: 4294967297 (2^32 + 1) becomes 1 in an int32_t.
  if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
  return static_cast<T>(value.get<int64_t>());
}

// Member returns the member `key` when present, after checking its type.
absl::StatusOr<const Json*> Member(const Json& command, std::string_view key, Accepts accepts) {
  auto it = command.find(key);
  if (it == command.end()) return nullptr;
  if (!Takes(*it, accepts)) {
    return absl::InvalidArgumentError(absl::StrCat("invalid render request: ", std::string(key),
                                                   " must be ", std::string(Describe(accepts))));
  }
  // The pointer refers into `command`, so it is valid only while that object lives unchanged.
  // nullptr means absent, not JSON null.
  return &*it;
}

// Leaves `*out` untouched when the member is absent or refused, which is how the caller's default
// survives.
template <typename T>
absl::Status ReadInteger(const Json& command, std::string_view key, Accepts accepts, T* out) {
  ASSIGN_OR_RETURN(const Json* value, Member(command, key, accepts));
  if (value != nullptr) *out = ToInteger<T>(*value);
  return absl::OkStatus();
}

// IsTokenChar: the characters of an HTTP token (RFC 9110, section 5.6.2).
bool IsTokenChar(char c) {
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty name is no token. Bytes outside ASCII fail too, since the letter test is ASCII only.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string UrlScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!absl::ascii_isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (char c : url.substr(0, colon)) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return absl::AsciiStrToLower(std::string(url.substr(0, colon)));
}

bool IsSafeHeaderValue(std::string_view value) {
  // The explicit length 3 is needed: built from the bare literal, the view would stop before the
  // NUL and let that byte through.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeaderList ReadHeaders(const Json& headers) {
  HeaderList fields;
  if (!headers.is_array()) return fields;
  for (const Json& entry : headers) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      continue;
    }
    const std::string& name = entry[0].get_ref<const std::string&>();
    const std::string& value = entry[1].get_ref<const std::string&>();
    // Both checks come before the merge, so a merged value is joined only from values that passed.
    if (!IsToken(name) || !IsSafeHeaderValue(value)) continue;
    bool merged = false;
    // The first spelling and position of a name win: "X-A" with "1" followed by "x-a" with "2"
    // leaves one field "X-A" with "1,2".
    for (auto& [existing_name, existing_value] : fields) {
      if (absl::EqualsIgnoreCase(existing_name, name)) {
        absl::StrAppend(&existing_value, ",", value);
        merged = true;
        break;
      }
    }
    if (!merged) fields.emplace_back(name, value);
  }
  return fields;
}

// The order of the reads decides which member an error names when several are wrong, so moving a
// read changes the message.
absl::StatusOr<RenderOptions> ReadRenderOptions(const Json& command) {
  RenderOptions options;
  RETURN_IF_ERROR(
      ReadInteger(command, "max_redirects", Accepts::kNumberOrBoolean, &options.max_redirects));
  RETURN_IF_ERROR(
      ReadInteger(command, "max_body_bytes", Accepts::kNumber, &options.max_body_bytes));
  ASSIGN_OR_RETURN(const Json* include_image, Member(command, "include_image", Accepts::kBoolean));
  if (include_image != nullptr) options.include_image = include_image->get<bool>();
  RETURN_IF_ERROR(ReadInteger(command, "image_screen_heights", Accepts::kNumberOrBoolean,
                              &options.image_screen_heights));
  RETURN_IF_ERROR(
      ReadInteger(command, "max_image_bytes", Accepts::kNumber, &options.max_image_bytes));
  ASSIGN_OR_RETURN(const Json* user_agent, Member(command, "user_agent", Accepts::kString));
  if (user_agent != nullptr) options.user_agent = user_agent->get<std::string>();
  // Bypasses Member on purpose of leniency: a `headers` value that is not an array gives an empty
  // list, not an error.
  if (auto it = command.find("headers"); it != command.end()) options.headers = ReadHeaders(*it);
  RETURN_IF_ERROR(ReadInteger(command, "timeout_ms", Accepts::kNumber, &options.timeout_ms));
  return options;
}

absl::Duration TimeoutDelay(int64_t timeout_ms) {
  // The largest count of milliseconds whose nanoseconds still fit in an int64_t: 9223372036854.
  constexpr int64_t kLargestMilliseconds = std::numeric_limits<int64_t>::max() / 1000000;
  if (timeout_ms > kLargestMilliseconds) return absl::InfiniteDuration();
  // Zero and negative timeouts become one millisecond, so the delay is always positive.
  return absl::Milliseconds(std::max<int64_t>(timeout_ms, 1));
}

}  // namespace k27::web_render
