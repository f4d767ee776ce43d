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
// The members of `render` are one table, `kRenderMembers`, in member_schema.h, which also tells
// the command line and the service how to spell them. The encoder, the decoder and the `features`
// of `hello` walk that table; a new member is a field of `RenderRequest` and its row there.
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
#include "sdk/http/render/block_rules.h"
#include "sdk/http/render/member_table.h"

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
inline constexpr std::string_view kPdfRole = "pdf";
// What the page did: the artifacts that follow the others when asked for, each a JSON text.
inline constexpr std::string_view kNetworkRole = "network";
inline constexpr std::string_view kConsoleRole = "console";
// kCookiesRole is the store's cookies after the render, with `return_cookies` (session_options.h).
inline constexpr std::string_view kCookiesRole = "cookies";
// kScriptResultsRole is what the scripts gave, with `return_script_results`: a JSON array.
inline constexpr std::string_view kScriptResultsRole = "script_results";
// kStorageStateRole is the store's cookies and the origins' localStorage after the render, with
// `return_storage_state` (storage_state.h), the last artifact.
inline constexpr std::string_view kStorageStateRole = "storage_state";
// kIncompleteMember is the member of `artifact_begin` that marks the evidence of a page that failed
// or timed out after its response: the "network" and "console" artifacts (and the "snapshot", the
// page as it stood) sent as far as they went, before the `error`. Absent from every artifact of a
// render that completes.
inline constexpr std::string_view kIncompleteMember = "incomplete";
// kCertificateErrorsMember is the member of `complete` that, with `ignore_tls_errors`, lists the
// verification failures of the main resource's certificate that were ignored ("unknown-ca",
// "bad-identity", "not-activated", "expired", "revoked", "insecure", "generic-error"; empty when
// it passed or the page was not https).
inline constexpr std::string_view kCertificateErrorsMember = "certificate_errors";

// A helper that renders many pages, one at a time. One that can says so with the feature
// `kKeepAliveFeature`; a `render` with `keep_alive` then asks it to read the next `render` after
// this one's `complete` or `error`. The frames of one page cannot be taken for another's: the
// helper reads a command only after the previous one's last frame, the parent sends one only after
// reading that frame, and the command's `render_id` comes back in every control frame that starts
// or ends a part of the page (`response`, `artifact_begin`, `complete`, `error`); data frames and
// `artifact_end` come only inside an artifact so begun. A page after which the helper will read no
// further command says so on its last frame (`kRetiringMember`), and the helper then ends.
// (`kKeepAliveFeature` and `kLargestRenderId` are in render_request.h, beside the members.)
inline constexpr std::string_view kRenderIdMember = "render_id";
inline constexpr std::string_view kRetiringMember = "retiring";

// kBaseFeatures are the `hello` features every helper of this protocol has; a request member may
// add one of its own (`RenderMember::feature`).
inline constexpr std::string_view kBaseFeatures[] = {"html", "text", "snapshot-png",
                                                     "artifacts-v1"};

// kValueFeatures are `hello` features of values newer than their member (a helper without one
// refuses the value as out of range).
inline constexpr std::string_view kValueFeatures[] = {"wait-until-domcontentloaded"};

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

// Hello is what the helper announces about itself, first.
struct Hello {
  std::string protocol;
  std::string implementation;
  std::string engine_version;
  std::vector<std::string> features;
};

// HelloFrom is this protocol's `hello` of an engine: protocol `kVersion`, and as `features`
// `kBaseFeatures`, then the features of the members of `kRenderMembers`, each once (members that
// come together, such as the two sides of one size, share one feature), then `kValueFeatures`.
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
// EncodeComplete is `complete`; `timed_out` (a render of `on_timeout` "capture" read at its
// time-out) adds `"timed_out": true`, and without it the message is as it always was.
Json EncodeComplete(bool timed_out = false);
// CompleteTimedOut reads `timed_out` of a `complete`: false when absent, INVALID_ARGUMENT when it
// is not a boolean.
absl::StatusOr<bool> CompleteTimedOut(const Json& message);
// EncodeError carries the status's code by its name ("INVALID_ARGUMENT", "UNAVAILABLE", ...) and
// its message as it is.
Json EncodeError(const absl::Status& status);

// StampRenderId adds `render_id` to the helper's control message `message` when it is not 0.
void StampRenderId(int64_t render_id, Json& message);
// RenderIdOf reads the `render_id` of a helper's control message: 0 when absent, INVALID_ARGUMENT
// when it is not a whole number from 1 to `kLargestRenderId`.
absl::StatusOr<int64_t> RenderIdOf(const Json& message);
// IsRetiring reads `retiring` of a `complete` or `error`: false when absent, INVALID_ARGUMENT when
// it is not a boolean.
absl::StatusOr<bool> IsRetiring(const Json& message);
// HasFeature tells whether `hello` announces `feature`.
bool HasFeature(const Hello& hello, std::string_view feature);

// The readers of the helper's messages give INVALID_ARGUMENT with what is wrong ("hello has no
// protocol", "response headers is not an array", ...), for the reader to put into its own words.
//
// DecodeHello also refuses, with FAILED_PRECONDITION, a `hello` of a protocol other than
// `kVersion`, before looking at the other members.
absl::StatusOr<Hello> DecodeHello(const Json& message);
absl::StatusOr<Response> DecodeResponse(const Json& message);
// DecodeError puts the status an `error` carries into `carried` (a StatusOr<Status> could not tell
// the two statuses apart); a name of no error code, "OK" and names in another case included, is
// refused.
absl::Status DecodeError(const Json& message, absl::Status* carried);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_MESSAGES_H_
