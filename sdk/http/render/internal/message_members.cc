/*
 * Reads single typed members out of a JSON control message. The public readers differ only in the
 * type test and the refusal words they hand to one shared template, which looks the key up, tells
 * absent from mistyped, and writes the output only once the value has passed.
 */
#include "sdk/http/render/internal/message_members.h"

#include "absl/strings/str_cat.h"

namespace k27::sdk::http::render_protocol::internal {
namespace {

// For a response whose status_code is a string this gives "response status_code is not an
// integer".
absl::Status Malformed(const Json& message, std::string_view key, std::string_view what) {
  return absl::InvalidArgumentError(
      absl::StrCat(message.value("type", ""), " ", std::string(key), " ", std::string(what)));
}

absl::Status Absent(const Json& message, std::string_view key) {
  return absl::InvalidArgumentError(
      absl::StrCat(message.value("type", ""), " has no ", std::string(key)));
}

// TypedMember reads `key` into `out` when `takes` the value, else refuses it as `is_not`.
template <typename T, typename Takes>
absl::Status TypedMember(const Json& message, std::string_view key, T* out, bool absent_ok,
                         Takes takes, std::string_view is_not) {
  auto it = message.find(key);
  if (it == message.end()) return absent_ok ? absl::OkStatus() : Absent(message, key);
  // The test must come before get, which would turn a JSON 1.5 into the integer 1. A null member
  // counts as present and is refused here even with absent_ok.
  if (!takes(*it)) return Malformed(message, key, is_not);
  *out = it->template get<T>();
  return absl::OkStatus();
}

}  // namespace

absl::Status StringMember(const Json& message, std::string_view key, std::string* out,
                          bool absent_ok) {
  return TypedMember(
      message, key, out, absent_ok, [](const Json& v) { return v.is_string(); }, "is not a string");
}

absl::Status IntegerMember(const Json& message, std::string_view key, int64_t* out,
                           bool absent_ok) {
  return TypedMember(
      message, key, out, absent_ok, [](const Json& v) { return v.is_number_integer(); },
      "is not an integer");
}

absl::Status BooleanMember(const Json& message, std::string_view key, bool* out, bool absent_ok) {
  return TypedMember(
      message, key, out, absent_ok, [](const Json& v) { return v.is_boolean(); },
      "is not a boolean");
}

}  // namespace k27::sdk::http::render_protocol::internal
