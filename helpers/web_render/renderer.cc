#include "helpers/web_render/renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "helpers/web_render/private_address.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using render_protocol::kSnapshotRole;

// ToInt64 converts a double from the page to a count of points. The page decides the value, so
// out-of-range values are pinned to the range rather than converted with undefined behaviour.
int64_t ToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

}  // namespace

std::string ScrollScript(int64_t y) {
  return absl::StrFormat("window.scrollTo(0, %d); window.scrollY;", y);
}

void Renderer::ApplyOptions(const RenderOptions& options) { state_.options = options; }

void Renderer::SetUp(std::string_view url, const RenderOptions& options) {
  // A user agent is a header value too: one that could end its field is not sent.
  if (!options.user_agent.empty() && IsSafeHeaderValue(options.user_agent)) {
    webView_->SetCustomUserAgent(options.user_agent);
  }
  webView_->LoadRequest({.url = std::string(url), .headers = options.headers});
  webView_->PostDelayed(TimeoutDelay(options.timeout_ms), [this] {
    Fail(absl::DeadlineExceededError("web-render helper timed out"));
  });
}

void Renderer::Fail(const absl::Status& status) {
  if (state_.done) return;
  webView_->StopLoading();
  WriteError(*out_, status);
  state_.done = true;
}

void Renderer::complete() {
  if (state_.done) return;
  out_->WriteControl(render_protocol::EncodeComplete()).IgnoreError();
  state_.done = true;
}

// Navigation ------------------------------------------------------------------------------------

bool Renderer::decidePolicyForNavigationAction(std::string_view url) {
  const std::string scheme = UrlScheme(url);
  if (scheme == "about") return true;
  if (scheme != "http" && scheme != "https") return false;
  if (!state_.options.block_private_networks) return true;
  absl::Status allowed = CheckUrlHost(url);
  if (allowed.ok()) return true;
  // Until the main response has come, every navigation is the main one or one of its redirects:
  // the render ends. A later one (a frame, a script's navigation) is only not made.
  if (!state_.responseSent) Fail(allowed);
  return false;
}

