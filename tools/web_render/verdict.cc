/*
 * Decides whether a finished render counts as a success and words the advice given with a failure.
 * JudgePage starts from the render's own status, may turn an OK one into a failure for an uncaught
 * exception or an HTTP error, and replaces the status of a load that a refused port ended. HintFor
 * then looks at the final status, matching words of its message as well as its code, and fills in
 * limits from the request. The first check that matches wins, so both their order and the wording
 * of the messages matter.
 */
#include "tools/web_render/verdict.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "sdk/http/render_failure/navigation_rules.h"
#include "tools/web_render/page_activity.h"

namespace k27::tools::web_render {
namespace {

// CodeForHttpStatus is the status code that an HTTP error status stands for.
absl::StatusCode CodeForHttpStatus(int64_t status) {
  switch (status) {
    case 400:
      return absl::StatusCode::kInvalidArgument;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
    case 410:
      return absl::StatusCode::kNotFound;
    case 409:
      return absl::StatusCode::kAborted;
    case 429:
      return absl::StatusCode::kResourceExhausted;
    case 501:
      return absl::StatusCode::kUnimplemented;
    case 503:
      return absl::StatusCode::kUnavailable;
    case 504:
      return absl::StatusCode::kDeadlineExceeded;
    // Other 4xx statuses, such as 418, become FAILED_PRECONDITION, and other 5xx ones, such as 500
    // or 599, INTERNAL. JudgePage passes nothing below 400, so a success never lands here.
    default:
      return status < 500 ? absl::StatusCode::kFailedPrecondition : absl::StatusCode::kInternal;
  }
}

// MentionsMember tells whether `message` names the request member `member` as a word of its own
// ("options.max_redirects", "exceeds max_body_bytes").
bool MentionsMember(absl::string_view message, absl::string_view member) {
  // A hit inside a longer name does not end the search, since a later one may stand alone. In
  // "no_max_redirects_here" the hit at 3 has '_' before it and is passed over, so the result is
  // false.
  for (size_t at = message.find(member); at != absl::string_view::npos;
       at = message.find(member, at + 1)) {
    auto part_of_name = [](char c) {
      return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    size_t end = at + member.size();
    // The ends of the message count as boundaries, and testing for them first keeps both indexes
    // in range.
    if ((at == 0 || !part_of_name(message[at - 1])) &&
        (end == message.size() || !part_of_name(message[end]))) {
      return true;
    }
  }
  return false;
}

// Dividing as a double keeps the fraction: 2500 gives "2.5", 3000 gives "3".
std::string Seconds(int64_t ms) { return absl::StrCat(static_cast<double>(ms) / 1000.0); }

}  // namespace

std::string HintFor(const absl::Status& status, const render_client::RenderRequest& request) {
  if (status.ok() || status.code() == absl::StatusCode::kCancelled) return "";
  absl::string_view message = status.message();
  if (MentionsMember(message, "max_memory_mb")) {
    return absl::StrCat("the page's processes went over --max-memory (", request.max_memory_mb,
                        " MiB in this run); raise it with --max-memory MiB");
  }
  if (status.code() == absl::StatusCode::kFailedPrecondition &&
      absl::StrContains(message, "sandbox cannot start")) {
    return "this machine cannot start the engine's sandbox of the page's web process; "
           "--no-sandbox renders without it (web-render serve --no-sandbox for the service), "
           "and an exploited engine then runs as you";
  }
  if (MentionsMember(message, "max_redirects")) {
    return absl::StrCat("the page redirected more often than --max-redirects allows (",
                        request.max_redirects, " in this run); raise it with --max-redirects N");
  }
  // One limit covers several outputs, so the message's words pick the one to name; a message with
  // none of them falls to the HTML or text.
  if (MentionsMember(message, "max_body_bytes")) {
    // The HTML and the text, or what the page did.
    const char* what = absl::StrContains(message, "network")   ? "network log"
                       : absl::StrContains(message, "console") ? "console log"
                       : absl::StrContains(message, "cookies") ? "cookies"
                                                               : "HTML or text";
    return absl::StrCat("the page's ", what, " is larger than --max-body-bytes allows (",
                        request.max_body_bytes, " in this run); raise it with --max-body-bytes N");
  }
  // Must come before the next check, which the same message would also satisfy and which would
  // call the PDF a picture and suggest --screens.
  if (MentionsMember(message, "max_image_bytes") && absl::StrContains(message, "PDF")) {
    return absl::StrCat("the PDF is larger than --max-image-bytes allows (",
                        request.max_image_bytes,
                        " in this run); raise it with --max-image-bytes N");
  }
  if (MentionsMember(message, "max_image_bytes")) {
    return absl::StrCat(
        "the picture is larger than --max-image-bytes allows (", request.max_image_bytes,
        " in this run); raise it with --max-image-bytes N, take fewer screens with --screens N, "
        "or use --format jpeg");
  }
  // The pictures the helper will not make: too many pixels to compose, or more on a side than
  // the format holds.
  if (status.code() == absl::StatusCode::kResourceExhausted &&
      absl::StrContains(message, "the helper composes")) {
    return "the picture would hold more pixels than the helper composes; take fewer screens with "
           "--screens N, a part of the page with --clip or --element, or a smaller --scale";
  }
  if (status.code() == absl::StatusCode::kResourceExhausted &&
      (absl::StartsWith(message, "cannot encode JPEG") ||
       absl::StartsWith(message, "cannot encode WebP"))) {
    return "the picture is taller or wider than the format holds; take fewer screens with "
           "--screens N, or use --format png";
  }
  // JudgePage can produce this pair itself: with --fail-on-http-error a 429 becomes
  // RESOURCE_EXHAUSTED with "HTTP 429" in its message. Changing that wording there would lose this
  // hint.
  if (status.code() == absl::StatusCode::kResourceExhausted &&
      absl::StrContains(message, "HTTP 429")) {
    return "the server asks for fewer requests; render fewer pages at once (-j N), or later";
  }
  if (status.code() == absl::StatusCode::kPermissionDenied &&
      absl::StrContains(message, "refuses to connect to port")) {
    return "serve the page on another port";
  }
  // The engine's words for a certificate that failed verification.
  if (status.code() == absl::StatusCode::kUnavailable &&
      absl::StrContains(message, "TLS certificate") && !request.ignore_tls_errors) {
    return "the server's certificate did not pass verification; for a server you trust, such as "
           "a staging server with a certificate of its own, --insecure accepts it";
  }
  // Either sign is enough: the member named in the message, whatever the code, or the code alone,
  // as with "web-render helper timed out".
  if (MentionsMember(message, "timeout_ms") ||
      status.code() == absl::StatusCode::kDeadlineExceeded) {
    return absl::StrCat("the page took longer than --timeout allows (", Seconds(request.timeout_ms),
                        " s in this run); raise it with --timeout S");
  }
  return "";
}

PageVerdict JudgePage(const render_client::RenderResult& result,
                      const render_client::RenderRequest& request, bool fail_on_http_error,
                      bool fail_on_js_error) {
  PageVerdict verdict;
  verdict.status = result.status;
  // Exceptions are judged before the HTTP status, and both steps need a status that is still OK.
  // With both flags on, a 404 page that also threw is therefore reported as ABORTED, not
  // NOT_FOUND.
  if (verdict.status.ok() && fail_on_js_error) {
    const PageActivity activity = CountActivity(result);
    if (activity.exceptions > 0) {
      verdict.status = absl::AbortedError(absl::StrCat(
          "the page threw ", activity.exceptions, " uncaught exception",
          activity.exceptions == 1 ? "" : "s", " (the first: ", activity.first_exception,
          "), a failure with --fail-on-js-error"));
    }
  }
  if (verdict.status.ok() && fail_on_http_error && result.response.has_value() &&
      result.response->status_code >= 400) {
    const int64_t code = result.response->status_code;
    verdict.status = absl::Status(
        CodeForHttpStatus(code),
        absl::StrFormat("the server answered HTTP %d, a failure with --fail-on-http-error", code));
  }
  // An older helper sees the engine's refusal of a port as a load that ended with no response;
  // the tool knows the port and says what happened.
  const int port = sdk::http::render_failure::UrlPort(request.url);
  // Looks at the render's status, not the verdict's, which an HTTP 503 could have turned into
  // UNAVAILABLE. The completion time separates a load the helper saw end from a helper that died
  // or broke the protocol; without that condition a crash while rendering a page on port 6000
  // would be blamed on the port.
  if (result.status.code() == absl::StatusCode::kUnavailable && !result.response.has_value() &&
      result.times.complete.has_value() &&
      sdk::http::render_failure::IsPortTheEngineRefuses(port)) {
    verdict.status = absl::PermissionDeniedError(absl::StrCat(
        "the engine refuses to connect to port ", port, ", which browsers block as unsafe"));
    verdict.hint = "serve the page on another port";
    return verdict;
  }
  verdict.hint = HintFor(verdict.status, request);
  return verdict;
}

}  // namespace k27::tools::web_render
