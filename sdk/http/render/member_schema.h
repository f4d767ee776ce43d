// The schema of a render: every member of the `render` command, what the helper's intake checks
// about it, and how each edge of the system spells it. The protocol's codecs (messages.h), the
// `web-render` command line and its help, the service's parameters, its OpenAPI document and the
// playground's fields are all made from the one table here, `kRenderMembers`, so that none of
// them restates a member's range, choices or default.
//
//   const RenderMember* member = FindMember("settle_ms");
//   std::string must = MemberMust(*member, request);          // "" or "from 0 to 10000"
//   for (const MemberFlag& flag : FlagsOf(*member)) ...       // "--settle S", seconds
//
// Adding a member. A plain member is one field of `RenderRequest` (its initialiser is the
// default) and one row of `kRenderMembers`, with its behaviour in the helper, its tests and its
// docs; nothing else in the protocol, the command or the service changes. The row says:
//   - `name`, `accepts` (the JSON types), `field`, and the `hello` `feature` a newer member brings
//     (with `omitted_at_default`, so that a request not using it is the bytes it always was);
//   - `bounds` or `choices` when the value has a range or a set of words (`intake` on the bounds
//     makes the helper refuse a value outside them; without it they bind only the command and the
//     service), or a `check` function for a value of a shape of its own;
//   - `group`, where it is listed in the help, the documents and the playground;
//   - `flag`: its command-line spelling (`--name`, which is also the service's parameter without
//     the dashes), its `ValueForm` (how the text becomes the value), the name of its value in the
//     help, one help sentence, a short label for the playground and an example value. A member
//     reached through several flags lists the others in `more_flags`; a member no user sets
//     (`block_private_networks`, which the service decides) has none.
// A value form beyond those of `ValueForm` is read in tools/web_render/member_flags.cc.
//
// Thread-safety: constant data and functions without state.

#ifndef SDK_HTTP_RENDER_MEMBER_SCHEMA_H_
#define SDK_HTTP_RENDER_MEMBER_SCHEMA_H_

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// kLargestTimeoutMs is the largest `timeout_ms` that is a time at all: the nanoseconds of anything
// above it do not fit a signed 64-bit count, and such a render has no time-out.
inline constexpr int64_t kLargestTimeoutMs = 9223372036854;

// kNetworkIdleMs is how long no request of the page may have been in flight for "networkidle".
inline constexpr int64_t kNetworkIdleMs = 500;

// HeaderFields are HTTP header fields, in order, as (name, value) pairs.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// RenderRequest is every member of the `render` command. The initialisers are the protocol's
// defaults: a member the command leaves out takes them. Ranges and choices are in the member's row
// of `kRenderMembers`.
struct RenderRequest {
  // url must be an http or https URL; the helper refuses anything else with INVALID_ARGUMENT.
  std::string url;
  // max_redirects is the number of server redirects followed; one more fails the render.
  int32_t max_redirects = 5;
  // max_body_bytes bounds each of the "html" and "text" artifacts on its own.
  uint64_t max_body_bytes = 8388608;
  // include_image asks for the picture ("snapshot" artifact).
  bool include_image = false;
  // image_screen_heights is the snapshot's height in screens of the viewport's height.
  int32_t image_screen_heights = 1;
  // max_image_bytes bounds the picture and the PDF.
  uint64_t max_image_bytes = 8388608;
  // user_agent replaces the engine's user agent when not empty.
  std::string user_agent;
  // headers are extra request header fields, in this order. The helper keeps only well-formed
  // [name, value] pairs and merges repeated names (`ReadHeaderFields`).
  HeaderFields headers;
  // timeout_ms is the helper's own time-out for the whole render (`TimeoutDelay`).
  int64_t timeout_ms = 60000;
  // settle_ms is the pause between the end of the page's load and its serialization, for the
  // scripts the load started to run.
  int64_t settle_ms = 500;

