// The `Renderer`: the state of the one render of a helper process, and the receiver of the web
// view's navigation and UI callbacks.
//
// It sets the page's session up before the load, decides which navigations may happen and which
// authentication challenges get the request's credentials, reports the main HTTP response as
// `response`, counts redirects, turns every engine failure into one `error`, serializes the
// document into the "html" and "text" artifacts, photographs the page in viewport-high tiles,
// composes and encodes them into the "snapshot" artifact, sends the store as the "cookies"
// artifact, and ends with `complete`:
//
//   Renderer renderer(engine.get(), &out);
//   renderer.ApplyOptions(options);
//   engine->SetClient(&renderer);
//   renderer.SetUp(url, options);
//   while (!renderer.done()) engine->RunLoopStep();
//
// Every end goes through `Fail` or `complete`, and the first one wins: once `done` is set,
// nothing more is written, by them or by any completion still in flight.
//
// Thread-safety: single-threaded, like the engine (web_engine.h). The engine and the sink must
// outlive the Renderer's use of them; the Renderer must outlive the engine's callbacks (tear the
// engine down before destroying it).

#ifndef HELPERS_WEB_RENDER_RENDERER_H_
#define HELPERS_WEB_RENDER_RENDERER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/web_render/image.h"
#include "helpers/web_render/options.h"
#include "helpers/web_render/output.h"
#include "helpers/web_render/web_engine.h"

namespace k27::web_render {

// The serialization expression: one JSON text with the document's HTML, its visible text and its
// height in points.
inline constexpr std::string_view kSerializeScript =
    "JSON.stringify({html: document.documentElement.outerHTML, text: ((document.body && "
    "document.body.innerText) || document.documentElement.innerText || "
    "document.documentElement.textContent || ''), height: "
    "Math.max(document.documentElement.scrollHeight, document.body ? document.body.scrollHeight : "
    "0, 720)})";

inline constexpr absl::Duration kTilePause = absl::Milliseconds(50);

// ScrollScript is the script that scrolls to `y` and gives the scroll position reached.
std::string ScrollScript(int64_t y);

// RendererState is everything that changes during a render, in one place.
struct RendererState {
  // done: the render has ended; once true it never returns to false.
  bool done = false;
  // responseSent: the `response` message was written in full (at most one is).
  bool responseSent = false;
  // startedSerialization: serialization was scheduled (at most once).
  bool startedSerialization = false;
  int64_t redirectCount = 0;
  // credentialAnswers counts the challenges answered with the request's credentials.
  int credentialAnswers = 0;
  // url is the page's, as SetUp was given it.
  std::string url;

  // The options, set once by ApplyOptions; until then the protocol's defaults.
  RenderOptions options;

  // Set by the serialization, before any artifact is sent.
  int64_t documentHeight = 0;
  int64_t outputHeight = 0;

  // One entry per captured tile, in the order of capture.
  std::vector<RgbaImage> tileImages;
  std::vector<int64_t> tileSourceTops;
  std::vector<int64_t> tileDestinationTops;
  std::vector<int64_t> tileHeights;
};

class Renderer : public WebEngineClient {
 public:
  // `webView` and `out` are not owned.
  Renderer(WebEngine* webView, FrameSink* out) : webView_(webView), out_(out) {}
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // ApplyOptions sets the options the render's steps read.
  void ApplyOptions(const RenderOptions& options);

  // SetUp applies the user agent, arms the time-out, sets up the page's session when the request
  // has one, and starts the GET request for `url` with the extra header fields. Call once, after
  // ApplyOptions and after the engine's client is set.
  void SetUp(std::string_view url, const RenderOptions& options);

  bool done() const { return state_.done; }
  const RendererState& state() const { return state_; }

  // Fail ends the render with an `error` of `status` (stopping the page first), unless it is done.
  // `status` is not OK; its code goes on the wire by name.
  void Fail(const absl::Status& status);
  // complete ends the render with `complete`, unless it is done.
  void complete();

  // The steps of the render, each continued in the completion of what it started.
  void serializeDocument();
  void captureTile(int64_t y);
  void encodeImage();
  // sendCookies reads the store and sends the "cookies" artifact, then completes.
  void sendCookies();

  // WebEngineClient.
  bool decidePolicyForNavigationAction(std::string_view url) override;
  bool decidePolicyForNavigationResponse(const NavigationResponse& response) override;
  void didReceiveServerRedirect() override;
  void didFailNavigation(std::string_view description) override;
  void didFailProvisionalNavigation(std::string_view description) override;
  void webContentProcessDidTerminate() override;
  void runJavaScriptAlertPanel(std::string_view message) override;
  bool runJavaScriptConfirmPanel(std::string_view message) override;
  std::optional<std::string> runJavaScriptTextInputPanel(std::string_view prompt,
                                                         std::string_view default_text) override;
  bool createWebView(std::string_view url) override;
  void didFinishNavigation() override;
  std::optional<Credential> didReceiveAuthenticationChallenge(
      const AuthenticationChallenge& challenge) override;

 private:
  void didSetUpSession(const absl::Status& status);
  void loadPage();
  // finishArtifacts goes on after the last artifact of the page: the cookies when asked for, else
  // `complete`.
  void finishArtifacts();
  void didGetCookies(absl::StatusOr<std::vector<SessionCookie>> cookies);
  void didEvaluateDocument(ScriptResult result);
  void didScroll(int64_t y, ScriptResult result);
  void takeTileSnapshot(int64_t y, int64_t scrollY);
  void didTakeSnapshot(int64_t y, int64_t scrollY, SnapshotResult result);
  // sendArtifact writes one artifact; a failed write ends the render without a message.
  bool sendArtifact(std::string_view role, std::string_view mimetype, std::string_view data,
                    const Json& metadata);

  WebEngine* webView_;
  FrameSink* out_;
  RendererState state_;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_RENDERER_H_
