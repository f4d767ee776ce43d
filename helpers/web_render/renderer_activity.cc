// The Renderer's artifacts of what the page did and of its session (the network and console
// logs, the scripts' results, the cookies, the storage state), and the evidence a page that failed
// sends before its error. The Renderer's other steps are in renderer.cc.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/session.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/session_options.h"
#include "sdk/http/render/storage_state.h"

namespace k27::web_render {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using render_protocol::kSnapshotRole;

// The evidence of a failed page --------------------------------------------------------------

bool Renderer::WantsEvidence() const {
  // `activitySent` turns true as soon as `sendPageActivity` starts, so a failure while those
  // artifacts go out, such as a console log over the limit, sends no second copy of them.
  return state_.responseSent && !state_.activitySent &&
         (state_.options.capture_network || state_.options.capture_console || WantsFailedPicture());
}

bool Renderer::WantsFailedPicture() const {
  // Once the page was read, its own picture or print is what failed, and the html is there.
  return state_.responseSent && state_.options.include_image && !state_.serializing &&
         !state_.contentProcessEnded;
}

void Renderer::photographFailedPage() {
  // The engine may never answer a page that spins; the error goes out all the same.
  webView_->PostDelayed(kCaptureGrace, [this] { sendEvidenceAndError(); });
  // This completion and the timer above race, and both lead to `sendEvidenceAndError`. The first
  // to get there ends the render, and the other finds `done` set and writes nothing.
  webView_->TakeSnapshot([this](SnapshotResult result) {
    // The test is on `done` and not on `ended()`, which is also true while a failure's evidence is
    // being gathered and would drop the picture.
    if (state_.done) return;
    if (result.image.has_value()) {
      absl::StatusOr<std::string> png = EncodePng(*result.image);
      // A picture that cannot be encoded or is larger than `max_image_bytes` is left out; the logs
      // and the error still follow. A size equal to the limit passes.
      if (png.ok() && png->size() <= state_.options.max_image_bytes) {
        // A whole scale is written as an integer and any other as it is: 2.0 equals its floor and
        // goes out as 2, while 1.5 has the floor 1 and stays 1.5.
        const Json metadata = {
            {"width", result.image->width()},
            {"height", result.image->height()},
            {"tile_count", 1},
            {"pixel_scale", state_.viewport.scale == std::floor(state_.viewport.scale)
                                ? Json(static_cast<int64_t>(state_.viewport.scale))
                                : Json(state_.viewport.scale)},
            {std::string(render_protocol::kIncompleteMember), true}};
        // A failed write has already ended the render without a message, so neither the logs nor
        // the error may follow it.
        if (!sendArtifact(kSnapshotRole, "image/png", *png, metadata)) return;
      }
    }
    sendEvidenceAndError();
  });
}

void Renderer::sendEvidenceAndError() {
  if (state_.done) return;
  // The loop takes each log by reference and marks it in place. The mark goes both into the JSON
  // and into the artifact's metadata, so a reader of either one sees that the log stops early.
  for (auto& [role, json] : state_.evidence) {
    json[std::string(render_protocol::kIncompleteMember)] = true;
    absl::StatusOr<std::string> text = DumpJson(json, "an artifact");
    // Evidence that cannot be sent whole is left out; the error says what ended the page.
    if (!text.ok() || text->size() > state_.options.max_body_bytes) continue;
    if (!sendArtifact(role, "application/json", *text,
                      {{std::string(render_protocol::kIncompleteMember), true}})) {
      return;
    }
  }
  // The error is the one that started the failure, kept in the state while the evidence went out.
  // It must come last, because setting `done` right after it silences the other of the timer and
  // the snapshot.
  WriteError(*out_, state_.failure, state_.failureKind);
  state_.done = true;
}

void Renderer::finishArtifacts() {
  // Both ways lead to `sendStorageState`, since `didGetCookies` goes on there after its own
  // artifact. The "cookies" artifact therefore precedes "storage_state", and `complete` is reached
  // from that one method.
  if (state_.options.return_cookies) {
    sendCookies();
  } else {
    sendStorageState();
  }
}

// Cookies ---------------------------------------------------------------------------------------

void Renderer::sendCookies() {
  if (ended()) return;
  webView_->GetCookies([this](absl::StatusOr<std::vector<SessionCookie>> cookies) {
    didGetCookies(std::move(cookies));
  });
}

void Renderer::didGetCookies(absl::StatusOr<std::vector<SessionCookie>> cookies) {
  // The store answers later, and the render may have timed out or failed in between, so the check
  // made before the read is repeated here.
  if (ended()) return;
  if (!cookies.ok()) {
    Fail(cookies.status());
    return;
  }
  absl::StatusOr<std::string> json =
      DumpJson(render_protocol::EncodeCookies(*cookies), "the page's cookies");
  if (!json.ok()) {
    // Only the message of the encoding failure is kept; its code is replaced by an internal error,
    // unlike a failed read of the store, whose status goes to `Fail` unchanged.
    Fail(absl::InternalError(json.status().message()));
    return;
  }
  // The limit applies to the serialized JSON text, not to the cookies' own values, and a text of
  // exactly `max_body_bytes` is still sent.
  if (json->size() > state_.options.max_body_bytes) {
    Fail(absl::ResourceExhaustedError("The page's cookies exceed max_body_bytes"));
    return;
  }
  if (!sendArtifact(render_protocol::kCookiesRole, "application/json", *json, nullptr)) return;
  sendStorageState();
}

// The storage state ----------------------------------------------------------------------------

void Renderer::sendStorageState() {
  if (ended()) return;
  if (!state_.options.return_storage_state) {
    complete();
    return;
  }
  // The store is read here even if `sendCookies` has just read it, so the two artifacts can differ
  // when the page changes a cookie in between.
  webView_->GetCookies([this](absl::StatusOr<std::vector<SessionCookie>> cookies) {
    if (ended()) return;
    if (!cookies.ok()) {
      Fail(cookies.status());
      return;
    }
    // The cookies move into this completion to outlive the outer one; it is `mutable` so that they
    // can be moved on once more to `StorageStateAfter`.
    webView_->EvaluateJavaScript(kReadLocalStorageScript, [this, cookies = *std::move(cookies)](
                                                              ScriptResult result) mutable {
      if (ended()) return;
      // The script is expected to give JSON text. Any other kind of result becomes a null value,
      // and text that does not parse becomes a discarded value instead of an exception.
      const Json page = result.kind == ScriptResult::Kind::kString
                            ? Json::parse(result.string_value, nullptr,
                                          /*allow_exceptions=*/false,
                                          /*ignore_comments=*/false)
                            : Json();
      didReadStorage(StorageStateAfter(state_.options, std::move(cookies), page));
    });
  });
}

void Renderer::didReadStorage(const render_protocol::StorageState& storage) {
  absl::StatusOr<std::string> json =
      DumpJson(render_protocol::EncodeStorageState(storage), "the storage state");
  if (!json.ok()) {
    Fail(absl::InternalError(json.status().message()));
    return;
  }
  if (json->size() > state_.options.max_body_bytes) {
    Fail(absl::ResourceExhaustedError("The storage state exceeds max_body_bytes"));
    return;
  }
  if (!sendArtifact(render_protocol::kStorageStateRole, "application/json", *json, nullptr)) {
    return;
  }
  complete();
}

// What the page did ----------------------------------------------------------------------------

void Renderer::sendPageActivity() {
  // This has to be set before the first artifact is tried: the `Fail` calls below would otherwise
  // find the evidence still wanted and send the logs again.
  state_.activitySent = true;
  std::vector<std::pair<std::string_view, Json>> artifacts;
  if (state_.options.capture_network) {
    artifacts.emplace_back(render_protocol::kNetworkRole, networkLog_.ToJson());
  }
  if (state_.options.capture_console) {
    artifacts.emplace_back(render_protocol::kConsoleRole, consoleLog_.ToJson());
  }
  // The artifacts go out one by one, so a console log over the limit ends the render after the
  // network artifact has already been written whole.
  for (const auto& [role, json] : artifacts) {
    absl::StatusOr<std::string> text = DumpJson(json, "an artifact");
    if (!text.ok()) {
      Fail(absl::InternalError(text.status().message()));
      return;
    }
    if (text->size() > state_.options.max_body_bytes) {
      Fail(absl::ResourceExhaustedError(
          absl::StrCat("The ", std::string(role), " artifact exceeds max_body_bytes")));
      return;
    }
    if (!sendArtifact(role, "application/json", *text, nullptr)) return;
  }
  // False means the render has already ended, through `Fail` or a failed write, so the cookies
  // must not be started.
  if (!sendScriptResults()) return;
  finishArtifacts();
}

bool Renderer::sendScriptResults() {
  // Results nobody asked for count as success, so that the caller goes on to the cookies and the
  // storage state.
  if (!state_.options.return_script_results) return true;
  Json results = Json::array();
  // The scripts ran in the waits of one document (they run once), whichever it was.
  for (const PageWaits& waits : waits_) {
    for (const Json& value : waits.script_results()) results.push_back(value);
  }
  // The steps follow the waits, and their results are appended in that order: scripts giving 1 and
  // 2 in the waits and 3 in a step make [1,2,3].
  for (const Json& value : steps_.script_results()) results.push_back(value);
  absl::StatusOr<std::string> text = DumpJson(results, "the scripts' results");
  if (!text.ok()) {
    Fail(absl::InternalError(text.status().message()));
    return false;
  }
  if (text->size() > state_.options.max_body_bytes) {
    Fail(absl::ResourceExhaustedError("The script_results artifact exceeds max_body_bytes"));
    return false;
  }
  return sendArtifact(render_protocol::kScriptResultsRole, "application/json", *text, nullptr);
}

}  // namespace k27::web_render