  // What the picture shows.
  // viewport_width and viewport_height are the web view's size in CSS pixels; the picture is
  // photographed in tiles of one viewport.
  int64_t viewport_width = 1280;
  int64_t viewport_height = 720;
  // device_scale_factor is the number of device pixels per CSS pixel: the picture is that many
  // times larger than the CSS pixels it shows.
  double device_scale_factor = 1;
  // full_page makes the picture the whole document; `image_screen_heights` is then ignored.
  bool full_page = false;
  // clip, an object {x, y, width, height} of CSS pixels of the document, makes the picture that
  // region; null for none (`ReadClip` gives its typed view).
  Json clip;
  // element, a CSS selector, makes the picture the border box of the first element it matches;
  // empty for none. It wins over `clip`, which wins over `full_page`.
  std::string element;
  // image_format is the snapshot's encoding; image_quality the quality of a JPEG or WebP.
  std::string image_format = "png";
  int64_t image_quality = 80;
  // When the page is read: what the helper waits for after the load and does to the page before
  // its serialization, in this order (helpers/web_render/page_waits.h).
  //
  // wait_until is "load" (the load's end alone) or "networkidle": after the load, also until no
  // request of the page has been in flight for `kNetworkIdleMs`.
  std::string wait_until = "load";
  // wait_for_selector, when not empty, is a CSS selector that `document.querySelector` must find
  // an element for; the helper refuses one that does not parse before anything loads.
  std::string wait_for_selector;
  // wait_for_function, when not empty, is a JavaScript expression that must become truthy.
  std::string wait_for_function;
  // delay_ms is a pause after every other wait, before the settle.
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
};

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

// MemberGroup is where a member is listed for people: the help, the documents, the playground.
enum class MemberGroup { kPage, kPicture, kWaits, kPrinting, kActivity, kSession };

// GroupTitle is the heading of `group` ("What the picture shows").
std::string_view GroupTitle(MemberGroup group);

// Bounds are the range of a numeric member, both ends included, in the member's own unit
// (milliseconds for the `_ms` members). `intake`: the helper refuses a value outside them with
// "<name> must be from MIN to MAX"; without it they bind the command line and the service only
// (the protocol has always taken any number there). An infinite end is the field type's own.
struct Bounds {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool intake = false;
  constexpr bool bounded() const {
    return min != -std::numeric_limits<double>::infinity() ||
           max != std::numeric_limits<double>::infinity();
  }
};

// ValueForm is how the text a user types after a flag (or sends as a service parameter) becomes
// the member's value. The forms are read by tools/web_render/member_flags.h; "FILE" forms read
// the named file on the command line and take the file's content itself from the service.
enum class ValueForm {
  // No value: a boolean member becomes true, a string member `MemberFlag::sets`.
  kSwitch,
  // A whole number within the member's bounds.
  kInteger,
  // A number within the bounds, fractions allowed.
  kNumber,
  // Seconds, fractions allowed, into a member of milliseconds within its bounds.
  kSeconds,
  // Text, not empty, as it is; the member's `check` (when it has one) judges it.
  kText,
  // One of the member's (or the flag's) `choices`, compared without regard to case.
  kChoice,
  // "WIDTHxHEIGHT" into this member and the one `MemberFlag::sets` names, each within the bounds.
  kSize,
  // "X,Y,WIDTH,HEIGHT" in CSS pixels into an object {x, y, width, height}.
  kRect,
  // A header field 'Name: value', added to the member's fields; repeatable.
  kHeader,
  // Text added to a list member, or to a text member on a line of its own; repeatable.
  kAppend,
  // kAppend of a FILE's content.
  kAppendFile,
  // Items separated by commas, each added to a list member; repeatable.
  kList,
  // A cookie as a Set-Cookie header spells it, added to the member's array; repeatable.
  kCookie,
  // A FILE of cookies (a JSON array or the cookies.txt format), added likewise; repeatable.
  kCookieFile,
  // A rule of `block` with the key `MemberFlag::sets` ("url" or "type"); repeatable.
  kBlockRule,
  // "USER[:PASSWORD]" into `http_credentials`; on the command line a missing password is asked.
  kCredentials,
};

// EngineSyntax is the language of a member's text that only the engine can parse: such a value is
// checked in the engine before a run renders any page (tools/web_render/engine_check.h).
enum class EngineSyntax { kNone, kCssSelector, kJsExpression, kJsProgram };

