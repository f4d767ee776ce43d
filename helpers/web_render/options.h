// The options of a `render` command: their JSON types, defaults and conversions, read in one go
// before anything loads.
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

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"

namespace k27::web_render {

struct RenderOptions {
  int32_t max_redirects = 5;
  uint64_t max_body_bytes = 8388608;
  bool include_image = false;
  int32_t image_screen_heights = 1;
  uint64_t max_image_bytes = 8388608;
  // user_agent replaces the engine's own when it is not empty.
  std::string user_agent;
  // headers are the extra request header fields that survived the checks of `ReadHeaders`, with
  // repeated names merged.
  HeaderList headers;
  int64_t timeout_ms = 60000;
};

// ReadRenderOptions reads every option of `command`, a JSON object. A member of a type its option
// does not take is INVALID_ARGUMENT "invalid render request: " + key + " must be " + "a string",
// "a number", "a boolean" or "a number or a boolean"; the first such member in the order of the
// fields of RenderOptions is the one named.
absl::StatusOr<RenderOptions> ReadRenderOptions(const Json& command);

// ReadHeaders turns the `headers` member into request header fields. Only an array counts; of its
// elements only arrays of exactly two strings [name, value] whose name is an HTTP token and whose
// value holds no CR, LF or NUL; the rest are skipped without a message. A name given again
// (compared without case) adds its value to the first field's, joined by ",".
HeaderList ReadHeaders(const Json& headers);

// UrlScheme returns the scheme of `url`, lower-cased, by the rule of RFC 3986 (a letter, then
// letters, digits, "+", "-" or ".", up to the first ":"); empty when the text has none.
std::string UrlScheme(std::string_view url);

// IsSafeHeaderValue tells whether `value` can go into a request header field as it is: it holds no
// CR, LF or NUL that could end the field early and add another.
bool IsSafeHeaderValue(std::string_view value);

// TimeoutDelay is the render's time-out for `timeout_ms`: at least 1 ms, and never for a value
// above 9,223,372,036,854 (whose nanoseconds do not fit a signed 64-bit count).
absl::Duration TimeoutDelay(int64_t timeout_ms);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_OPTIONS_H_
