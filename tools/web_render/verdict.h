// What `web-render` makes of one render's end: whether the page counts as rendered, and, for a
// failure, a hint in the tool's own words. The helper's codes and messages speak of the request's
// members ("web-render exceeded options.max_redirects"); a user knows the flags, so the hint
// names the flag and its value in this run.
//
//   PageVerdict verdict = JudgePage(result, request, options.fail_on_http_error);
//   if (!verdict.status.ok()) Report(verdict.status, verdict.hint);
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_VERDICT_H_
#define TOOLS_WEB_RENDER_VERDICT_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// PageVerdict is the outcome of one page as the tool reports it.
struct PageVerdict {
  // status is OK when the page counts as rendered; else the render's own status, or, with
  // --fail-on-http-error, one for the HTTP status of a render that completed.
  absl::Status status;
  // hint is empty, or one sentence for the user on what to change (a flag, a port).
  std::string hint;
};

// JudgePage turns the result of rendering `request` into the page's verdict. With
// `fail_on_http_error`, a render that completed with a main response of 400 or more fails with
// the code that HTTP status maps to (404 NOT_FOUND, 403 PERMISSION_DENIED, 503 UNAVAILABLE, …).
// An older helper's UNAVAILABLE without a response for a URL whose port the engine refuses
// becomes PERMISSION_DENIED "the engine refuses to connect to port P, …", as a newer helper says
// itself: the older one only saw a load end without a response.
//
// With `fail_on_js_error`, a render that completed but whose console artifact holds an uncaught
// exception fails with ABORTED, naming the first.
PageVerdict JudgePage(const render_client::RenderResult& result,
                      const render_client::RenderRequest& request, bool fail_on_http_error,
                      bool fail_on_js_error = false);

// HintFor is the hint for a failed page of `request` with `status`, or "" when there is none;
// every RESOURCE_EXHAUSTED of the helper has one, naming the flag or what to change.
std::string HintFor(const absl::Status& status, const render_client::RenderRequest& request);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_VERDICT_H_
