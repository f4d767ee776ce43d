/*
 * Checks JudgePage and HintFor on hand-built requests and results, without running a helper, and
 * then CountActivity with AddActivity, which turn the network and console artifacts into counts.
 * Most statuses carry literal messages with the words that HintFor searches for, so a change to
 * those searches shows up here as a lost hint. The verdict tables trace each row, so a failure
 * names its case.
 */
#include "tools/web_render/verdict.h"

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_failure/failure_kind.h"
#include "tools/web_render/page_activity.h"

namespace k27::tools::web_render {
namespace {

namespace render_failure = ::k27::sdk::http::render_failure;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the same limits through JudgePage with each row's status, response and URL, and compares
// code, message and hint. An empty message goes unchecked, because every string contains the empty
// one, but an empty hint must really be empty.
TEST(VerdictTest, PagesAndTheirVerdicts) {
  struct Case {
    std::string what;
    absl::Status status;
    std::optional<int64_t> http_status;  // no response when empty
    std::string url;
    bool fail_on_http_error;
    absl::StatusCode code;
    std::string message;  // a part of the verdict's message
    std::string hint;     // a part of the hint; "" for none
  };
  const absl::Status ok;
  // The rows for 399 and 400 mark the edge where --fail-on-http-error begins to count; 418 and 599
  // have no case of their own and take the fallback for their class. The failed render carries a
  // 404 with the flag on and still keeps DEADLINE_EXCEEDED, since only an OK status is replaced by
  // one for the HTTP answer.
  const std::vector<Case> cases = {
      {"rendered", ok, 200, "http://h/", true, absl::StatusCode::kOk, "", ""},
      {"404 without the flag", ok, 404, "http://h/", false, absl::StatusCode::kOk, "", ""},
      {"404 with the flag", ok, 404, "http://h/", true, absl::StatusCode::kNotFound,
       "the server answered HTTP 404, a failure with --fail-on-http-error", ""},
      {"400", ok, 400, "http://h/", true, absl::StatusCode::kInvalidArgument, "HTTP 400", ""},
      {"418", ok, 418, "http://h/", true, absl::StatusCode::kFailedPrecondition, "HTTP 418", ""},
      {"503", ok, 503, "http://h/", true, absl::StatusCode::kUnavailable, "HTTP 503", ""},
      {"599", ok, 599, "http://h/", true, absl::StatusCode::kInternal, "HTTP 599", ""},
      {"399", ok, 399, "http://h/", true, absl::StatusCode::kOk, "", ""},
      {"a failed render keeps its status",
       absl::DeadlineExceededError("web-render helper timed out"), 404, "http://h/", true,
       absl::StatusCode::kDeadlineExceeded, "timed out",
       "longer than --timeout allows (2.5 s in this run)"},
      {"redirects", absl::ResourceExhaustedError("web-render exceeded options.max_redirects"), 302,
       "http://h/", false, absl::StatusCode::kResourceExhausted, "options.max_redirects",
       "--max-redirects allows (3 in this run); raise it with --max-redirects N"},
      {"body", absl::ResourceExhaustedError("Rendered page output exceeds max_body_bytes"), 200,
       "http://h/", false, absl::StatusCode::kResourceExhausted, "max_body_bytes",
       "--max-body-bytes allows (100 in this run)"},
      {"image", absl::ResourceExhaustedError("Rendered PNG exceeds max_image_bytes"), 200,
       "http://h/", false, absl::StatusCode::kResourceExhausted, "max_image_bytes",
       "--max-image-bytes allows (200 in this run)"},
      {"pdf", absl::ResourceExhaustedError("Printed PDF exceeds max_image_bytes"), 200, "http://h/",
       false, absl::StatusCode::kResourceExhausted, "max_image_bytes",
       "the PDF is larger than --max-image-bytes allows (200 in this run)"},
      {"a member's name only within a word", absl::InternalError("no_max_redirects_here"), 200,
       "http://h/", false, absl::StatusCode::kInternal, "", ""},
      {"a port the engine refuses",
       absl::UnavailableError("The page completed without an HTTP response"), std::nullopt,
       "http://127.0.0.1:6000/", false, absl::StatusCode::kPermissionDenied,
       "the engine refuses to connect to port 6000, which browsers block as unsafe",
       "serve the page on another port"},
      {"refused on IPv6", absl::UnavailableError("x"), std::nullopt, "https://u@[::1]:6667/p",
       false, absl::StatusCode::kPermissionDenied, "refuses to connect to port 6667",
       "another port"},
      {"a refused port that answered is some other failure",
       absl::UnavailableError("The page completed without an HTTP response"), 200,
       "http://127.0.0.1:6000/", false, absl::StatusCode::kUnavailable, "without an HTTP", ""},
      {"a port it does not refuse",
       absl::UnavailableError("The page completed without an HTTP response"), std::nullopt,
       "http://127.0.0.1:6001/", false, absl::StatusCode::kUnavailable, "", ""},
      {"cancelled", absl::CancelledError("cancelled"), std::nullopt, "http://127.0.0.1:6000/",
       false, absl::StatusCode::kCancelled, "", ""},
      {"a certificate that did not verify", absl::UnavailableError("Unacceptable TLS certificate"),
       std::nullopt, "https://h/", false, absl::StatusCode::kUnavailable, "TLS certificate",
       "--insecure accepts it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    render_client::RenderRequest request;
    request.url = c.url;
    // 2500 ms is printed as "2.5 s", and these limits all differ, so a hint that quoted the wrong
    // one would not match.
    request.timeout_ms = 2500;
    request.max_redirects = 3;
    request.max_body_bytes = 100;
    request.max_image_bytes = 200;
    render_client::RenderResult result;
    result.status = c.status;
    // The helper ended each of these renders with its own message.
    result.times.complete = absl::Seconds(1);
    // Without a response the refused-port rule may apply; with one, even a 200, the same
    // UNAVAILABLE on port 6000 stays as it is.
    if (c.http_status.has_value()) {
      result.response = render_client::ResponseInfo{"http://h/", *c.http_status, {}, 0};
    }
    // fail_on_js_error is left at its default of false, so no console artifact is needed.
    PageVerdict verdict = JudgePage(result, request, c.fail_on_http_error);
    EXPECT_EQ(verdict.status.code(), c.code) << verdict.status;
    EXPECT_THAT(std::string(verdict.status.message()), HasSubstr(c.message));
    if (c.hint.empty()) {
      EXPECT_THAT(verdict.hint, IsEmpty());
    } else {
      EXPECT_THAT(verdict.hint, HasSubstr(c.hint));
    }
  }
}

// A failure the client saw (the helper died, broke the protocol) is not the port's doing.
TEST(VerdictTest, RefusedPortIsNamedOnlyForTheHelpersOwnFailure) {
  render_client::RenderRequest request;
  request.url = "http://127.0.0.1:6000/";
  // times.complete stays unset, and that decides the outcome here: JudgePage then leaves the
  // status alone although port 6000 is refused, and no rule of HintFor matches the message.
  render_client::RenderResult result;
  result.status = absl::UnavailableError("web-render helper exited with status 1");
  PageVerdict verdict = JudgePage(result, request, false);
  EXPECT_EQ(verdict.status, result.status);
  EXPECT_THAT(verdict.hint, IsEmpty());
}

// Every RESOURCE_EXHAUSTED the helper or the client can end a page with gets a hint that names
// the flag or what to change, and so do the sandbox's refusal and a refused port.
TEST(VerdictTest, EveryLimitAndRefusalHasAHint) {
  struct Case {
    absl::Status status;
    std::string hint;  // a part of it
  };
  // HintFor goes by the code and the words, not by the numbers in them: the pixel row is known by
  // "the helper composes", the JPEG and WebP rows by how they start. The 429 text is the one
  // JudgePage writes for that status.
  const std::vector<Case> cases = {
      {render_failure::MemoryCapExceeded(512),
       "went over --max-memory (512 MiB in this run); raise it with --max-memory MiB"},
      {absl::FailedPreconditionError(
           "the web process sandbox cannot start: the kernel refuses it (bwrap: Creating new "
           "namespace failed: No space left on device); a request with \"sandbox\" false renders "
           "without it"),
       "--no-sandbox renders without it (web-render serve --no-sandbox"},
      {absl::ResourceExhaustedError("web-render exceeded options.max_redirects"),
       "--max-redirects N"},
      {absl::ResourceExhaustedError("Rendered page output exceeds max_body_bytes"),
       "the page's HTML or text is larger than --max-body-bytes"},
      {absl::ResourceExhaustedError("The page's cookies exceed max_body_bytes"),
       "the page's cookies is larger than --max-body-bytes"},
      {absl::ResourceExhaustedError("The network artifact exceeds max_body_bytes"),
       "the page's network log is larger than --max-body-bytes"},
      {absl::ResourceExhaustedError("The console artifact exceeds max_body_bytes"),
       "the page's console log is larger than --max-body-bytes"},
      {absl::ResourceExhaustedError("Rendered WebP exceeds max_image_bytes"),
       "--max-image-bytes N"},
      {absl::ResourceExhaustedError("Printed PDF exceeds max_image_bytes"),
       "the PDF is larger than --max-image-bytes"},
      {absl::ResourceExhaustedError(
           "the picture would be 1280 x 200000 pixels, more than the 134217728 the helper "
           "composes"),
       "take fewer screens with --screens N, a part of the page with --clip or --element"},
      {absl::ResourceExhaustedError(
           "cannot encode JPEG: the picture is 1280 x 70000 pixels, and a JPEG has at most 65500 "
           "on a side"),
       "or use --format png"},
      {absl::ResourceExhaustedError(
           "cannot encode WebP: the picture is 1280 x 20000 pixels, and a WebP has at most 16383 "
           "on a side"),
       "or use --format png"},
      {absl::ResourceExhaustedError(
           "the server answered HTTP 429, a failure with --fail-on-http-error"),
       "render fewer pages at once (-j N)"},
      {absl::PermissionDeniedError(
           "the engine refuses to connect to port 6000, which browsers block as unsafe"),
       "serve the page on another port"},
  };
  render_client::RenderRequest request;
  // The one limit set here, because only the memory row expects a value. The hint takes it from
  // the request, not from the 512 given to MemoryCapExceeded, so the two are kept equal by hand.
  request.max_memory_mb = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    EXPECT_THAT(HintFor(c.status, request), HasSubstr(c.hint));
  }
}

TEST(VerdictTest, AnUncaughtExceptionFailsThePageOnlyWithTheFlag) {
  // One console error, then two exceptions: only the exceptions may be counted, and the first
  // exception, not the first entry, must be quoted.
  const std::string console =
      R"({"dropped":0,"entries":[{"kind":"console","level":"error","text":"e","source":"",)"
      R"("line":0,"stack":""},{"kind":"exception","level":"error","text":"Error: boom",)"
      R"("source":"","line":1,"stack":"f@x:1:1"},{"kind":"exception","level":"error",)"
      R"("text":"TypeError: t","source":"","line":2,"stack":""}]})";
  struct Case {
    std::string what;
    absl::Status status;
    std::optional<std::string> console;
    bool flag;
    absl::StatusCode code;
  };
  // The flag alone is not enough, as the empty log shows, nor are exceptions without it. The
  // UNAVAILABLE row keeps its code because JudgePage counts exceptions only for a render that is
  // OK.
  const std::vector<Case> cases = {
      {"exceptions without the flag", absl::OkStatus(), console, false, absl::StatusCode::kOk},
      {"exceptions with the flag", absl::OkStatus(), console, true, absl::StatusCode::kAborted},
      {"no exception", absl::OkStatus(), R"({"dropped":0,"entries":[]})", true,
       absl::StatusCode::kOk},
      {"a failed render keeps its status", absl::UnavailableError("gone"), console, true,
       absl::StatusCode::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    render_client::RenderResult result;
    result.status = c.status;
    result.console = c.console;
    render_client::RenderRequest request;
    request.url = "http://h/";
    // The HTTP flag is off and there is no response, so a changed status can only come from the
    // exceptions.
    PageVerdict verdict = JudgePage(result, request, false, c.flag);
    EXPECT_EQ(verdict.status.code(), c.code);
    if (c.code == absl::StatusCode::kAborted) {
      EXPECT_EQ(verdict.status.message(),
                "the page threw 2 uncaught exceptions (the first: Error: boom), a failure with "
                "--fail-on-js-error");
    }
  }
}

TEST(PageActivityTest, TheRecordCountsWhatThePageDid) {
  render_client::RenderResult result;
  Json record = Json::object();
  AddActivity(CountActivity(result), &record);
  EXPECT_EQ(record, Json::object()) << "nothing asked for, nothing said";
  // Five requests: two with no failure, two "blocked" and one with another reason. Blocked ones
  // are counted apart, so failed is 1, not 3.
  result.network = R"({"started_at":null,"requests":[{"failure":null},{"failure":"blocked"},)"
                   R"({"failure":"Connection refused"},{"failure":"blocked"},{"failure":null}]})";
  // Of five entries only the first counts as an error and the third as an exception. The warning,
  // the rejection and the dialog add nothing, and the exception and the rejection do not raise the
  // errors although their level is "error".
  result.console =
      R"({"dropped":0,"entries":[{"kind":"console","level":"error"},{"kind":"console",)"
      R"("level":"warn"},{"kind":"exception","level":"error","text":"x"},{"kind":"rejection",)"
      R"("level":"error"},{"kind":"dialog","level":"alert"}]})";
  AddActivity(CountActivity(result), &record);
  EXPECT_EQ(record, (Json{{"network", {{"requests", 5}, {"failed", 1}, {"blocked", 2}}},
                          {"console", {{"errors", 1}, {"exceptions", 1}}}}));
  result.network = "not json";
  // A fresh record, or the network counts from before could still be there and fail the check
  // below.
  record = Json::object();
  AddActivity(CountActivity(result), &record);
  // An artifact that does not parse is left out instead of being shown as zero requests. Only this
  // key is checked, since the console artifact is still set.
  EXPECT_FALSE(record.contains("network"));
}

}  // namespace
}  // namespace k27::tools::web_render