bool Renderer::decidePolicyForNavigationResponse(const NavigationResponse& response) {
  // After the end nothing is reported, and there is no page left to show.
  if (state_.done) return false;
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

void Renderer::didReceiveServerRedirect() {
  ++state_.redirectCount;
  if (state_.redirectCount > state_.options.max_redirects) {
    Fail(absl::ResourceExhaustedError("web-render exceeded options.max_redirects"));
  }
}

void Renderer::didFailNavigation(std::string_view description) {
  Fail(absl::UnavailableError(std::string(description)));
}

void Renderer::didFailProvisionalNavigation(std::string_view description) {
  Fail(absl::UnavailableError(std::string(description)));
}

void Renderer::webContentProcessDidTerminate() {
  Fail(absl::UnavailableError("WebKit content process terminated"));
}

void Renderer::runJavaScriptAlertPanel(std::string_view) {}

bool Renderer::runJavaScriptConfirmPanel(std::string_view) { return false; }

std::optional<std::string> Renderer::runJavaScriptTextInputPanel(std::string_view,
                                                                 std::string_view) {
  return std::nullopt;
}

bool Renderer::createWebView(std::string_view) { return false; }

void Renderer::didFinishNavigation() {
  if (state_.startedSerialization) return;
  state_.startedSerialization = true;
  // The load's own scripts get the request's settle time to change the page before it is read.
  webView_->PostDelayed(absl::Milliseconds(state_.options.settle_ms),
                        [this] { serializeDocument(); });
}

// Serialization ---------------------------------------------------------------------------------

void Renderer::serializeDocument() {
  if (state_.done) return;
  if (!state_.responseSent) {
    Fail(absl::UnavailableError("The page completed without an HTTP response"));
    return;
  }
  webView_->EvaluateJavaScript(
      kSerializeScript, [this](ScriptResult result) { didEvaluateDocument(std::move(result)); });
}

void Renderer::didEvaluateDocument(ScriptResult result) {
  // A render that ended while the script ran (a time-out) must not send anything after its end.
  if (state_.done) return;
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
  const std::string& html = document["html"].get_ref<const std::string&>();
  const std::string& text = document["text"].get_ref<const std::string&>();
  if (html.size() > state_.options.max_body_bytes || text.size() > state_.options.max_body_bytes) {
    Fail(absl::ResourceExhaustedError("Rendered page output exceeds max_body_bytes"));
    return;
  }
  state_.documentHeight = ToInt64(std::ceil(document["height"].get<double>()));
  state_.outputHeight = std::max<int64_t>(
      kViewportHeight, std::min(int64_t{state_.options.image_screen_heights} * kViewportHeight,
                                state_.documentHeight));

  if (!sendArtifact(render_protocol::kHtmlRole, "text/plain", html, nullptr)) return;
  if (!sendArtifact(render_protocol::kTextRole, "text/plain", text, nullptr)) return;
  if (state_.options.include_image) {
    captureTile(0);
  } else {
    complete();
  }
}

// Snapshot capture ------------------------------------------------------------------------------

void Renderer::captureTile(int64_t y) {
  if (state_.done) return;
  if (y >= state_.outputHeight) {
    encodeImage();
    return;
  }
  webView_->EvaluateJavaScript(ScrollScript(y),
                               [this, y](ScriptResult result) { didScroll(y, std::move(result)); });
}

void Renderer::didScroll(int64_t y, ScriptResult result) {
  if (state_.done) return;
  if (result.kind != ScriptResult::Kind::kNumber) {
    Fail(absl::InternalError(result.error_description.value_or("Cannot scroll rendered document")));
    return;
  }
  // std::round rounds halves away from zero: 719.5 is 720. The page reports what it likes; a
  // position beyond ±2^53 points means nothing, and pinning it keeps y − scrollY from overflowing.
  constexpr double kFarthest = 9007199254740992.0;
  const int64_t scrollY =
      ToInt64(std::clamp(std::round(result.number_value), -kFarthest, kFarthest));
  webView_->PostDelayed(kTilePause, [this, y, scrollY] { takeTileSnapshot(y, scrollY); });
}

void Renderer::takeTileSnapshot(int64_t y, int64_t scrollY) {
  if (state_.done) return;
  webView_->TakeSnapshot([this, y, scrollY](SnapshotResult result) {
    didTakeSnapshot(y, scrollY, std::move(result));
  });
}

void Renderer::didTakeSnapshot(int64_t y, int64_t scrollY, SnapshotResult result) {
  if (state_.done) return;
  if (!result.image.has_value()) {
    Fail(absl::InternalError(result.error_description.value_or("Cannot capture WebKit snapshot")));
    return;
  }
  const int64_t height = std::min(state_.outputHeight - y, kViewportHeight);
  const int64_t offset = y - scrollY;
  const int64_t sourceTop = offset < 0 ? 0 : std::min(offset, kViewportHeight - height);
  state_.tileImages.push_back(std::move(*result.image));
  state_.tileSourceTops.push_back(sourceTop);
  state_.tileDestinationTops.push_back(y);
  state_.tileHeights.push_back(height);
  captureTile(y + kViewportHeight);
}

// Composition and encoding ----------------------------------------------------------------------

void Renderer::encodeImage() {
  std::optional<RgbaImage> bitmap = RgbaImage::Allocate(kViewportWidth, state_.outputHeight);
  if (!bitmap.has_value()) {
    Fail(absl::InternalError("Cannot allocate snapshot bitmap"));
    return;
  }
  bitmap->Fill(255, 255, 255, 255);
  for (size_t i = 0; i < state_.tileImages.size(); ++i) {
    bitmap->CopyBand(state_.tileImages[i], state_.tileSourceTops[i], state_.tileDestinationTops[i],
                     state_.tileHeights[i]);
  }
  absl::StatusOr<std::string> png = EncodePng(*bitmap);
  bitmap.reset();
  if (!png.ok() || png->size() > state_.options.max_image_bytes) {
    Fail(absl::ResourceExhaustedError("Rendered PNG exceeds max_image_bytes"));
    return;
  }
  const Json metadata = {
      {"width", kViewportWidth},
      {"height", state_.outputHeight},
      {"tile_count", static_cast<uint64_t>(state_.tileImages.size())},
      {"pixel_scale", 1},
  };
  if (!sendArtifact(kSnapshotRole, "image/png", *png, metadata)) return;
  complete();
}

bool Renderer::sendArtifact(std::string_view role, std::string_view mimetype, std::string_view data,
                            const Json& metadata) {
  if (!SendArtifact(*out_, role, mimetype, data, metadata).ok()) {
    state_.done = true;
    return false;
  }
  return true;
}

}  // namespace k27::web_render
