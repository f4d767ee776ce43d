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
#include "sdk/http/render/block_rules.h"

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
inline constexpr std::string_view kKeepAliveFeature = "keep-alive";
inline constexpr std::string_view kRenderIdMember = "render_id";
inline constexpr std::string_view kRetiringMember = "retiring";
// kLargestRenderId bounds `render_id`: the largest whole number every JSON reader keeps exact.
inline constexpr int64_t kLargestRenderId = int64_t{1} << 53;

// kBaseFeatures are the `hello` features every helper of this protocol has; a request member may
// add one of its own (`RenderMember::feature`).
inline constexpr std::string_view kBaseFeatures[] = {"html", "text", "snapshot-png",
                                                     "artifacts-v1"};

// kValueFeatures are `hello` features of values newer than their member (a helper without one
// refuses the value as out of range).
inline constexpr std::string_view kValueFeatures[] = {"wait-until-domcontentloaded"};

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
  // max_redirects is the number of server redirects and navigations of the page's own followed,
  // counted together; one more fails the render.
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

  // What the picture shows.
  // viewport_width and viewport_height are the web view's size in CSS pixels, each from 100 to
  // 10000; the picture is photographed in tiles of one viewport.
  int64_t viewport_width = 1280;
  int64_t viewport_height = 720;
  // device_scale_factor is the number of device pixels per CSS pixel, from 1 to 4: the picture is
  // that many times larger than the CSS pixels it shows, and the page sees it, rounded up to a
  // whole number, as its devicePixelRatio.
  double device_scale_factor = 1;
  // full_page makes the picture the whole document; `image_screen_heights` is then ignored.
  bool full_page = false;
  // max_screens, when above 0, makes the picture the document's top that many viewports high at
  // most, taken as `full_page` takes it (its fixed and sticky elements drawn once), whether
  // `full_page` is set or not; 0 to `kLargestMaxScreens`. `image_screen_heights` alone keeps the
  // tiles of the first protocol, each with the fixed elements where it found them.
  int64_t max_screens = 0;
  // clip, an object {x, y, width, height} of CSS pixels of the document, makes the picture that
  // region; null for none (`ReadClip` gives its typed view).
  Json clip;
  // element, a CSS selector, makes the picture the border box of the first element it matches;
  // empty for none. It wins over `clip`, which wins over `full_page`.
  std::string element;
  // image_format is the snapshot's encoding, "png", "jpeg" or "webp"; image_quality the quality of
  // a JPEG or WebP, from 1 to 100.
  std::string image_format = "png";
  int64_t image_quality = 80;
  // screen_wait_ms bounds what the picture waits for at each screen it photographs: the images,
  // background images and fonts in view loaded and decoded, the requests since the scroll ended
  // (helpers/web_render/screen_wait.h); 0 to `kLargestScreenWaitMs`. 0 takes each screen after a
  // fixed pause of 50 ms, as helpers before this member did.
  int64_t screen_wait_ms = 5000;
  // When the page is read: what the helper waits for after the load and does to the page before
  // its serialization, in this order (helpers/web_render/page_waits.h).
  //
  // wait_until is "load" (the load's end alone), "domcontentloaded" (the document parsed, its
  // images and the rest still loading; feature "wait-until-domcontentloaded") or "networkidle":
  // after the load, also until no request of the page has been in flight for `kNetworkIdleMs`.
  std::string wait_until = "load";
  // wait_for_selector, when not empty, is a CSS selector that `document.querySelector` must find
  // an element for; the helper refuses one that does not parse before anything loads.
  std::string wait_for_selector;
  // wait_for_function, when not empty, is a JavaScript expression that must become truthy.
  std::string wait_for_function;
  // delay_ms is a pause after every other wait, before the settle; 0 to `kLargestDelayMs`.
  int64_t delay_ms = 0;
  // scripts are JavaScript programs run in order after the waits; one that throws ends the render.
  std::vector<std::string> scripts;
  // style, when not empty, is a style sheet added to every frame of the page before it loads.
  std::string style;
  // on_timeout is "error" (the time-out ends the render with DEADLINE_EXCEEDED) or "capture":
  // once the main response has arrived, the time-out serializes the page as it is and ends with
  // `complete` carrying `timed_out`.
  std::string on_timeout = "error";
  // scroll_through scrolls the page to its end and back before it is read, so that content that
  // loads when it comes into view is there.
  bool scroll_through = false;
  // Printing.
  // pdf asks for the page printed with its print styles ("pdf" artifact), bounded by
  // `max_image_bytes`.
  bool pdf = false;
  // pdf_options is null (the defaults) or the object that `ReadPdfOptions` (pdf_options.h) reads.
  Json pdf_options;
  // What the page did: how its requests are made and what it is watched doing. Each member is
  // newer than the first protocol and announces a feature.
  //
  // headers_scope is "main" (the extra `headers` go on the main request and its redirects only)
  // or "all" (on every request of the page: subresources and frames too).
  std::string headers_scope = "main";
  // capture_network asks for the "network" artifact: every request of the page.
  bool capture_network = false;
  // network_body_bytes, with capture_network, keeps up to that many bytes of each response's body
  // in the "network" artifact; 0 keeps none. From 0 to `kLargestNetworkBodyBytes`.
  uint64_t network_body_bytes = 0;
  // capture_console asks for the "console" artifact: the page's console messages, uncaught
  // exceptions, unhandled rejections and dialog texts.
  bool capture_console = false;
  // block is the rules of the requests never made (block_rules.h); empty, none is blocked.
  Json block = Json::array();
  // The page's session (session_options.h has their typed views and checks). Each is set up
  // before the load and lives only in this render's ephemeral store.
  // cookies is a JSON array of cookies put in the store before the load (`ReadCookies`).
  Json cookies;
  // return_cookies asks for the "cookies" artifact: the store after the render, as `cookies`.
  bool return_cookies = false;
  // http_credentials answers HTTP authentication challenges of one origin
  // (`ReadHttpCredentials`); never given to another.
  Json http_credentials;
  // ignore_tls_errors accepts certificates that fail verification.
  bool ignore_tls_errors = false;
  // proxy is the URL of the proxy every request goes through (`IsProxyUrl`), but those for the
  // hosts of proxy_bypass.
  std::string proxy;
  std::vector<std::string> proxy_bypass;
  // block_private_networks refuses navigations (the page, its redirects, its frames) to hosts
  // that are or resolve to loopback, link-local, private or unspecified addresses.
  bool block_private_networks = false;
  // Acting on the page.
  // steps is null (none) or the array that `ReadPageSteps` (page_steps.h) reads: what is done on
  // the page, in order, after the waits of when the page is read and before the settle.
  Json steps;
  // return_script_results asks for the "script_results" artifact: what each script of `scripts`
  // and each "script" step gave, in the order they ran.
  bool return_script_results = false;
  // storage_state is null or the object `ReadStorageState` (storage_state.h) reads: cookies put in
  // the store and `localStorage` items put in their origins' storage before the page loads.
  Json storage_state;
  // return_storage_state asks for the "storage_state" artifact: the store's cookies and the
  // `localStorage` of the origins the render knows, in the layout of `storage_state`.
  bool return_storage_state = false;
  // Who the page is shown to (helpers/web_render/emulation.h). Each is newer than the first
  // protocol and announces a feature of its name.
  //
  // locale, a language tag ("fr-FR"), is the page's navigator.language and languages, the
  // default locale of its Intl, and the Accept-Language of its requests; empty: the language of
  // an Accept-Language in `headers`, else "en-US".
  std::string locale;
  // timezone, a name of the system's time zone database ("Europe/Paris"), is the zone the page's
  // Date and Intl see; empty: the system's.
  std::string timezone;
  // color_scheme is "light" or "dark", what `prefers-color-scheme` matches; empty: the engine's
  // (light).
  std::string color_scheme;
  // media is the CSS media type of the page for its picture, its text and its print: "screen" or
  // "print"; empty: the engine's (screen, print for the PDF).
  std::string media;
  // reduced_motion makes `prefers-reduced-motion: reduce` match.
  bool reduced_motion = false;
  // transparent leaves out the white the engine paints behind a page: a PNG or WebP picture is
  // transparent where the page paints nothing (its own background stays). Not with "jpeg".
  bool transparent = false;
  // A helper that renders many pages, one at a time (`kKeepAliveFeature`).
  // keep_alive: after this render's `complete` or `error` the helper reads the next `render`
  // (unless its last frame said `retiring`); the end of its input then ends it with status 0.
  // Without it the helper ends after this page, as helpers always did.
  bool keep_alive = false;
  // render_id, when not 0, comes back in this render's `response`, `artifact_begin`, `complete`
  // and `error` from a helper that announces `kKeepAliveFeature`; from 0 to `kLargestRenderId`.
  int64_t render_id = 0;
};

