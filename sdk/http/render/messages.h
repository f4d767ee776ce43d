// The messages of the render protocol, typed, with their JSON form: what the control frames of
// protocol.h carry. Both ends build and read their messages here, so that the helper, the client
// and their tests cannot disagree about a member's name, type or default.
//
// The parent sends one `render` command; the helper answers with `hello` first, at most one
// `response`, artifacts as `artifact_begin`, data frames and `artifact_end`, and ends with
// `complete` or `error`:
//
//   RenderRequest request;                        // every member at its default
//   request.url = "https://example.com/";
//   RETURN_IF_ERROR(WriteControl(fd, EncodeRender(request)));
//
//   ASSIGN_OR_RETURN(RenderRequest accepted, DecodeRender(command));   // the helper's intake
//
// The members of `render` are one table, `kRenderMembers`: its entries name the member, say which
// JSON types it takes, point at its field of `RenderRequest` (whose initialiser is the default) and
// name the `hello` feature it brings. The encoder, the decoder, the `features` of `hello` and the
// tool's help all walk that table; a new member is a field of `RenderRequest` and its entry.
//
// Thread-safety: plain values and functions without state.

#ifndef SDK_HTTP_RENDER_MESSAGES_H_
#define SDK_HTTP_RENDER_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// The `type` of each message.
inline constexpr std::string_view kRenderType = "render";
inline constexpr std::string_view kHelloType = "hello";
inline constexpr std::string_view kResponseType = "response";
inline constexpr std::string_view kArtifactBeginType = "artifact_begin";
inline constexpr std::string_view kArtifactEndType = "artifact_end";
inline constexpr std::string_view kCompleteType = "complete";
inline constexpr std::string_view kErrorType = "error";

// The roles of the artifacts a render sends, in the order it sends them.
inline constexpr std::string_view kHtmlRole = "html";
inline constexpr std::string_view kTextRole = "text";
inline constexpr std::string_view kSnapshotRole = "snapshot";

// kBaseFeatures are the `hello` features every helper of this protocol has; a request member may
// add one of its own (`RenderMember::feature`).
inline constexpr std::string_view kBaseFeatures[] = {"html", "text", "snapshot-png",
                                                     "artifacts-v1"};

// kLargestTimeoutMs is the largest `timeout_ms` that is a time at all: the nanoseconds of anything
// above it do not fit a signed 64-bit count, and such a render has no time-out.
inline constexpr int64_t kLargestTimeoutMs = 9223372036854;

// HeaderFields are HTTP header fields, in order, as (name, value) pairs.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// RenderRequest is every member of the `render` command. The initialisers are the protocol's
// defaults: a member the command leaves out takes them.
struct RenderRequest {
  // url must be an http or https URL; the helper refuses anything else with INVALID_ARGUMENT.
  std::string url;
  // max_redirects is the number of server redirects followed; one more fails the render.
  int32_t max_redirects = 5;
  // max_body_bytes bounds each of the "html" and "text" artifacts on its own.
  uint64_t max_body_bytes = 8388608;
  // include_image asks for the full-page PNG ("snapshot" artifact).
  bool include_image = false;
  // image_screen_heights is the snapshot's height in screens of 720 points (at least one).
  int32_t image_screen_heights = 1;
  // max_image_bytes bounds the PNG.
  uint64_t max_image_bytes = 8388608;
  // user_agent replaces the engine's user agent when not empty.
  std::string user_agent;
  // headers are extra request header fields, in this order. The helper keeps only well-formed
  // [name, value] pairs and merges repeated names (`ReadHeaderFields`).
  HeaderFields headers;
  // timeout_ms is the helper's own time-out for the whole render (`TimeoutDelay`).
  int64_t timeout_ms = 60000;
  // settle_ms is the pause between the end of the page's load and its serialization, for the
  // scripts the load started to run; from 0 to `kLargestSettleMs`.
  int64_t settle_ms = 500;
  // block_private_networks refuses navigations (the page, its redirects, its frames) to hosts
  // that are or resolve to loopback, link-local, private or unspecified addresses.
  bool block_private_networks = false;
};

