// The main navigations a render refuses to make, and what it says when it refuses one: a page is
// loaded from http or https only (about: for blank pages), and never from a port that browsers
// block because another protocol owns it. A refusal is a failure of kind "policy" with
// PERMISSION_DENIED, never retried, whether the URL was asked for or a redirect led there.
//
//   if (absl::Status allowed = CheckMainNavigation(url, redirected); !allowed.ok()) Fail(allowed);
//
// The engine refuses such ports on its own too, but silently for the first URL (it shows a blank
// page) and as a load error of its own for a redirect; the helper asks first so that both read
// the same.
//
// Thread-safety: plain functions.

#ifndef SDK_HTTP_RENDER_FAILURE_NAVIGATION_RULES_H_
#define SDK_HTTP_RENDER_FAILURE_NAVIGATION_RULES_H_

#include <string_view>

#include "absl/status/status.h"

namespace k27::sdk::http::render_failure {

// IsPortTheEngineRefuses tells whether the engine refuses to connect to `port` at all: the ports
// of other protocols (SMTP, IRC, X11 on 6000, …) that browsers block as unsafe for HTTP.
bool IsPortTheEngineRefuses(int port);

// UrlPort is the port `url` names, or its scheme's default (80, 443); -1 when there is none.
int UrlPort(std::string_view url);

// CheckMainNavigation is OK for a main-frame navigation to `url` that a render makes, or the
// PERMISSION_DENIED status of its refusal: "web-render refuses the redirect of the main request
// to file:///etc/passwd: only http and https pages are rendered", or "the engine refuses to
// connect to port 6000, which browsers block as unsafe". `redirected` tells that a server's
// redirect of the main request leads there. Long URLs are cut in the message.
absl::Status CheckMainNavigation(std::string_view url, bool redirected);

}  // namespace k27::sdk::http::render_failure

#endif  // SDK_HTTP_RENDER_FAILURE_NAVIGATION_RULES_H_
