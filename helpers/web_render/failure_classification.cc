/*
 * Turns one engine event into one Failure by testing the more specific causes first and falling
 * through to the general one. WebProcessEnded handles the loss of the web process, MainLoadFailed
 * a load that ended in an error. Neither keeps state; the order of the checks decides the kind,
 * because one event can fit several of them.
 */
#include "helpers/web_render/failure_classification.h"

#include "absl/strings/str_cat.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/navigation_rules.h"

namespace k27::web_render {
namespace {

namespace render_failure = ::k27::sdk::http::render_failure;
namespace render_protocol = ::k27::sdk::http::render_protocol;

}  // namespace

Failure WebProcessEnded(WebProcessEnd end, const PageProgress& progress, const MemoryCap& memory) {
  // The kill by the helper's own watch arrives as kCrashed, so memory is checked first. Otherwise
  // such an end would pass for a refused redirect before the response, and for a plain crash after
  // it.
  if (memory.exceeded || end == WebProcessEnd::kExceededMemoryLimit) {
    return {FailureKind::kOutOfMemory, render_failure::MemoryCapExceeded(memory.cap_mib)};
  }
  if (end == WebProcessEnd::kCrashed && progress.main_request_sent && !progress.response_received) {
    return {FailureKind::kPolicy,
            absl::PermissionDeniedError(
                "the engine ended the page's process at a redirect of the main request that it "
                "refuses to follow, such as one to a file: URL: only http and https pages are "
                "rendered")};
  }
  return {
      FailureKind::kCrash,
      absl::UnavailableError(absl::StrCat(
          end == WebProcessEnd::kTerminatedByApi ? "the page's web process was terminated"
                                                 : "the page's web process crashed",
          progress.response_received ? " after the main response" : " before the main response"))};
}

Failure MainLoadFailed(const LoadError& error, bool redirected) {
  // The egress point's own words say which host and why, where the engine's say only that the
  // connection ended.
  if (error.refusal.has_value()) {
    return {absl::IsPermissionDenied(*error.refusal) ? FailureKind::kPolicy : FailureKind::kNetwork,
            *error.refusal};
  }
  // The scheme is judged before the port because the engine gives a redirect to data: the code of
  // a refused port as well. An about: URL goes on to the checks below.
  const std::string scheme = render_protocol::UrlScheme(error.url);
  if (scheme != "http" && scheme != "https" && scheme != "about") {
    return {FailureKind::kPolicy, render_failure::CheckMainNavigation(error.url, redirected)};
  }
  if (error.policy && error.code == kRestrictedPortError) {
    absl::Status refused = render_failure::CheckMainNavigation(error.url, redirected);
    if (refused.ok()) {
      // A port the engine refuses that the project's list lacks: the engine's list is longer.
      refused = absl::PermissionDeniedError(absl::StrCat("the engine refuses to connect to port ",
                                                         render_failure::UrlPort(error.url),
                                                         ", which browsers block as unsafe"));
    }
    return {FailureKind::kPolicy, refused};
  }
  // A policy error with another code, such as 104, also ends here, and with `network` unset it is
  // of kind page.
  return {error.network ? FailureKind::kNetwork : FailureKind::kPage,
          absl::UnavailableError(error.description)};
}

}  // namespace k27::web_render