// kLargestSettleMs bounds `settle_ms`: a longer wait is better spent in the time-out.
inline constexpr int64_t kLargestSettleMs = 10000;

// JsonTypes are the JSON types a member takes; a member present with any other type, `null`
// included, is refused.
enum class JsonTypes {
  // An http or https URL as a string; required.
  kHttpUrl,
  kNumber,
  // A number, or a boolean that counts as 1 or 0.
  kNumberOrBoolean,
  kBoolean,
  kString,
  // Anything; what the conversion cannot use it ignores.
  kAny,
};

// RenderMember is one entry of the table of `render` members. How a value is converted follows
// from the field's C++ type: integer fields as the JSON library's typed access converts (an integer
// wraps to the field's width, a floating-point number is truncated toward zero and saturates, a
// boolean is 1 or 0); strings as they are; header fields by `ReadHeaderFields`.
struct RenderMember {
  using Field =
      std::variant<std::string RenderRequest::*, int32_t RenderRequest::*, int64_t RenderRequest::*,
                   uint64_t RenderRequest::*, bool RenderRequest::*, HeaderFields RenderRequest::*>;
  std::string_view name;
  JsonTypes accepts;
  Field field;
  // feature is the `hello` feature that tells a parent the helper knows this member; empty for the
  // members every helper of this protocol knows.
  std::string_view feature;
  // check, when set, looks at the converted value in `request` and returns what the value must be
  // ("from 100 to 10000") when it is out of range, or an empty text when it is fine. The intake
  // refuses such a value with "invalid render request: " + name + " must be " + that text.
  std::string_view (*check)(const RenderRequest& request) = nullptr;
  // omitted_at_default: the encoder leaves the member out while it holds its default, so that a
  // request using none of the newer members is the same bytes an older client sent.
  bool omitted_at_default = false;
};

// CheckSettleMs is the range check of `settle_ms`.
inline std::string_view CheckSettleMs(const RenderRequest& request) {
  return request.settle_ms >= 0 && request.settle_ms <= kLargestSettleMs ? "" : "from 0 to 10000";
}

// kRenderMembers are the members of `render`, in the order the helper checks them: of several
// members of wrong types, the first here is the one its message names.
inline constexpr RenderMember kRenderMembers[] = {
    {"url", JsonTypes::kHttpUrl, &RenderRequest::url, ""},
    {"max_redirects", JsonTypes::kNumberOrBoolean, &RenderRequest::max_redirects, ""},
    {"max_body_bytes", JsonTypes::kNumber, &RenderRequest::max_body_bytes, ""},
    {"include_image", JsonTypes::kBoolean, &RenderRequest::include_image, ""},
    {"image_screen_heights", JsonTypes::kNumberOrBoolean, &RenderRequest::image_screen_heights, ""},
    {"max_image_bytes", JsonTypes::kNumber, &RenderRequest::max_image_bytes, ""},
    {"user_agent", JsonTypes::kString, &RenderRequest::user_agent, ""},
    {"headers", JsonTypes::kAny, &RenderRequest::headers, ""},
    {"timeout_ms", JsonTypes::kNumber, &RenderRequest::timeout_ms, ""},
    {"settle_ms", JsonTypes::kNumber, &RenderRequest::settle_ms, "settle-ms", &CheckSettleMs,
     /*omitted_at_default=*/true},
    {"block_private_networks", JsonTypes::kBoolean, &RenderRequest::block_private_networks,
     "private-network-block", nullptr, /*omitted_at_default=*/true},
};

// EncodeRender is the `render` command for `request`: every member spelled out, but for those
// marked `omitted_at_default` that hold their default.
Json EncodeRender(const RenderRequest& request);

// DecodeRender reads a `render` command as the helper accepts it, or INVALID_ARGUMENT:
//   "invalid render request" for anything but an object whose `type` is "render";
//   "web-render requires an HTTP(S) URL" when `url` is missing or not an http(s) URL;
//   "invalid render request: " + member + " must be " + "a string", "a number", "a boolean" or
//   "a number or a boolean" for the first member of `kRenderMembers` of a type it does not take.
// Members the table does not know are ignored.
absl::StatusOr<RenderRequest> DecodeRender(const Json& command);