// MemberFlag is one command-line flag of a member, which the service takes as its parameter of the
// same name without the dashes ("--settle" is `settle`).
struct MemberFlag {
  // name is the long flag, "--settle"; empty for a member without one.
  std::string_view name = {};
  ValueForm form = ValueForm::kSwitch;
  // value_name is what the help calls the value ("S", "WxH", "SELECTOR"); empty for a switch.
  std::string_view value_name = {};
  // what, for the text forms, is what the value must be, in words ("a CSS selector"), for the
  // help's messages; the numeric forms say it from the bounds.
  std::string_view what = {};
  // help is one sentence for `--help` and the documents; the range and the default are added.
  std::string_view help = {};
  // label is the playground's short label of the field ("Settle (s)").
  std::string_view label = {};
  // example is a valid value, for the documents and the tests (a switch: "true").
  std::string_view example = {};
  // shown_default, when not empty, is what the help says the default is, where the member's own
  // default is not what a user of the flag gets ("the whole page").
  std::string_view shown_default = {};
  // short_name is the one-letter flag, or 0.
  char short_name = 0;
  // sets: for kSwitch on a string member, the value it sets ("capture"); for kSize, the name of
  // the member of the second number; for kBlockRule, the rule's key; for a flag of one setting of
  // an object member (`key`), unused.
  std::string_view sets = {};
  // key, when not empty, makes the flag set that key of the member's JSON object ("paper" of
  // `pdf_options`) instead of the member itself.
  std::string_view key = {};
  // choices and bounds of the flag's own value, for a flag of a `key`; otherwise the member's.
  std::span<const std::string_view> choices = {};
  Bounds bounds = {};
  // artifact names what the flag asks the render to give back besides the HTML and the text
  // ("image", "pdf", "network", "har", "console", "cookies"): a file of the command, a part of
  // the service's answer. Empty for none.
  std::string_view artifact = {};
  // asks_for_picture: the flag is a setting of the picture, and asks for it too.
  bool asks_for_picture = false;
  // needs is the flag this one is a setting of ("--pdf" for "--paper"): given without it, the
  // value would change nothing, and the command and the service refuse it.
  std::string_view needs = {};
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
  std::string_view name = {};
  JsonTypes accepts = {};
  Field field = {};
  // feature is the `hello` feature that tells a parent the helper knows this member; empty for the
  // members every helper of this protocol knows.
  std::string_view feature = {};
  // check, when set, looks at the converted value in `request` and returns what the value must be
  // ("an object of numbers x and y …") when it is wrong, or an empty text when it is fine. The
  // intake refuses such a value with "invalid render request: " + name + " must be " + that text.
  std::string_view (*check)(const RenderRequest& request) = nullptr;
  // omitted_at_default: the encoder leaves the member out while it holds its default, so that a
  // request using none of the newer members is the same bytes an older client sent.
  bool omitted_at_default = false;
  MemberGroup group = MemberGroup::kPage;
  // bounds of a numeric member; choices of a text member, which the intake holds it to.
  Bounds bounds = {};
  std::span<const std::string_view> choices = {};
  // syntax is the language of the member's text (or of each text of its list) for the engine.
  EngineSyntax syntax = EngineSyntax::kNone;
  // flag is the member's command-line flag; more_flags the others that set it.
  MemberFlag flag = {};
  std::span<const MemberFlag> more_flags = {};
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
std::string_view CheckClip(const RenderRequest& request);
std::string_view CheckPdfOptions(const RenderRequest& request);
std::string_view CheckBlock(const RenderRequest& request);
std::string_view CheckCookies(const RenderRequest& request);
std::string_view CheckHttpCredentials(const RenderRequest& request);
std::string_view CheckProxy(const RenderRequest& request);
std::string_view CheckProxyBypass(const RenderRequest& request);

// The choices of the members that have them, and of the paper of `pdf_options`.
inline constexpr std::string_view kImageFormats[] = {"png", "jpeg", "webp"};
inline constexpr std::string_view kWaitUntils[] = {"load", "networkidle"};
inline constexpr std::string_view kOnTimeouts[] = {"error", "capture"};
inline constexpr std::string_view kHeadersScopes[] = {"main", "all"};
inline constexpr std::string_view kPaperNames[] = {"A4", "Letter"};

constexpr double kInf = std::numeric_limits<double>::infinity();

// The members reached through more than one flag.
inline constexpr MemberFlag kScriptFlags[] = {
    {.name = "--eval",
     .form = ValueForm::kAppend,
     .value_name = "JS",
     .what = "a JavaScript program",
     .help = "JavaScript to run in the page after the waits, before it is read; repeatable, "
             "run in order with those of --script; one that throws fails the page",
     .label = "Script",
     .example = "document.title = 'renamed'"},
};
inline constexpr MemberFlag kStyleFlags[] = {
    {.name = "--css",
     .form = ValueForm::kAppend,
     .value_name = "TEXT",
     .what = "a style sheet",
     .help = "a user style sheet as text, joined in order with those of --style; repeatable",
     .label = "CSS",
     .example = "h1 { color: red }"},
};
inline constexpr MemberFlag kPdfFlags[] = {
    {.name = "--paper",
     .form = ValueForm::kChoice,
     .value_name = "A4|Letter",
     .help = "the PDF's paper",
     .label = "Paper",
     .example = "Letter",
     .key = "paper",
     .choices = kPaperNames,
     .needs = "--pdf"},
    {.name = "--landscape",
     .help = "the PDF's paper turned, the long side across",
     .label = "Landscape",
     .example = "true",
     .key = "landscape",
     .needs = "--pdf"},
    {.name = "--print-background",
     .help = "print background colours and images in the PDF, which print styles leave out",
     .label = "Print backgrounds",
     .example = "true",
     .key = "print_background",
     .needs = "--pdf"},
};
inline constexpr MemberFlag kNetworkFlags[] = {
    {.name = "--har",
     .help = "save the same requests as NAME.har (HAR 1.2, for developer tools)",
     .label = "HAR",
     .example = "true",
     .artifact = "har"},
};
inline constexpr MemberFlag kBlockFlags[] = {
    {.name = "--block-type",
     .form = ValueForm::kBlockRule,
     .value_name = "TYPE",
     .what = "image, font, media, script, stylesheet or frame",
     .help = "never load resources of TYPE: image, font, media, script, stylesheet or frame; "
             "repeatable",
     .label = "Block type",
     .example = "image",
     .sets = "type"},
};
inline constexpr MemberFlag kCookieFlags[] = {
    {.name = "--cookies",
     .form = ValueForm::kCookieFile,
     .value_name = "FILE",
     .what = "a JSON array of cookies or a cookies.txt file",
     .help = "the cookies of FILE: a JSON array as --save-cookies writes, or the cookies.txt "
             "format; repeatable",
     .label = "Cookie file",
     .example = "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc"},
};

}  // namespace internal

