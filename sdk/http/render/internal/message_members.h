// The typed readers of one member of a control message, with the words every reader of the
// protocol's messages uses for what is wrong: "<type> has no <key>" and "<type> <key> is not a
// string". The message decoders (messages.h) are built on them, and so is the render client's
// check of the artifacts, so that both ends name a broken member alike. Nothing here is part of
// the installed interface.
//
//   std::string role;
//   RETURN_IF_ERROR(StringMember(message, "role", &role));   // "artifact_end has no role"
//
// Thread-safety: plain functions without state.

#ifndef SDK_HTTP_RENDER_INTERNAL_MESSAGE_MEMBERS_H_
#define SDK_HTTP_RENDER_INTERNAL_MESSAGE_MEMBERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol::internal {

// StringMember reads `key` of the message `message` into `out`. Absent, it is `absent_ok` (and
// `out` is left as it is) or refused; present with another type, refused. Refusals are
// INVALID_ARGUMENT, their words prefixed with the message's `type`.
absl::Status StringMember(const Json& message, std::string_view key, std::string* out,
                          bool absent_ok = false);

// IntegerMember is `StringMember` for a JSON integer that fits int64_t's conversion.
absl::Status IntegerMember(const Json& message, std::string_view key, int64_t* out,
                           bool absent_ok = false);

// BooleanMember is `StringMember` for a JSON boolean.
absl::Status BooleanMember(const Json& message, std::string_view key, bool* out,
                           bool absent_ok = false);

}  // namespace k27::sdk::http::render_protocol::internal

#endif  // SDK_HTTP_RENDER_INTERNAL_MESSAGE_MEMBERS_H_
