// What the rows of the member table (member_table.h) point at: the checks of the members of a shape
// of their own, the choices of the members that have them, and the flags of the members reached
// through more than one flag. Only the table names them.
//
// Thread-safety: constant data and functions without state.

#ifndef SDK_HTTP_RENDER_MEMBER_ROWS_H_
#define SDK_HTTP_RENDER_MEMBER_ROWS_H_

#include <string_view>

#include "sdk/http/render/member_schema.h"
#include "sdk/http/render/render_request.h"

namespace k27::sdk::http::render_protocol {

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
// Acting on the page (page_steps.cc, storage_state.cc).
std::string_view CheckSteps(const RenderRequest& request);
std::string_view CheckStorageState(const RenderRequest& request);
// Who the page is shown to (messages.cc).
std::string_view CheckLocale(const RenderRequest& request);
std::string_view CheckTimezone(const RenderRequest& request);
std::string_view CheckTransparent(const RenderRequest& request);
// A helper that renders many pages (messages.cc).
std::string_view CheckRenderId(const RenderRequest& request);

// The choices of the members that have them, and of the paper of `pdf_options`.
inline constexpr std::string_view kImageFormats[] = {"png", "jpeg", "webp"};
inline constexpr std::string_view kWaitUntils[] = {"load", "domcontentloaded", "networkidle"};
inline constexpr std::string_view kOnTimeouts[] = {"error", "capture"};
inline constexpr std::string_view kHeadersScopes[] = {"main", "all"};
inline constexpr std::string_view kColorSchemes[] = {"light", "dark"};
inline constexpr std::string_view kMediaTypes[] = {"screen", "print"};
inline constexpr std::string_view kPaperNames[] = {"A4", "Letter", "Legal", "A3", "A5"};

// The members reached through more than one flag.
inline constexpr MemberFlag kScriptFlags[] = {
    {.name = "--eval",
     .form = ValueForm::kAppend,
     .value_name = "JS",
     .what = "a JavaScript program",
     .help = "JavaScript to run in the page after the waits, before it is read; repeatable, "
             "run in order with those of --script; one that throws fails the page",
     .label = "Script",
     .example = "document.title = 'renamed'",
     .step = "script:source"},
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
     .form = ValueForm::kSheet,
     .value_name = "A4|Letter|Legal|A3|A5|WxH",
     .what = "A4, Letter, Legal, A3, A5 or WIDTHxHEIGHT in millimetres (each from 50 to 2000)",
     .help = "the PDF's paper, or a sheet of W by H millimetres",
     .label = "Paper",
     .example = "Letter",
     .sets = "paper_width_mm,paper_height_mm",
     .key = "paper",
     .choices = kPaperNames,
     .bounds = {.min = 50, .max = 2000},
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
    {.name = "--margin",
     .form = ValueForm::kNumber,
     .value_name = "MM",
     .help = "the blank border of each side of the PDF's sheet, in millimetres",
     .label = "Margin (mm)",
     .example = "5",
     .shown_default = "10",
     .key = "margins_mm",
     .bounds = {.min = 0, .max = 50},
     .needs = "--pdf"},
    {.name = "--page-ranges",
     .form = ValueForm::kText,
     .value_name = "PAGES",
     .what = "pages such as 1-3,5,8- (counted from 1)",
     .help = "only these pages of the print, e.g. 1-3,5,8- (counted from 1)",
     .label = "Pages",
     .example = "1",
     .key = "page_ranges",
     .needs = "--pdf"},
    {.name = "--pdf-scale",
     .form = ValueForm::kNumber,
     .value_name = "F",
     .help = "the page larger or smaller on the PDF's sheet",
     .label = "PDF scale",
     .example = "0.8",
     .shown_default = "1",
     .key = "scale",
     .bounds = {.min = 0.1, .max = 2},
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

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_MEMBER_ROWS_H_
