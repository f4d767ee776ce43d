#include "helpers/web_render/renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "helpers/web_render/content_filter.h"
#include "helpers/web_render/emulation.h"
#include "helpers/web_render/pdf_fonts.h"
#include "helpers/web_render/private_address.h"
#include "helpers/web_render/session.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/page_steps.h"
#include "sdk/http/render/pdf_options.h"
#include "sdk/http/render/session_options.h"
#include "sdk/http/render/storage_state.h"
#include "sdk/http/render_failure/navigation_rules.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::IsSafeHeaderValue;
using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::TimeoutDelay;
using ::k27::sdk::http::render_protocol::UrlScheme;

namespace render_protocol = ::k27::sdk::http::render_protocol;
namespace render_failure = ::k27::sdk::http::render_failure;

}  // namespace

// ToInt64 converts a double from the page to a count of points. The page decides the value, so
// out-of-range values are pinned to the range rather than converted with undefined behaviour.
int64_t ToInt64(double value) {
  // NaN compares false with both limits below and would reach the cast, so it is caught on its
  // own. The limits lie a little inside the int64_t range, which ends near 9.223e18, so what
  // passes them can be cast; the cast drops the fraction, and callers round first.
  if (std::isnan(value)) return 0;
  if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

void Renderer::ApplyOptions(const RenderRequest& options) {
  state_.options = options;
  arrival_.Start(options);
  state_.viewport = {.width = options.viewport_width,
                     .height = options.viewport_height,
                     .scale = options.device_scale_factor};
}

void Renderer::SetUp(std::string_view url, const RenderRequest& options) {
  // First, as the engine may make its view anew for it. The navigation policy sees the page, its
  // redirects and its frames; what else the page requests only the engine's web process sees.
  // Private networks alone do not need it: every request goes through the engine's egress point
  // (SessionSettings), and a view made anew would cost the render a web process start.
  const bool headers_everywhere = options.headers_scope == "all" && !options.headers.empty();
  if (headers_everywhere) {
    if (absl::Status status =
            webView_->UseHeadersEverywhere(options.headers, options.block_private_networks);
        !status.ok()) {
      Fail(status);
      return;
    }
  }
  if (options.capture_network) {
    networkLog_.SetSecrets(SecretsOf(options));
    networkLog_.SetBodyLimit(options.network_body_bytes);
    webView_->CaptureNetwork(&networkLog_);
  }
  if (options.capture_console) webView_->CaptureConsole(&consoleLog_);
  // A user agent is a header value too: one that could end its field is not sent.
  if (!options.user_agent.empty() && IsSafeHeaderValue(options.user_agent)) {
    webView_->SetCustomUserAgent(options.user_agent);
  }
  if (state_.viewport.width != kViewportWidth || state_.viewport.height != kViewportHeight ||
      state_.viewport.scale != 1) {
    webView_->SetViewport(state_.viewport);
  }
  webView_->SetEmulation(EmulationFor(options));
  if (!options.style.empty()) webView_->AddStyleSheet(options.style);
  if (std::optional<render_protocol::StorageState> state =
          render_protocol::ReadStorageState(options.storage_state)) {
    const std::string seed = LocalStorageSeedScript(state->origins);
    if (!seed.empty()) webView_->AddFirstLoadScript(seed);
  }
  state_.url = std::string(url);
  webView_->PostDelayed(TimeoutDelay(options.timeout_ms), [this] { didTimeOut(); });
  const SessionSettings session = SessionSettingsFor(url, options);
  if (!UsesSession(session)) {
    loadPage();
    return;
  }
  // The page's first request must already find its cookies, proxy and TLS policy in place.
  webView_->SetUpSession(session, [this](absl::Status status) { didSetUpSession(status); });
}

void Renderer::didSetUpSession(const absl::Status& status) {
  if (ended()) return;
  if (!status.ok()) {
    Fail(status);
    return;
  }
  loadPage();
}

void Renderer::loadPage() {
  HttpRequest request{.url = state_.url, .headers = state_.options.headers};
  std::vector<BlockRule> blocked = render_protocol::ReadBlockRules(state_.options.block);
  networkLog_.SetBlockRules(blocked);
  state_.mainRequestSent = true;
  if (blocked.empty()) {
    webView_->LoadRequest(request);
  } else {
    // A request the filter would stop must not go out before the filter is there.
    webView_->InstallContentFilter(ContentBlockerRules(blocked),
                                   [this, request](absl::Status status) {
                                     if (ended()) return;
                                     if (!status.ok()) {
                                       Fail(status);
                                       return;
                                     }
                                     webView_->LoadRequest(request);
                                   });
  }
}

void Renderer::didTimeOut() {
  if (ended()) return;
  if (state_.options.on_timeout != "capture" || !state_.responseSent) {
    std::string waiting_for = waits_.empty() ? "" : waits_.back().waiting_for();
    if (waiting_for.empty()) waiting_for = steps_.waiting_for();
    Fail(absl::DeadlineExceededError(
        waiting_for.empty()
            ? "web-render helper timed out"
            : absl::StrCat("web-render helper timed out waiting for ", waiting_for)));
    return;
  }
  state_.timedOut = true;
  stopWaits();
  steps_.Stop();
  webView_->PostDelayed(kCaptureGrace, [this] {
    Fail(absl::DeadlineExceededError("web-render helper timed out, and so did its capture"));
  });
  // A serialization under way goes on; its end will say that the time-out passed.
  if (!state_.serializing) serializeDocument();
}

void Renderer::complete() {
  if (ended()) return;
  stopWaits();
  steps_.Stop();
  arrival_.Stop();
  screenWait_.Stop();
  Json message = render_protocol::EncodeComplete(state_.timedOut);
  // A parent that asked for certificate errors to be ignored learns which ones were.
  if (state_.options.ignore_tls_errors) {
    message[std::string(render_protocol::kCertificateErrorsMember)] =
        webView_->MainResourceTls().certificate_errors;
  }
  out_->WriteControl(message).IgnoreError();
  state_.done = true;
}

// Navigation ------------------------------------------------------------------------------------

bool Renderer::decidePolicyForNavigationAction(std::string_view url) {
  // Until the main response has come, every navigation is the main one or one of its redirects:
  // one the rules refuse ends the render, in the same words whether it was asked for or a
  // redirect led there.
  if (!state_.responseSent) {
    // The engine asks about a redirect before it reports it: every decision after the first one
    // is of a redirect.
    const bool redirected = !state_.mainUrl.empty();
    if (!redirected) state_.mainUrl = std::string(url);
    if (absl::Status allowed = render_failure::CheckMainNavigation(url, redirected);
        !allowed.ok()) {
      Fail(allowed, FailureKind::kPolicy);
      return false;
    }
  }
  const std::string scheme = UrlScheme(url);
  if (scheme == "about") return true;
  if (scheme != "http" && scheme != "https") return false;
  if (!state_.options.block_private_networks) return true;
  // An address or a localhost name is refused here, before anything goes out; a name goes on to
  // the engine's egress point, which resolves it once and refuses it there (web_engine.h).
  std::optional<absl::Status> verdict = CheckUrlHostWithoutLookup(url);
  if (!verdict.has_value() || verdict->ok()) return true;
  // Until the main response has come, every navigation is the main one or one of its redirects:
  // the render ends. A later one (a frame, a script's navigation) is only not made.
  if (!state_.responseSent) Fail(*verdict, FailureKind::kPolicy);
  return false;
}

bool Renderer::decidePolicyForNavigationResponse(const NavigationResponse& response) {
  // After the end nothing is reported, and there is no page left to show; while the page is
  // read, it is not replaced by the next one.
  if (ended() || (state_.serializing && response.is_main_frame)) return false;
  if (state_.responseSent || !response.is_main_frame || !response.is_http) return true;
  render_protocol::Response message{.final_url = response.url,
                                    .status_code = response.status_code,
                                    .headers = {},
                                    .redirect_count = state_.redirectCount};
  for (const auto& [name, value] : response.headers) {
    message.headers.emplace_back(absl::AsciiStrToLower(name), value);
  }
  if (!out_->WriteControl(render_protocol::EncodeResponse(message)).ok()) {
    state_.done = true;
    return false;
  }
  state_.responseSent = true;
  return true;
}

// The limit itself is still allowed: with max_redirects at 3, the fourth redirect fails the
// render, and with 0 the first one does. The count also goes out with the main response.
void Renderer::didReceiveServerRedirect() {
  ++state_.redirectCount;
  if (state_.redirectCount > state_.options.max_redirects) {
    Fail(absl::ResourceExhaustedError("web-render exceeded options.max_redirects"));
  }
}

void Renderer::runJavaScriptAlertPanel(std::string_view message) {
  if (state_.options.capture_console) consoleLog_.AddDialog("alert", message);
}

// Answers as if the user had pressed Cancel, so a page that waits for a dialog goes on without
// anyone there.
bool Renderer::runJavaScriptConfirmPanel(std::string_view message) {
  if (state_.options.capture_console) consoleLog_.AddDialog("confirm", message);
  return false;
}

std::optional<std::string> Renderer::runJavaScriptTextInputPanel(std::string_view prompt,
                                                                 std::string_view) {
  if (state_.options.capture_console) consoleLog_.AddDialog("prompt", prompt);
  return std::nullopt;
}

bool Renderer::createWebView(std::string_view) { return false; }

std::optional<Credential> Renderer::didReceiveAuthenticationChallenge(
    const AuthenticationChallenge& challenge) {
  if (ended() || state_.credentialAnswers >= kMaxCredentialAnswers) return std::nullopt;
  std::optional<Credential> answer = CredentialFor(challenge, state_.options, state_.url);
  if (answer.has_value()) ++state_.credentialAnswers;
  return answer;
}

void Renderer::didStartNavigation() {
  if (ended()) return;
  // The render's own load is the first; every later one is the page's, and a page that keeps
  // navigating is bounded like a chain of redirects. Once the page is being read, its next
  // document is refused at its response, and nothing here changes; the loads of the steps (a
  // "goto", a click on a link) are the steps' to follow.
  if (!arrival_.Started() || state_.stepsRunning) return;
  if (state_.serializing) {
    state_.navigatedWhileRead = true;
    return;
  }
  ++state_.redirectCount;
  if (state_.redirectCount > state_.options.max_redirects) {
    Fail(absl::ResourceExhaustedError("web-render exceeded options.max_redirects"));
    return;
  }
  stopWaits();
}

void Renderer::didCommitNavigation() {
  if (ended() || state_.serializing) return;
  arrival_.Committed();
}

void Renderer::didFinishNavigation() {
  if (ended() || state_.serializing) return;
  // Asked first: the arrival may start the steps, whose own loads are yet to come.
  const bool steps_load = state_.stepsRunning;
  arrival_.Finished();
  // A load the steps made ("goto").
  if (steps_load) steps_.DidFinishNavigation();
}

void Renderer::didArrive() {
  if (ended() || state_.serializing || state_.stepsRunning) return;
  stopWaits();
  state_.startedSerialization = true;
  RenderRequest options = state_.options;
  if (state_.scriptsRan) options.scripts.clear();
  const uint64_t generation = arrival_.generation();
  PageWaits& waits = waits_.emplace_back(webView_, &requests_);
  // With none of the waits asked for, this continues at once, from inside Start.
  waits.Start(options, [this, generation](absl::Status status) {
    didFinishWaits(generation, std::move(status));
  });
}

void Renderer::stopWaits() {
  if (waits_.empty()) return;
  state_.scriptsRan |= waits_.back().reached_scripts();
  waits_.back().Stop();
}

void Renderer::didFinishWaits(uint64_t generation, absl::Status status) {
  if (!status.ok()) {
    Fail(status);
    return;
  }
  if (!state_.options.steps.is_null() && !state_.stepsRan) {
    // The steps run once, on the first document whose waits ended, and follow the loads they
    // make themselves. The intake refused any list the reader does not take.
    state_.stepsRan = true;
    state_.stepsRunning = true;
    steps_.Start(render_protocol::ReadPageSteps(state_.options.steps)
                     .value_or(std::vector<render_protocol::PageStep>()),
                 state_.options, [this](absl::Status status) {
                   state_.stepsRunning = false;
                   didFinishSteps(arrival_.generation(), std::move(status));
                 });
    return;
  }
  didFinishSteps(generation, absl::OkStatus());
}

void Renderer::didFinishSteps(uint64_t generation, absl::Status status) {
  if (!status.ok()) {
    Fail(status);
    return;
  }
  // The load's own scripts get the request's settle time to change the page before it is read;
  // a document that began loading meanwhile is waited for instead.
  webView_->PostDelayed(absl::Milliseconds(state_.options.settle_ms), [this, generation] {
    if (generation == arrival_.generation()) serializeDocument();
  });
}

void Renderer::didStartResourceLoad(uint64_t id) { requests_.Started(id); }

void Renderer::didFinishResourceLoad(uint64_t id) { requests_.Finished(id); }

// Serialization ---------------------------------------------------------------------------------

void Renderer::serializeDocument() {
  // A capture at the time-out may have started it before the settle ended.
  if (ended() || state_.serializing) return;
  if (!state_.responseSent) {
    Fail(absl::UnavailableError("The page completed without an HTTP response"));
    return;
  }
  state_.serializing = true;
  webView_->EvaluateJavaScript(
      kSerializeScript, [this](ScriptResult result) { didEvaluateDocument(std::move(result)); });
}

void Renderer::didEvaluateDocument(ScriptResult result) {
  // A render that ended while the script ran (a time-out) must not send anything after its end.
  if (ended()) return;
  if (result.kind != ScriptResult::Kind::kString) {
    Fail(absl::InternalError(
        result.error_description.value_or("Cannot serialize rendered document")));
    return;
  }
  const Json document = Json::parse(result.string_value, nullptr, /*allow_exceptions=*/false,
                                    /*ignore_comments=*/false);
  if (!document.is_object() || !document.contains("html") || !document["html"].is_string() ||
      !document.contains("text") || !document["text"].is_string() || !document.contains("height") ||
      !document["height"].is_number()) {
    Fail(absl::InternalError("WebKit returned invalid document data"));
    return;
  }
  // A script can write a NUL into the document; a saved copy would hold it raw.
  const std::string html = ReplaceNuls(document["html"].get_ref<const std::string&>());
  const std::string text = ReplaceNuls(document["text"].get_ref<const std::string&>());
  if (html.size() > state_.options.max_body_bytes || text.size() > state_.options.max_body_bytes) {
    Fail(absl::ResourceExhaustedError("Rendered page output exceeds max_body_bytes"));
    return;
  }
  state_.documentHeight = ToInt64(std::ceil(document["height"].get<double>()));
  state_.outputHeight = std::max<int64_t>(
      kViewportHeight, std::min(int64_t{state_.options.image_screen_heights} * kViewportHeight,
                                state_.documentHeight));

  // The document's own URL, which a script or a meta refresh may have moved on from the main
  // response's.
  Json htmlMetadata = nullptr;
  if (document.contains("url") && document["url"].is_string()) {
    htmlMetadata = {{"document_url", document["url"]}};
  }
  // A page that moved on while it was read: what was read is the document it was leaving.
  if (state_.navigatedWhileRead) htmlMetadata["navigating"] = true;
  if (!sendArtifact(render_protocol::kHtmlRole, "text/plain", html, htmlMetadata)) return;
  if (!sendArtifact(render_protocol::kTextRole, "text/plain", text, nullptr)) return;
  if (state_.options.include_image) {
    planPicture();
  } else {
    printDocument();
  }
}

// Snapshot capture ------------------------------------------------------------------------------

void Renderer::printDocument() {
  if (ended()) return;
  if (!state_.options.pdf) {
    sendPageActivity();
    return;
  }
  // The intake refused any other shape, so the defaults only stand in for an absent member.
  const render_protocol::PdfOptions options =
      render_protocol::ReadPdfOptions(state_.options.pdf_options)
          .value_or(render_protocol::PdfOptions());
  webView_->PrintToPdf(
      options, [this](absl::StatusOr<std::string> pdf) { didPrintDocument(std::move(pdf)); });
}

void Renderer::didPrintDocument(absl::StatusOr<std::string> pdf) {
  if (ended()) return;
  if (!pdf.ok()) {
    Fail(pdf.status());
    return;
  }
  // The engine embeds each font whole; the glyphs the page shows are all a reader needs.
  *pdf = SubsetPdfFonts(*pdf);
  if (pdf->size() > state_.options.max_image_bytes) {
    Fail(absl::ResourceExhaustedError("Printed PDF exceeds max_image_bytes"));
    return;
  }
  if (!sendArtifact(render_protocol::kPdfRole, "application/pdf", *pdf, nullptr)) return;
  sendPageActivity();
}

// Returns false once the output can no longer be written, having set done without an error
// message; callers must then return and send nothing more.
bool Renderer::sendArtifact(std::string_view role, std::string_view mimetype, std::string_view data,
                            const Json& metadata) {
  if (!SendArtifact(*out_, role, mimetype, data, metadata).ok()) {
    state_.done = true;
    return false;
  }
  return true;
}

}  // namespace k27::web_render