// kLargestSettleMs bounds `settle_ms`: a longer wait is better spent in the time-out.
inline constexpr int64_t kLargestSettleMs = 10000;

// kLargestMaxScreens bounds `max_screens`; a picture is bounded by its pixels anyway.
inline constexpr int64_t kLargestMaxScreens = 1000000;

// kLargestScreenWaitMs bounds `screen_wait_ms`.
inline constexpr int64_t kLargestScreenWaitMs = 10000;
// kLargestNetworkBodyBytes bounds `network_body_bytes` (the artifact's own limit bounds the sum).
inline constexpr uint64_t kLargestNetworkBodyBytes = 104857600;

// kLargestDelayMs bounds `delay_ms` (ten minutes).
inline constexpr int64_t kLargestDelayMs = 600000;
// kNetworkIdleMs is how long no request of the page may have been in flight for "networkidle".
inline constexpr int64_t kNetworkIdleMs = 500;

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
  // An array whose elements are all strings.
  kStringArray,
  // A JSON object, kept as it is for the member's `check` and its reader to look into.
  kObject,
  // A JSON array, kept as it is likewise.
  kArray,
};

// RenderMember is one entry of the table of `render` members. How a value is converted follows
// from the field's C++ type: integer fields as the JSON library's typed access converts (an integer
// wraps to the field's width, a floating-point number is truncated toward zero and saturates, a
// boolean is 1 or 0); floating-point fields as the number's value; strings and arrays of strings
// as they are; header fields by `ReadHeaderFields`; a `Json` field keeps the value itself (an
// object or array member whose shape its `check` tests, and whose typed view its user reads).
struct RenderMember {
  using Field =
      std::variant<std::string RenderRequest::*, int32_t RenderRequest::*, int64_t RenderRequest::*,
                   uint64_t RenderRequest::*, bool RenderRequest::*, HeaderFields RenderRequest::*,
                   double RenderRequest::*, std::vector<std::string> RenderRequest::*,
                   Json RenderRequest::*>;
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

// ClipRect is the typed view of `clip`, in CSS pixels of the document.
struct ClipRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// ReadClip gives the rectangle of a `clip` value, or nullopt when it is not an object of numbers
// x and y (at least 0), width and height (above 0).
std::optional<ClipRect> ReadClip(const Json& clip);

namespace internal {

// The `check` of each member of `kRenderMembers` that has one, declared here only because the
// table below names them; they are defined beside the readers they use (messages.cc,
// session_options.cc). A caller meets their words in `DecodeRender`'s refusals.
std::string_view CheckSettleMs(const RenderRequest& request);
// The members of the picture.
std::string_view CheckViewportWidth(const RenderRequest& request);
std::string_view CheckViewportHeight(const RenderRequest& request);
std::string_view CheckDeviceScaleFactor(const RenderRequest& request);
std::string_view CheckMaxScreens(const RenderRequest& request);
std::string_view CheckClip(const RenderRequest& request);
std::string_view CheckImageFormat(const RenderRequest& request);
std::string_view CheckImageQuality(const RenderRequest& request);
std::string_view CheckScreenWaitMs(const RenderRequest& request);
// The members of when the page is read.
std::string_view CheckWaitUntil(const RenderRequest& request);
std::string_view CheckDelayMs(const RenderRequest& request);
std::string_view CheckOnTimeout(const RenderRequest& request);
// Printing (`ReadPdfOptions`).
std::string_view CheckPdfOptions(const RenderRequest& request);
// What the page did.
std::string_view CheckHeadersScope(const RenderRequest& request);
std::string_view CheckBlock(const RenderRequest& request);
std::string_view CheckNetworkBodyBytes(const RenderRequest& request);
// The page's session (session_options.cc).
std::string_view CheckCookies(const RenderRequest& request);
std::string_view CheckHttpCredentials(const RenderRequest& request);
std::string_view CheckProxy(const RenderRequest& request);
std::string_view CheckProxyBypass(const RenderRequest& request);
// Acting on the page (page_steps.cc).
std::string_view CheckSteps(const RenderRequest& request);
// The storage state (storage_state.cc).
std::string_view CheckStorageState(const RenderRequest& request);
// Who the page is shown to.
std::string_view CheckLocale(const RenderRequest& request);
std::string_view CheckTimezone(const RenderRequest& request);
std::string_view CheckColorScheme(const RenderRequest& request);
std::string_view CheckMedia(const RenderRequest& request);
std::string_view CheckTransparent(const RenderRequest& request);
// A helper that renders many pages.
std::string_view CheckRenderId(const RenderRequest& request);

}  // namespace internal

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
    {"settle_ms", JsonTypes::kNumber, &RenderRequest::settle_ms, "settle-ms",
     &internal::CheckSettleMs,
     /*omitted_at_default=*/true},
    // What the picture shows.
    {"viewport_width", JsonTypes::kNumber, &RenderRequest::viewport_width, "viewport",
     &internal::CheckViewportWidth, /*omitted_at_default=*/true},
    {"viewport_height", JsonTypes::kNumber, &RenderRequest::viewport_height, "viewport",
     &internal::CheckViewportHeight, /*omitted_at_default=*/true},
    {"device_scale_factor", JsonTypes::kNumber, &RenderRequest::device_scale_factor, "viewport",
     &internal::CheckDeviceScaleFactor, /*omitted_at_default=*/true},
    {"full_page", JsonTypes::kBoolean, &RenderRequest::full_page, "full-page", nullptr,
     /*omitted_at_default=*/true},
    {"max_screens", JsonTypes::kNumber, &RenderRequest::max_screens, "max-screens",
     &internal::CheckMaxScreens, /*omitted_at_default=*/true},
    {"clip", JsonTypes::kObject, &RenderRequest::clip, "clip", &internal::CheckClip,
     /*omitted_at_default=*/true},
    {"element", JsonTypes::kString, &RenderRequest::element, "element", nullptr,
     /*omitted_at_default=*/true},
    {"image_format", JsonTypes::kString, &RenderRequest::image_format, "image-format",
     &internal::CheckImageFormat, /*omitted_at_default=*/true},
    {"image_quality", JsonTypes::kNumber, &RenderRequest::image_quality, "image-format",
     &internal::CheckImageQuality, /*omitted_at_default=*/true},
    {"screen_wait_ms", JsonTypes::kNumber, &RenderRequest::screen_wait_ms, "screen-wait",
     &internal::CheckScreenWaitMs, /*omitted_at_default=*/true},
    // When the page is read.
    {"wait_until", JsonTypes::kString, &RenderRequest::wait_until, "wait-until",
     &internal::CheckWaitUntil,
     /*omitted_at_default=*/true},
    {"wait_for_selector", JsonTypes::kString, &RenderRequest::wait_for_selector,
     "wait-for-selector", nullptr, /*omitted_at_default=*/true},
    {"wait_for_function", JsonTypes::kString, &RenderRequest::wait_for_function,
     "wait-for-function", nullptr, /*omitted_at_default=*/true},
    {"delay_ms", JsonTypes::kNumber, &RenderRequest::delay_ms, "delay-ms", &internal::CheckDelayMs,
     /*omitted_at_default=*/true},
    {"scripts", JsonTypes::kStringArray, &RenderRequest::scripts, "scripts", nullptr,
     /*omitted_at_default=*/true},
    {"style", JsonTypes::kString, &RenderRequest::style, "style", nullptr,
     /*omitted_at_default=*/true},
    {"on_timeout", JsonTypes::kString, &RenderRequest::on_timeout, "on-timeout",
     &internal::CheckOnTimeout,
     /*omitted_at_default=*/true},
    {"scroll_through", JsonTypes::kBoolean, &RenderRequest::scroll_through, "scroll-through",
     nullptr, /*omitted_at_default=*/true},
    // Printing.
    {"pdf", JsonTypes::kBoolean, &RenderRequest::pdf, "pdf", nullptr, /*omitted_at_default=*/true},
    {"pdf_options", JsonTypes::kObject, &RenderRequest::pdf_options, "pdf",
     &internal::CheckPdfOptions,
     /*omitted_at_default=*/true},
    // What the page did.
    {"headers_scope", JsonTypes::kString, &RenderRequest::headers_scope, "headers-scope",
     &internal::CheckHeadersScope, /*omitted_at_default=*/true},
    {"capture_network", JsonTypes::kBoolean, &RenderRequest::capture_network, "capture-network",
     nullptr, /*omitted_at_default=*/true},
    {"capture_console", JsonTypes::kBoolean, &RenderRequest::capture_console, "capture-console",
     nullptr, /*omitted_at_default=*/true},
    {"network_body_bytes", JsonTypes::kNumber, &RenderRequest::network_body_bytes, "network-bodies",
     &internal::CheckNetworkBodyBytes, /*omitted_at_default=*/true},
    {"block", JsonTypes::kArray, &RenderRequest::block, "block", &internal::CheckBlock,
     /*omitted_at_default=*/true},
    // The page's session.
    {"cookies", JsonTypes::kArray, &RenderRequest::cookies, "cookies", &internal::CheckCookies,
     /*omitted_at_default=*/true},
    {"return_cookies", JsonTypes::kBoolean, &RenderRequest::return_cookies, "return-cookies",
     nullptr, /*omitted_at_default=*/true},
    {"http_credentials", JsonTypes::kObject, &RenderRequest::http_credentials, "http-credentials",
     &internal::CheckHttpCredentials, /*omitted_at_default=*/true},
    {"ignore_tls_errors", JsonTypes::kBoolean, &RenderRequest::ignore_tls_errors,
     "ignore-tls-errors", nullptr, /*omitted_at_default=*/true},
    {"proxy", JsonTypes::kString, &RenderRequest::proxy, "proxy", &internal::CheckProxy,
     /*omitted_at_default=*/true},
    {"proxy_bypass", JsonTypes::kStringArray, &RenderRequest::proxy_bypass, "proxy",
     &internal::CheckProxyBypass, /*omitted_at_default=*/true},
    {"block_private_networks", JsonTypes::kBoolean, &RenderRequest::block_private_networks,
     "private-network-block", nullptr, /*omitted_at_default=*/true},
    // Acting on the page.
    {"steps", JsonTypes::kArray, &RenderRequest::steps, "steps", &internal::CheckSteps,
     /*omitted_at_default=*/true},
    {"return_script_results", JsonTypes::kBoolean, &RenderRequest::return_script_results,
     "script-results", nullptr, /*omitted_at_default=*/true},
    {"storage_state", JsonTypes::kObject, &RenderRequest::storage_state, "storage-state",
     &internal::CheckStorageState, /*omitted_at_default=*/true},
    {"return_storage_state", JsonTypes::kBoolean, &RenderRequest::return_storage_state,
     "storage-state", nullptr, /*omitted_at_default=*/true},
    // Who the page is shown to.
    {"locale", JsonTypes::kString, &RenderRequest::locale, "locale", &internal::CheckLocale,
     /*omitted_at_default=*/true},
    {"timezone", JsonTypes::kString, &RenderRequest::timezone, "timezone", &internal::CheckTimezone,
     /*omitted_at_default=*/true},
    {"color_scheme", JsonTypes::kString, &RenderRequest::color_scheme, "color-scheme",
     &internal::CheckColorScheme, /*omitted_at_default=*/true},
    {"media", JsonTypes::kString, &RenderRequest::media, "media", &internal::CheckMedia,
     /*omitted_at_default=*/true},
    {"reduced_motion", JsonTypes::kBoolean, &RenderRequest::reduced_motion, "reduced-motion",
     nullptr, /*omitted_at_default=*/true},
    {"transparent", JsonTypes::kBoolean, &RenderRequest::transparent, "transparent",
     &internal::CheckTransparent, /*omitted_at_default=*/true},
    // A helper that renders many pages, one at a time.
    {"keep_alive", JsonTypes::kBoolean, &RenderRequest::keep_alive, kKeepAliveFeature, nullptr,
     /*omitted_at_default=*/true},
    {"render_id", JsonTypes::kNumber, &RenderRequest::render_id, kKeepAliveFeature,
     &internal::CheckRenderId, /*omitted_at_default=*/true},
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

// IsLanguageTag tells whether `tag` has the shape of a BCP 47 language tag: a primary language
// of 2 or 3 letters, then subtags of 1 to 8 letters or digits, joined by '-' ("fr-FR", "zh-Hant").
bool IsLanguageTag(std::string_view tag);

// kTimeZoneDatabase is the folder of the system's time zone database.
inline constexpr std::string_view kTimeZoneDatabase = "/usr/share/zoneinfo";
// IsSystemTimeZone tells whether `name` ("Europe/Paris", "UTC") is a zone of the system's
// database: a safe relative name of a file there.
bool IsSystemTimeZone(std::string_view name);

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
