// The options of a `render` command as the helper reads them, read in one go before anything
// loads. The members, their JSON types, defaults and conversions are the protocol's table
// (sdk/http/render/messages.h); this unit gives them the helper's names.
//
//   ASSIGN_OR_RETURN(RenderOptions options, ReadRenderOptions(command));
//   absl::Duration timeout = TimeoutDelay(options.timeout_ms);
//
// All members are read from the top level of the command object. Numbers convert as typed access
// of the JSON library converts them (an integer wraps to the target width, a floating-point number
// is truncated toward zero, `true` is 1 for the two options that take booleans); a member present
// with a JSON type its conversion does not take, `null` included, is refused.
//
// Thread-safety: plain functions and values.

#ifndef HELPERS_WEB_RENDER_OPTIONS_H_
#define HELPERS_WEB_RENDER_OPTIONS_H_

#include "absl/status/statusor.h"
#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

// RenderOptions are the members of the request; `url` is left empty by `ReadRenderOptions` (the
// intake reads it).
using RenderOptions = ::k27::sdk::http::render_protocol::RenderRequest;

// ReadRenderOptions reads every option of `command`, a JSON object. A member of a type its option
// does not take is INVALID_ARGUMENT "invalid render request: " + key + " must be " + "a string",
// "a number", "a boolean" or "a number or a boolean"; the first such member in the order of the
// protocol's table of members is the one named.
inline absl::StatusOr<RenderOptions> ReadRenderOptions(const Json& command) {
  return ::k27::sdk::http::render_protocol::DecodeRenderOptions(command);
}

// ReadHeaders turns the `headers` member into request header fields (the protocol's
// `ReadHeaderFields`): only well-formed, safe [name, value] pairs, repeated names merged with ",".
inline HeaderList ReadHeaders(const Json& headers) {
  return ::k27::sdk::http::render_protocol::ReadHeaderFields(headers);
}

using ::k27::sdk::http::render_protocol::IsSafeHeaderValue;
using ::k27::sdk::http::render_protocol::TimeoutDelay;
using ::k27::sdk::http::render_protocol::UrlScheme;

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_OPTIONS_H_
