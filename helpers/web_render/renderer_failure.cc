// How the Renderer fails: the one `error` of a render, told apart by its kind (the memory cap, a
// refused navigation, the network, the end of the page's web process), after the evidence of what
// the page did. The Renderer's other steps are in renderer.cc and renderer_activity.cc.

#include <string_view>
#include <utility>

#include "helpers/web_render/failure_classification.h"
#include "helpers/web_render/output.h"
#include "helpers/web_render/renderer.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::web_render {

namespace render_protocol = ::k27::sdk::http::render_protocol;
namespace render_failure = ::k27::sdk::http::render_failure;

void Renderer::WatchMemory(int64_t cap_mib, absl::AnyInvocable<bool() const> exceeded) {
  memoryCap_.cap_mib = cap_mib;
  memoryExceeded_ = std::move(exceeded);
}

void Renderer::Fail(const absl::Status& status, FailureKind kind) {
  if (ended()) return;
  stopWaits();
  steps_.Stop();
  arrival_.Stop();
  screenWait_.Stop();
  // Once the helper's memory watch has ended the page's processes, the engine's next word may be
  // any of its own: the failure is the cap.
  const bool over_cap = memoryExceeded_ && memoryExceeded_();
  state_.failure = over_cap ? render_failure::MemoryCapExceeded(memoryCap_.cap_mib) : status;
  state_.failureKind = over_cap ? FailureKind::kOutOfMemory : kind;
  if (over_cap) state_.contentProcessEnded = true;
  if (!WantsEvidence()) {
    webView_->StopLoading();
    WriteError(*out_, state_.failure, state_.failureKind);
    state_.done = true;
    return;
  }
  // What the page did until now is what its parent needs most when it failed: sent as far as it
  // went, before the error, and said to be so. The logs are taken before the page is stopped,
  // whose requests still running would otherwise all end as cancelled.
  state_.failing = true;
  if (state_.options.capture_network) {
    state_.evidence.emplace_back(render_protocol::kNetworkRole, networkLog_.ToJson());
  }
  if (state_.options.capture_console) {
    state_.evidence.emplace_back(render_protocol::kConsoleRole, consoleLog_.ToJson());
  }
  webView_->StopLoading();
  if (WantsFailedPicture()) {
    photographFailedPage();
  } else {
    sendEvidenceAndError();
  }
}

// The engine's failures ---------------------------------------------------------------------

bool Renderer::IsRedirectOfTheMainRequest(std::string_view url) const {
  // The engine refuses some redirects (to data:, to a blocked port) before it reports them.
  return state_.redirectCount > 0 || (!state_.mainUrl.empty() && url != state_.mainUrl);
}

void Renderer::didFailNavigation(const LoadError& error) {
  // A later document of the page's that broke off stands as far as it came, as in a browser;
  // one the steps loaded fails them, as it did the render's own first load.
  if (arrival_.loads() > 1 && !state_.stepsRunning) {
    didFinishNavigation();
    return;
  }
  const Failure failure = MainLoadFailed(error, IsRedirectOfTheMainRequest(error.url));
  Fail(failure.status, failure.kind);
}

void Renderer::didFailProvisionalNavigation(const LoadError& error) {
  // The document before a navigation of the page's that failed stands again; so does the one
  // being read, whose successor was refused.
  if (ended() || state_.serializing) return;
  if (!state_.stepsRunning && arrival_.FailedBeforeCommit()) return;
  const Failure failure = MainLoadFailed(error, IsRedirectOfTheMainRequest(error.url));
  Fail(failure.status, failure.kind);
}

void Renderer::webContentProcessDidTerminate(WebProcessEnd reason) {
  state_.contentProcessEnded = true;
  MemoryCap memory = memoryCap_;
  memory.exceeded = memoryExceeded_ && memoryExceeded_();
  const Failure failure = WebProcessEnded(
      reason,
      {.main_request_sent = state_.mainRequestSent, .response_received = state_.responseSent},
      memory);
  Fail(failure.status, failure.kind);
}

}  // namespace k27::web_render