// kRenderMembers are the members of `render`, in the order the helper checks them: of several
// members of wrong types, the first here is the one its message names. See the top of this file
// for what a row holds.
inline constexpr RenderMember kRenderMembers[] = {
    {.name = "url", .accepts = JsonTypes::kHttpUrl, .field = &RenderRequest::url},
    {.name = "max_redirects",
     .accepts = JsonTypes::kNumberOrBoolean,
     .field = &RenderRequest::max_redirects,
     .bounds = {.min = 0},
     .flag = {.name = "--max-redirects",
              .form = ValueForm::kInteger,
              .value_name = "N",
              .help = "server redirects to follow; one more fails the page",
              .label = "Max redirects",
              .example = "2"}},
    {.name = "max_body_bytes",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::max_body_bytes,
     .bounds = {.min = 0},
     .flag = {.name = "--max-body-bytes",
              .form = ValueForm::kInteger,
              .value_name = "N",
              .help = "largest HTML or text per page",
              .label = "Max body bytes",
              .example = "1000000"}},
    {.name = "include_image",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::include_image,
     .group = MemberGroup::kPicture,
     .flag = {.name = "--image",
              .help = "also save a picture of the whole page (NAME.png, .jpg or .webp)",
              .label = "Picture",
              .example = "true",
              .artifact = "image"}},
    {.name = "image_screen_heights",
     .accepts = JsonTypes::kNumberOrBoolean,
     .field = &RenderRequest::image_screen_heights,
     .group = MemberGroup::kPicture,
     .bounds = {.min = 1},
     .flag = {.name = "--screens",
              .form = ValueForm::kInteger,
              .value_name = "N",
              .help = "limit the picture to N screens of the viewport's height from the top",
              .label = "Screens",
              .example = "2",
              .shown_default = "the whole page",
              .asks_for_picture = true}},
    {.name = "max_image_bytes",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::max_image_bytes,
     .group = MemberGroup::kPicture,
     .bounds = {.min = 0},
     .flag = {.name = "--max-image-bytes",
              .form = ValueForm::kInteger,
              .value_name = "N",
              .help = "largest picture, and largest PDF",
              .label = "Max image bytes",
              .example = "4000000"}},
    {.name = "user_agent",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::user_agent,
     .flag = {.name = "--user-agent",
              .form = ValueForm::kText,
              .value_name = "S",
              .what = "a user agent",
              .help = "the user agent to send instead of the engine's",
              .label = "User agent",
              .example = "MyBot/1.0"}},
    {.name = "headers",
     .accepts = JsonTypes::kAny,
     .field = &RenderRequest::headers,
     .flag = {.name = "--header",
              .form = ValueForm::kHeader,
              .value_name = "'Name: value'",
              .what = "'Name: value'",
              .help = "an extra header on the main request (the page's own and its redirects, not "
                      "those for its images, scripts or frames); repeatable",
              .label = "Header",
              .example = "Accept-Language: fr",
              .short_name = 'H'}},
    {.name = "timeout_ms",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::timeout_ms,
     .bounds = {.min = 1, .max = static_cast<double>(kLargestTimeoutMs)},
     .flag = {.name = "--timeout",
              .form = ValueForm::kSeconds,
              .value_name = "S",
              .help = "seconds allowed per page, fractions allowed",
              .label = "Time-out (s)",
              .example = "20"}},
    {.name = "settle_ms",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::settle_ms,
     .feature = "settle-ms",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     // A longer wait is better spent in the time-out.
     .bounds = {.min = 0, .max = 10000, .intake = true},
     .flag = {.name = "--settle",
              .form = ValueForm::kSeconds,
              .value_name = "S",
              .help = "seconds to let a loaded page's scripts run before it is read, fractions "
                      "allowed",
              .label = "Settle (s)",
              .example = "0"}},
    // What the picture shows.
    {.name = "viewport_width",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::viewport_width,
     .feature = "viewport",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .bounds = {.min = 100, .max = 10000, .intake = true},
     .flag = {.name = "--viewport",
              .form = ValueForm::kSize,
              .value_name = "WxH",
              .help = "the viewport in CSS pixels: the page lays out at that size, for its text "
                      "as well as its picture",
              .label = "Viewport",
              .example = "390x844",
              .sets = "viewport_height"}},
    {.name = "viewport_height",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::viewport_height,
     .feature = "viewport",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .bounds = {.min = 100, .max = 10000, .intake = true}},
    {.name = "device_scale_factor",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::device_scale_factor,
     .feature = "viewport",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .bounds = {.min = 1, .max = 4, .intake = true},
     .flag = {.name = "--scale",
              .form = ValueForm::kNumber,
              .value_name = "F",
              .help = "device pixels per CSS pixel, fractions allowed: the picture is F times "
                      "larger",
              .label = "Scale",
              .example = "2",
              .asks_for_picture = true}},
    {.name = "full_page",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::full_page,
     .feature = "full-page",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .flag = {.name = "--full-page",
              .help = "the whole page, also with --screens",
              .label = "Full page",
              .example = "true",
              .asks_for_picture = true}},
    {.name = "clip",
     .accepts = JsonTypes::kObject,
     .field = &RenderRequest::clip,
     .feature = "clip",
     .check = &internal::CheckClip,
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .flag = {.name = "--clip",
              .form = ValueForm::kRect,
              .value_name = "X,Y,W,H",
              .what = "X,Y,WIDTH,HEIGHT in CSS pixels (X and Y at least 0, WIDTH and HEIGHT above "
                      "0)",
              .help = "only that region of the page, in CSS pixels from its top left corner",
              .label = "Clip",
              .example = "0,0,200,100",
              .asks_for_picture = true}},
    {.name = "element",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::element,
     .feature = "element",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .syntax = EngineSyntax::kCssSelector,
     .flag = {.name = "--element",
              .form = ValueForm::kText,
              .value_name = "SELECTOR",
              .what = "a CSS selector",
              .help = "only the border box of the first element the CSS selector matches",
              .label = "Element",
              .example = "h1",
              .asks_for_picture = true}},
    {.name = "image_format",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::image_format,
     .feature = "image-format",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .choices = internal::kImageFormats,
     .flag = {.name = "--format",
              .form = ValueForm::kChoice,
              .value_name = "png|jpeg|webp",
              .help = "the picture's encoding; a JPEG is saved as NAME.jpg, a WebP as NAME.webp",
              .label = "Format",
              .example = "jpeg",
              .asks_for_picture = true}},
    {.name = "image_quality",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::image_quality,
     .feature = "image-format",
     .omitted_at_default = true,
     .group = MemberGroup::kPicture,
     .bounds = {.min = 1, .max = 100, .intake = true},
     .flag = {.name = "--quality",
              .form = ValueForm::kInteger,
              .value_name = "N",
              .help = "JPEG or WebP quality",
              .label = "Quality",
              .example = "60",
              .asks_for_picture = true}},
    // When the page is read.
    {.name = "wait_until",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::wait_until,
     .feature = "wait-until",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .choices = internal::kWaitUntils,
     .flag = {.name = "--wait-until",
              .form = ValueForm::kChoice,
              .value_name = "load|networkidle",
              .help = "networkidle: after the load, also wait until no request of the page has "
                      "been in flight for half a second",
              .label = "Wait until",
              .example = "networkidle"}},
    {.name = "wait_for_selector",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::wait_for_selector,
     .feature = "wait-for-selector",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .syntax = EngineSyntax::kCssSelector,
     .flag = {.name = "--wait-for",
              .form = ValueForm::kText,
              .value_name = "SELECTOR",
              .what = "a CSS selector",
              .help = "after the load, wait until the CSS selector finds an element",
              .label = "Wait for",
              .example = "h1"}},
    {.name = "wait_for_function",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::wait_for_function,
     .feature = "wait-for-function",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .syntax = EngineSyntax::kJsExpression,
     .flag = {.name = "--wait-for-js",
              .form = ValueForm::kText,
              .value_name = "EXPR",
              .what = "a JavaScript expression",
              .help = "after the load, wait until the JavaScript expression is true",
              .label = "Wait for JS",
              .example = "document.readyState === 'complete'"}},
    {.name = "delay_ms",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::delay_ms,
     .feature = "delay-ms",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .bounds = {.min = 0, .max = 600000, .intake = true},
     .flag = {.name = "--delay",
              .form = ValueForm::kSeconds,
              .value_name = "S",
              .help = "seconds to wait after the other waits, before the settle",
              .label = "Delay (s)",
              .example = "0.2"}},
    {.name = "scripts",
     .accepts = JsonTypes::kStringArray,
     .field = &RenderRequest::scripts,
     .feature = "scripts",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .syntax = EngineSyntax::kJsProgram,
     .flag = {.name = "--script",
              .form = ValueForm::kAppendFile,
              .value_name = "FILE",
              .what = "a file of JavaScript",
              .help = "the JavaScript of FILE, run like --eval's",
              .label = "Script file",
              .example = "document.body.dataset.done = '1'"},
     .more_flags = internal::kScriptFlags},
    {.name = "style",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::style,
     .feature = "style",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .flag = {.name = "--style",
              .form = ValueForm::kAppendFile,
              .value_name = "FILE",
              .what = "a file of CSS",
              .help = "a user style sheet for the page, applied before it loads (rules marked "
                      "!important win over the page's own); repeatable",
              .label = "Style file",
              .example = "body { background: #eee }"},
     .more_flags = internal::kStyleFlags},
    {.name = "on_timeout",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::on_timeout,
     .feature = "on-timeout",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .choices = internal::kOnTimeouts,
     .flag = {.name = "--capture-on-timeout",
              .help = "at the time-out, save the page as it is then (its record says "
                      "\"timed_out\": true) instead of failing it",
              .label = "Capture on time-out",
              .example = "true",
              .sets = "capture"}},
    {.name = "scroll_through",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::scroll_through,
     .feature = "scroll-through",
     .omitted_at_default = true,
     .group = MemberGroup::kWaits,
     .flag = {.name = "--scroll-through",
              .help = "scroll the page to its end and back before it is read, so that content "
                      "that loads when it comes into view is saved too",
              .label = "Scroll through",
              .example = "true"}},
    // Printing.
    {.name = "pdf",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::pdf,
     .feature = "pdf",
     .omitted_at_default = true,
     .group = MemberGroup::kPrinting,
     .flag = {.name = "--pdf",
              .help = "also save NAME.pdf, the page laid out with its print styles",
              .label = "PDF",
              .example = "true",
              .artifact = "pdf"}},
    {.name = "pdf_options",
     .accepts = JsonTypes::kObject,
     .field = &RenderRequest::pdf_options,
     .feature = "pdf",
     .check = &internal::CheckPdfOptions,
     .omitted_at_default = true,
     .group = MemberGroup::kPrinting,
     .more_flags = internal::kPdfFlags},
    // What the page did.
    {.name = "headers_scope",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::headers_scope,
     .feature = "headers-scope",
     .omitted_at_default = true,
     .group = MemberGroup::kActivity,
     .choices = internal::kHeadersScopes,
     .flag = {.name = "--headers-everywhere",
              .help = "the -H headers go on every request of the page: its images, scripts, "
                      "style sheets and frames too, wherever they come from",
              .label = "Headers everywhere",
              .example = "true",
              .sets = "all"}},
    {.name = "capture_network",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::capture_network,
     .feature = "capture-network",
     .omitted_at_default = true,
     .group = MemberGroup::kActivity,
     .flag = {.name = "--network",
              .help = "save NAME.network.json: every request of the page in start order, with "
                      "its status, type, size, times and failure",
              .label = "Network log",
              .example = "true",
              .artifact = "network"},
     .more_flags = internal::kNetworkFlags},
    {.name = "capture_console",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::capture_console,
     .feature = "capture-console",
     .omitted_at_default = true,
     .group = MemberGroup::kActivity,
     .flag = {.name = "--console",
              .help = "save NAME.console.json: the page's console messages, uncaught exceptions "
                      "and unhandled rejections with their stacks, dialog texts",
              .label = "Console log",
              .example = "true",
              .artifact = "console"}},
    {.name = "block",
     .accepts = JsonTypes::kArray,
     .field = &RenderRequest::block,
     .feature = "block",
     .check = &internal::CheckBlock,
     .omitted_at_default = true,
     .group = MemberGroup::kActivity,
     .flag = {.name = "--block",
              .form = ValueForm::kBlockRule,
              .value_name = "PATTERN",
              .what = "a URL pattern of printable ASCII",
              .help = "never load a request whose whole URL matches PATTERN ('*' any text, '?' "
                      "one character, case ignored), e.g. '*://ads.example/*'; repeatable",
              .label = "Block URL",
              .example = "*.png",
              .sets = "url"},
     .more_flags = internal::kBlockFlags},
    // The page's session.
    {.name = "cookies",
     .accepts = JsonTypes::kArray,
     .field = &RenderRequest::cookies,
     .feature = "cookies",
     .check = &internal::CheckCookies,
     .omitted_at_default = true,
     .group = MemberGroup::kSession,
     .flag = {.name = "--cookie",
              .form = ValueForm::kCookie,
              .value_name = "'NAME=VALUE; Domain=HOST; …'",
              .what = "'NAME=VALUE' and the attributes of a Set-Cookie header",
              .help = "a cookie in the page's store before it loads, with the attributes Domain "
                      "(none: each page's host), Path, Secure, HttpOnly, SameSite, Expires and "
                      "Max-Age of a Set-Cookie header; repeatable",
              .label = "Cookie",
              .example = "session=abc"},
     .more_flags = internal::kCookieFlags},
    {.name = "return_cookies",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::return_cookies,
     .feature = "return-cookies",
     .omitted_at_default = true,
     .group = MemberGroup::kSession,
     .flag = {.name = "--save-cookies",
              .help = "also save NAME.cookies.json, the page's cookies after the render",
              .label = "Save cookies",
              .example = "true",
              .artifact = "cookies"}},
    {.name = "http_credentials",
     .accepts = JsonTypes::kObject,
     .field = &RenderRequest::http_credentials,
     .feature = "http-credentials",
     .check = &internal::CheckHttpCredentials,
     .omitted_at_default = true,
     .group = MemberGroup::kSession,
     .flag = {.name = "--user",
              .form = ValueForm::kCredentials,
              .value_name = "USER[:PASSWORD]",
              .what = "USER:PASSWORD, or USER to be asked for the password",
              .help = "answer HTTP authentication of each page's own origin (only); without "
                      "PASSWORD it is asked for on the terminal",
              .label = "User",
              .example = "alice:secret"}},
    {.name = "ignore_tls_errors",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::ignore_tls_errors,
     .feature = "ignore-tls-errors",
     .omitted_at_default = true,
     .group = MemberGroup::kSession,
     .flag = {.name = "--insecure",
              .help = "accept certificates that fail verification; the record says so",
              .label = "Insecure",
              .example = "true"}},
    {.name = "proxy",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::proxy,
     .feature = "proxy",
     .check = &internal::CheckProxy,
     .omitted_at_default = true,
     .group = MemberGroup::kSession,
     .flag = {.name = "--proxy",
              .form = ValueForm::kText,
              .value_name = "URL",
              .what = "an http://, socks4://, socks4a:// or socks5:// URL with a host",
              .help = "send every request through the proxy (http://, socks4://, socks5://)",
              .label = "Proxy",
              .example = "http://127.0.0.1:3128"}},
    {.name = "proxy_bypass",
     .accepts = JsonTypes::kStringArray,
     .field = &RenderRequest::proxy_bypass,
     .feature = "proxy",
     .check = &internal::CheckProxyBypass,
     .omitted_at_default = true,
     .group = MemberGroup::kSession,
     .flag = {.name = "--no-proxy",
              .form = ValueForm::kList,
              .value_name = "HOSTS",
              .what = "host names separated by commas",
              .help = "with --proxy: hosts, separated by commas, to reach without the proxy; "
                      "repeatable",
              .label = "No proxy",
              .example = "localhost,*.internal",
              .needs = "--proxy"}},
    {.name = "block_private_networks",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::block_private_networks,
     .feature = "private-network-block",
     .omitted_at_default = true,
     .group = MemberGroup::kSession},
};