// DecodeRenderOptions reads the members of `command` other than `url` (left empty) by the rules of
// `DecodeRender`; it checks neither the command's shape nor its URL.
absl::StatusOr<RenderRequest> DecodeRenderOptions(const Json& command);

// ReadHeaderFields turns the `headers` member into request header fields. Only an array counts;
// of its elements only arrays of exactly two strings [name, value] whose name is an HTTP token and
// whose value holds no CR, LF or NUL; the rest are skipped without a message. A name given again
// (compared without case) adds its value to the first field's, joined by ",".
HeaderFields ReadHeaderFields(const Json& headers);

// UrlScheme returns the scheme of `url`, lower-cased, by the rule of RFC 3986 (a letter, then
// letters, digits, "+", "-" or ".", up to the first ":"); empty when the text has none.
std::string UrlScheme(std::string_view url);

// IsSafeHeaderValue tells whether `value` can go into a request header field as it is: it holds no
// CR, LF or NUL that could end the field early and add another.
bool IsSafeHeaderValue(std::string_view value);

// TimeoutDelay is the render's time-out for `timeout_ms`: at least 1 ms, and none (infinite) above
// `kLargestTimeoutMs`.
absl::Duration TimeoutDelay(int64_t timeout_ms);

// HelperFeatures are the `features` a helper of this protocol announces: `kBaseFeatures`, then the
// features of the members of `kRenderMembers`.
std::vector<std::string> HelperFeatures();

// Hello is what the helper announces about itself, first.
struct Hello {
  std::string protocol;
  std::string implementation;
  std::string engine_version;
  std::vector<std::string> features;
};

// HelloFrom is this protocol's `hello` (protocol `kVersion`, `HelperFeatures()`) of an engine.
Hello HelloFrom(std::string implementation, std::string engine_version);

// Response is the main-frame HTTP response, after all redirects.
struct Response {
  std::string final_url;
  int64_t status_code = 0;
  // headers are [name, value] pairs; names are lower-case, values as the server sent them.
  HeaderFields headers;
  int64_t redirect_count = 0;
};

// The control messages of the helper, as JSON.
Json EncodeHello(const Hello& hello);
Json EncodeResponse(const Response& response);
// EncodeArtifactBegin has `role`, `mimetype`, `size` and each member of `metadata` (when it is an
// object; a member of the same name replaces a base member).
Json EncodeArtifactBegin(std::string_view role, std::string_view mimetype, uint64_t size,
                         const Json& metadata);
Json EncodeArtifactEnd(std::string_view role);
Json EncodeComplete();
// EncodeError carries the status's code by its name (`StatusCodeName`) and its message as it is.
Json EncodeError(const absl::Status& status);

// The readers of the helper's messages give INVALID_ARGUMENT with what is wrong ("hello has no
// protocol", "response headers is not an array", ...), for the reader to put into its own words.
//
// DecodeHello also refuses, with FAILED_PRECONDITION, a `hello` of a protocol other than
// `kVersion`, before looking at the other members.
absl::StatusOr<Hello> DecodeHello(const Json& message);
absl::StatusOr<Response> DecodeResponse(const Json& message);
// DecodeError puts the status an `error` carries into `carried`; an unknown code name is refused.
// (A StatusOr<Status> could not tell the two statuses apart.)
absl::Status DecodeError(const Json& message, absl::Status* carried);

// StringMember reads `key` of the message `message` into `out`. Absent, it is `absent_ok` or
// refused; present with another type, refused.
absl::Status StringMember(const Json& message, std::string_view key, std::string* out,
                          bool absent_ok = false);
// IntegerMember is `StringMember` for a JSON integer that fits int64_t's conversion.
absl::Status IntegerMember(const Json& message, std::string_view key, int64_t* out,
                           bool absent_ok = false);

// StatusCodeName is the wire's name of `code` ("INVALID_ARGUMENT", "UNAVAILABLE", ...).
std::string StatusCodeName(absl::StatusCode code);
// StatusCodeFromName maps a wire name back; nullopt for a name of no error code ("OK" included).
std::optional<absl::StatusCode> StatusCodeFromName(std::string_view name);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_MESSAGES_H_
