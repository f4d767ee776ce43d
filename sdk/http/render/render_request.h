// A render request, typed: every member of the `render` command as a field, whose initialiser is
// the protocol's default. The parent builds one, the helper reads one, and the tools fill one from
// their flags and parameters; the table of the members (member_table.h) says how each is spelt,
// checked and converted.
//
//   RenderRequest request;                 // every member at its default
//   request.url = "https://example.com/";
//   request.settle_ms = 0;
//
// Thread-safety: plain values.

#ifndef SDK_HTTP_RENDER_RENDER_REQUEST_H_
#define SDK_HTTP_RENDER_RENDER_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// The bounds of `max_memory_mb`, in MiB. The default holds the largest pages that render (a
// picture of 2^27 pixels takes about 1.1 GiB) with room to spare.
inline constexpr int64_t kDefaultMaxMemoryMb = 2048;
inline constexpr int64_t kSmallestMaxMemoryMb = 128;
inline constexpr int64_t kLargestMaxMemoryMb = 1048576;

// kLargestTimeoutMs is the largest `timeout_ms` that is a time at all: the nanoseconds of anything
// above it do not fit a signed 64-bit count, and such a render has no time-out.
inline constexpr int64_t kLargestTimeoutMs = 9223372036854;

// kNetworkIdleMs is how long no request of the page may have been in flight for "networkidle".
inline constexpr int64_t kNetworkIdleMs = 500;

// kKeepAliveFeature is the `hello` feature of a helper that renders many pages in turn
// (`keep_alive`, `render_id`; messages.h says how their frames are told apart).
inline constexpr std::string_view kKeepAliveFeature = "keep-alive";
// kLargestRenderId bounds `render_id`: the largest whole number every JSON reader keeps exact.
inline constexpr int64_t kLargestRenderId = int64_t{1} << 53;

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
  // times larger than the CSS pixels it shows, and the page sees it, rounded up to a whole
  // number, as its devicePixelRatio.
  double device_scale_factor = 1;
  // full_page makes the picture the whole document; `image_screen_heights` is then ignored.
  bool full_page = false;
  // max_screens, when above 0, makes the picture the document's top that many viewports high at
  // most, taken as `full_page` takes it (its fixed and sticky elements drawn once), whether
  // `full_page` is set or not. `image_screen_heights` alone keeps the tiles of the first
  // protocol, each with the fixed elements where it found them.
  int64_t max_screens = 0;
  // clip, an object {x, y, width, height} of CSS pixels of the document, makes the picture that
  // region; null for none (`ReadClip` gives its typed view).
  Json clip;
  // element, a CSS selector, makes the picture the border box of the first element it matches;
  // empty for none. It wins over `clip`, which wins over `full_page`.
  std::string element;
  // image_format is the snapshot's encoding; image_quality the quality of a JPEG or WebP.
  std::string image_format = "png";
  int64_t image_quality = 80;
  // screen_wait_ms bounds what the picture waits for at each screen it photographs: the images,
  // background images and fonts in view loaded and decoded, the requests since the scroll ended
  // (helpers/web_render/screen_wait.h). 0 takes each screen after a fixed pause of 50 ms, as
  // helpers before this member did.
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
  // network_body_bytes, with capture_network, keeps up to that many bytes of each response's body
  // in the "network" artifact; 0 keeps none.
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
  // block_private_networks refuses every request of the page (the page, its redirects, its
  // frames, every subresource and request of its scripts), and the proxy, to hosts that are or
  // resolve to loopback, link-local, private, unspecified or reserved addresses, to localhost
  // names, and to names that do not resolve.
  bool block_private_networks = false;
  // What the page may take of the machine.
  // max_memory_mb is the most memory, in MiB, that the render's processes (the helper and the
  // engine's processes below it) may hold together; a page that takes more is ended with
  // RESOURCE_EXHAUSTED. From `kSmallestMaxMemoryMb` to `kLargestMaxMemoryMb`.
  int64_t max_memory_mb = kDefaultMaxMemoryMb;
  // sandbox runs the page's web process in the engine's sandbox, where it sees none of the user's
  // files; where the machine cannot start it, the render fails with FAILED_PRECONDITION. false
  // runs the web process as the helper runs (the command's --no-sandbox, the operator's choice
  // in the service; no flag of the table sets it).
  bool sandbox = true;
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
  // Who the page is shown to (helpers/web_render/emulation.h).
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
  // A helper that renders many pages, one at a time (`kKeepAliveFeature`). The client sets both
  // for each page itself, from which helper renders it.
  // keep_alive: after this render's `complete` or `error` the helper reads the next `render`
  // (unless its last frame said `retiring`); the end of its input then ends it with status 0.
  // Without it the helper ends after this page, as helpers always did.
  bool keep_alive = false;
  // render_id, when not 0, comes back in this render's `response`, `artifact_begin`, `complete`
  // and `error` from a helper that announces `kKeepAliveFeature`; from 0 to `kLargestRenderId`.
  int64_t render_id = 0;
};

// ClipRect is the typed view of `clip`, in CSS pixels of the document.
struct ClipRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// IsLanguageTag tells whether `tag` has the shape of a BCP 47 language tag: a primary language
// of 2 or 3 letters, then subtags of 1 to 8 letters or digits, joined by '-' ("fr-FR", "zh-Hant").
bool IsLanguageTag(std::string_view tag);

// kTimeZoneDatabase is the folder of the system's time zone database.
inline constexpr std::string_view kTimeZoneDatabase = "/usr/share/zoneinfo";
// IsSystemTimeZone tells whether `name` ("Europe/Paris", "UTC") is a zone of the system's
// database: a safe relative name of a file there.
bool IsSystemTimeZone(std::string_view name);

// ReadClip gives the rectangle of a `clip` value, or nullopt when it is not an object of numbers
// x and y (at least 0), width and height (above 0).
std::optional<ClipRect> ReadClip(const Json& clip);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_RENDER_REQUEST_H_