// FindMember is the row of the member `name`, or null.
const RenderMember* FindMember(std::string_view name);

// FlagsOf is every flag of `member`: its `flag` (when it has a name) and its `more_flags`.
std::vector<const MemberFlag*> FlagsOf(const RenderMember& member);

// ChoicesOf and BoundsOf are what a flag's value is held to: its own, else its member's.
std::span<const std::string_view> ChoicesOf(const RenderMember& member, const MemberFlag& flag);
Bounds BoundsOf(const RenderMember& member, const MemberFlag& flag);

// DescribeChoices is the words of `choices` as the intake says them: "\"png\", \"jpeg\" or
// \"webp\"" (`quoted`), or "png, jpeg or webp".
std::string DescribeChoices(std::span<const std::string_view> choices, bool quoted);

// FormatNumber spells a bound or a default as people write it: "10000", "0.5", "1".
std::string FormatNumber(double value);

// MemberMust is "" when the member's value in `request` is within its intake bounds, one of its
// choices and passes its check; else what it must be ("from 0 to 10000"), the text after
// "<name> must be ".
std::string MemberMust(const RenderMember& member, const RenderRequest& request);

// DefaultOf is the member's default value as JSON (from `RenderRequest`'s initialiser).
Json DefaultOf(const RenderMember& member);

// NumberOf is the member's numeric value in `request` (a boolean counts 1 or 0); 0 for a member
// that is not a number.
double NumberOf(const RenderMember& member, const RenderRequest& request);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_MEMBER_SCHEMA_H_
