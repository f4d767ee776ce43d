// The table of the `render` members, `kRenderMembers`: one row a member, of the types of
// member_schema.h. The encoder and the decoder of the protocol, the helper's intake and `hello`,
// the command's flags and help, the service's parameters, its OpenAPI document and the playground
// read it; docs/adding-a-member.md walks through a new row.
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
//     reached through several flags lists the others in `more_flags`.
// A value form beyond those of `ValueForm` is read in tools/web_render/member_flags.cc.
//
// Thread-safety: constant data.

#ifndef SDK_HTTP_RENDER_MEMBER_TABLE_H_
#define SDK_HTTP_RENDER_MEMBER_TABLE_H_

#include <array>
#include <cstddef>
#include <string_view>

#include "sdk/http/render/member_rows.h"
#include "sdk/http/render/member_schema.h"
#include "sdk/http/render/member_table_page.h"
#include "sdk/http/render/render_request.h"

namespace k27::sdk::http::render_protocol {

namespace internal {

// kSessionAndActionRows are the rows of printing, of what the page did, of its session, of what is
// done on it and of who it is shown to; the rows before them are in member_table_page.h.
inline constexpr RenderMember kSessionAndActionRows[] = {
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
    {.name = "network_body_bytes",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::network_body_bytes,
     .feature = "network-bodies",
     .omitted_at_default = true,
     .group = MemberGroup::kActivity,
     // A larger body is better fetched on its own; the artifact's own limit bounds the sum.
     .bounds = {.min = 0, .max = 104857600, .intake = true},
     .flag = {.name = "--har-content",
              .help = "--har with each response's body too, up to 1 MiB each (base64 where it "
                      "is not text)",
              .label = "HAR with bodies",
              .example = "true",
              .sets = "1048576",
              .artifact = "har",
              .also = "capture_network"}},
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
     .group = MemberGroup::kSession,
     .flag = {.name = "--block-private-networks",
              .help = "refuse every request to loopback, link-local and private addresses, as "
                      "web-render serve does; not with FILE pages (served from 127.0.0.1)",
              .label = "Block private networks",
              .example = "true"}},
    // What the page may take of the machine.
    {.name = "max_memory_mb",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::max_memory_mb,
     .feature = "max-memory",
     .omitted_at_default = true,
     .group = MemberGroup::kPage,
     .bounds = {.min = kSmallestMaxMemoryMb, .max = kLargestMaxMemoryMb, .intake = true},
     .flag = {.name = "--max-memory",
              .form = ValueForm::kInteger,
              .value_name = "MiB",
              .help = "the most memory the page's processes may hold together; a page over it "
                      "ends with RESOURCE_EXHAUSTED and is not tried again",
              .label = "Max memory (MiB)",
              .example = "1024"}},
    {.name = "sandbox",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::sandbox,
     .feature = "sandbox",
     .omitted_at_default = true,
     .group = MemberGroup::kSession},
    // Acting on the page.
    {.name = "steps",
     .accepts = JsonTypes::kArray,
     .field = &RenderRequest::steps,
     .feature = "steps",
     .check = &internal::CheckSteps,
     .omitted_at_default = true,
     .group = MemberGroup::kActing,
     .flag = {.name = "--steps",
              .form = ValueForm::kJsonListFile,
              .value_name = "FILE",
              .what = "a JSON array of steps, each like {\"action\": \"click\", \"selector\": "
                      "\"#ok\"}",
              .help = "act on the page as a person would, after the waits: FILE is a JSON array "
                      "of steps (click, type, press, select, hover, scroll_into_view, "
                      "wait_for_selector, wait_for_function, wait, wait_for_network_idle, script, "
                      "goto), each like {\"action\": \"click\", \"selector\": \"#ok\"}; the clicks "
                      "and keys are real input; a wait or a script given after --steps is one "
                      "more step; repeatable",
              .label = "Steps",
              .example = R"([{"action":"scroll_into_view","selector":"h1"}])"}},
    {.name = "return_script_results",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::return_script_results,
     .feature = "script-results",
     .omitted_at_default = true,
     .group = MemberGroup::kActing,
     .flag = {.name = "--save-result",
              .help = "save NAME.result.json: what each script gave, in the order they ran",
              .label = "Script results",
              .example = "true",
              .artifact = "script_results"}},
    {.name = "storage_state",
     .accepts = JsonTypes::kObject,
     .field = &RenderRequest::storage_state,
     .feature = "storage-state",
     .check = &internal::CheckStorageState,
     .omitted_at_default = true,
     .group = MemberGroup::kActing,
     .flag = {.name = "--storage-state",
              .form = ValueForm::kJsonFile,
              .value_name = "FILE",
              .what = "a storage state, as --save-storage-state writes it",
              .help = "start from the cookies and localStorage of FILE, as --save-storage-state "
                      "writes it: a login carried from an earlier render",
              .label = "Storage state",
              .example = R"({"cookies":[],"origins":[]})"}},
    {.name = "return_storage_state",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::return_storage_state,
     .feature = "storage-state",
     .omitted_at_default = true,
     .group = MemberGroup::kActing,
     .flag = {.name = "--save-storage-state",
              .help = "also save NAME.storage-state.json (mode 0600): the page's cookies and "
                      "localStorage after the render",
              .label = "Save storage state",
              .example = "true",
              .artifact = "storage_state"}},
    // Who the page is shown to.
    {.name = "locale",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::locale,
     .feature = "locale",
     .check = &internal::CheckLocale,
     .omitted_at_default = true,
     .group = MemberGroup::kEmulation,
     .flag = {.name = "--locale",
              .form = ValueForm::kText,
              .value_name = "TAG",
              .what = "a language tag such as fr-FR",
              .help = "the page's language (navigator.language, Intl, Accept-Language)",
              .label = "Locale",
              .example = "fr-FR",
              .shown_default = "an -H Accept-Language's, else en-US"}},
    {.name = "timezone",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::timezone,
     .feature = "timezone",
     .check = &internal::CheckTimezone,
     .omitted_at_default = true,
     .group = MemberGroup::kEmulation,
     .flag = {.name = "--timezone",
              .form = ValueForm::kText,
              .value_name = "ZONE",
              .what = "a time zone of the system's database such as Europe/Paris",
              .help = "the time zone the page's Date and Intl see",
              .label = "Time zone",
              .example = "Europe/Paris",
              .shown_default = "the system's"}},
    {.name = "color_scheme",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::color_scheme,
     .feature = "color-scheme",
     .omitted_at_default = true,
     .group = MemberGroup::kEmulation,
     .choices = internal::kColorSchemes,
     .flag = {.name = "--color-scheme",
              .form = ValueForm::kChoice,
              .value_name = "light|dark",
              .help = "what the page's prefers-color-scheme media query matches",
              .label = "Colour scheme",
              .example = "dark",
              .shown_default = "light"}},
    {.name = "media",
     .accepts = JsonTypes::kString,
     .field = &RenderRequest::media,
     .feature = "media",
     .omitted_at_default = true,
     .group = MemberGroup::kEmulation,
     .choices = internal::kMediaTypes,
     .flag = {.name = "--media",
              .form = ValueForm::kChoice,
              .value_name = "screen|print",
              .help = "the CSS media type of the page's picture, text and PDF",
              .label = "Media",
              .example = "print",
              .shown_default = "screen, print for the PDF"}},
    {.name = "reduced_motion",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::reduced_motion,
     .feature = "reduced-motion",
     .omitted_at_default = true,
     .group = MemberGroup::kEmulation,
     .flag = {.name = "--reduced-motion",
              .help = "the page's prefers-reduced-motion matches reduce",
              .label = "Reduced motion",
              .example = "true"}},
    {.name = "transparent",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::transparent,
     .feature = "transparent",
     .check = &internal::CheckTransparent,
     .omitted_at_default = true,
     .group = MemberGroup::kEmulation,
     .flag = {.name = "--transparent",
              .help = "no white behind the page: a PNG or WebP picture is transparent where the "
                      "page paints no background of its own",
              .label = "Transparent",
              .example = "true"}},
    // A helper that renders many pages, one at a time.
    {.name = "keep_alive",
     .accepts = JsonTypes::kBoolean,
     .field = &RenderRequest::keep_alive,
     .feature = kKeepAliveFeature,
     .omitted_at_default = true,
     .set_by_client = true},
    {.name = "render_id",
     .accepts = JsonTypes::kNumber,
     .field = &RenderRequest::render_id,
     .feature = kKeepAliveFeature,
     .check = &internal::CheckRenderId,
     .omitted_at_default = true,
     .set_by_client = true},
};

// JoinRows is the rows of `first`, then those of `second`, in one array.
template <size_t kFirst, size_t kSecond>
consteval std::array<RenderMember, kFirst + kSecond> JoinRows(
    const RenderMember (&first)[kFirst], const RenderMember (&second)[kSecond]) {
  std::array<RenderMember, kFirst + kSecond> rows{};
  for (size_t i = 0; i < kFirst; ++i) rows[i] = first[i];
  for (size_t i = 0; i < kSecond; ++i) rows[kFirst + i] = second[i];
  return rows;
}

}  // namespace internal

// kRenderMembers are the members of `render`, in the order the helper checks them: of several
// members of wrong types, the first here is the one its message names. See the top of this file
// for what a row holds.
inline constexpr std::array kRenderMembers =
    internal::JoinRows(internal::kPageRows, internal::kSessionAndActionRows);

// FindMember is the row of the member `name`, or null.
const RenderMember* FindMember(std::string_view name);
// FindUserMember is the row of the member `name` that a user may set, the command's or the
// service's or a job's: null for an unknown name and for a member `set_by_client`.
const RenderMember* FindUserMember(std::string_view name);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_MEMBER_TABLE_H_
