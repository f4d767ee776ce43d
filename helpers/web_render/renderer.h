// The `Renderer`: the state of the one render of a helper process, and the receiver of the web
// view's navigation and UI callbacks.
//
// It sets the page's session up before the load, decides which navigations may happen and which
// authentication challenges get the request's credentials, reports the main HTTP response as
// `response`, counts redirects, turns every engine failure into one `error`, runs the waits the
// request asks for after the load (page_waits.h), serializes the document into the "html" and
// "text" artifacts, photographs the page in viewport-high tiles, composes and encodes them into
// the "snapshot" artifact, prints it into the "pdf" artifact, sends what the page did ("network",
// "console") and the store ("cookies") when the request asks for them, and ends with `complete`
// (or, at a time-out of `on_timeout` "capture", reads the page as it is and ends with `complete`
// saying so):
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
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/web_render/capture_plan.h"
#include "helpers/web_render/document_script.h"
#include "helpers/web_render/image.h"
#include "helpers/web_render/output.h"
#include "helpers/web_render/page_arrival.h"
#include "helpers/web_render/page_waits.h"
#include "helpers/web_render/request_counter.h"
#include "helpers/web_render/screen_wait.h"
#include "helpers/web_render/steps.h"
#include "helpers/web_render/web_engine.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/storage_state.h"

namespace k27::web_render {

inline constexpr absl::Duration kTilePause = absl::Milliseconds(50);

// kCaptureGrace is how long a render of `on_timeout` "capture" may still take to read and send
// the page once its time-out has passed; the client's deadline leaves room for it.
inline constexpr absl::Duration kCaptureGrace = absl::Seconds(5);

// ToInt64 converts a number the page gave to a count of points. The page decides the value, so a
// value out of range is pinned to the range rather than converted with undefined behaviour.
int64_t ToInt64(double value);

// ScrollScript is the script that scrolls to `y` and gives the scroll position reached.
std::string ScrollScript(int64_t y);

// PictureScript is the script run before the tiles of a picture that needs to know more of the
// page than its serialization said: it scrolls to the top, puts fixed and sticky elements where
// they stand there when `settle` is set (so that each appears once, whole, and covers nothing of
// later tiles), and gives one JSON text with the document's height and, for a non-empty
// `selector`, the border box of the first element it matches (null for none) or `invalid` for a
// selector the engine cannot read.
std::string PictureScript(bool settle, std::string_view selector);

// RendererState is everything that changes during a render, in one place.
struct RendererState {
  // done: the render has ended; once true it never returns to false.
  bool done = false;
  // responseSent: the `response` message was written in full (at most one is).
  bool responseSent = false;
  // startedSerialization: the waits began for a document that arrived (page_arrival.h).
  bool startedSerialization = false;
  // scriptsRan: the waits of an earlier document got to the request's scripts, which run once
  // whatever they navigate to.
  bool scriptsRan = false;
  // stepsRan: the request's steps began (they run once); stepsRunning: they have not ended yet,
  // and follow the loads they make themselves.
  bool stepsRan = false;
  bool stepsRunning = false;
  // serializing: the serialization script was started (at most once).
  bool serializing = false;
  // navigatedWhileRead: the page started a navigation of its own while it was being read, which
  // was refused; its html says so.
  bool navigatedWhileRead = false;
  // timedOut: the time-out passed in a render of `on_timeout` "capture" that goes on to read the
  // page; its `complete` says so.
  bool timedOut = false;
  // A failed page's evidence (Fail): `failing` while it is gathered, `failure` the error that
  // follows it. activitySent: the network and console artifacts went out already, whole.
  bool failing = false;
  absl::Status failure;
  FailureKind failureKind = FailureKind::kNone;
  // evidence are the network and console logs as they were when the page failed, by role.
  std::vector<std::pair<std::string_view, Json>> evidence;
  bool activitySent = false;
  // contentProcessEnded: the page's process is gone, and no picture of it can be had.
  bool contentProcessEnded = false;
  int64_t redirectCount = 0;
  // mainRequestSent: the main request was handed to the engine.
  bool mainRequestSent = false;
  // mainUrl is the URL of the first navigation decided, the main request's as the engine spells
  // it; every other one before the main response is one of its redirects.
  std::string mainUrl;
  // credentialAnswers counts the challenges answered with the request's credentials.
  int credentialAnswers = 0;
  // url is the page's, as SetUp was given it.
  std::string url;

  // The options, set once by ApplyOptions; until then the protocol's defaults.
  sdk::http::render_protocol::RenderRequest options;

  // Set by the serialization, before any artifact is sent.
  int64_t documentHeight = 0;
  int64_t outputHeight = 0;

  // The view's size, from the options; the picture's region, once planned.
  Viewport viewport;
  PictureRegion region;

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
  void ApplyOptions(const sdk::http::render_protocol::RenderRequest& options);

  // SetUp applies the user agent, arms the time-out, sets up the page's session when the request
  // has one, and starts the GET request for `url` with the extra header fields. Call once, after
  // ApplyOptions and after the engine's client is set.
  void SetUp(std::string_view url, const sdk::http::render_protocol::RenderRequest& options);

  bool done() const { return state_.done; }
  // ended: the render has ended, or is only sending the evidence of its failure.
  bool ended() const { return state_.done || state_.failing; }
  const RendererState& state() const { return state_; }

  // Fail ends the render with an `error` of `status` and `kind` (stopping the page first),
  // unless it has ended. `status` is not OK; its code goes on the wire by name. After the main
  // response, the evidence the request asked for and did not get yet goes first, each artifact's
  // `artifact_begin` (and the JSON of "network" and "console") saying `incomplete`: the picture
  // of the viewport as the page stood (with `include_image`, for a page that failed before it was
  // read, when the engine gives one within `kCaptureGrace`), then the network and console logs as
  // far as they went. Once the helper's memory watch has ended the page's processes, every
  // failure is that one: the engine's next word after such a kill may be any of its own.
  void Fail(const absl::Status& status, FailureKind kind = FailureKind::kNone);
  // WatchMemory tells the render its memory cap, `cap_mib`, and how to learn that the helper's
  // watch went over it; until it is called, nothing is over any cap.
  void WatchMemory(int64_t cap_mib, absl::AnyInvocable<bool() const> exceeded);
  // complete ends the render with `complete`, unless it is done.
  void complete();

  // The steps of the render, each continued in the completion of what it started.
  void serializeDocument();
  void planPicture();
  // captureTile photographs the tile that starts at device row `y` of the document.
  void captureTile(int64_t y);
  void encodeImage();
  // printDocument sends the "pdf" artifact when the request asks for it, then goes on with
  // `sendPageActivity`.
  void printDocument();
  // sendPageActivity sends the artifacts of what the page did that the request asked for, then
  // goes on with `finishArtifacts`.
  void sendPageActivity();
  // sendScriptResults sends the "script_results" artifact when the request asks for it.
  bool sendScriptResults();
  // sendCookies reads the store and sends the "cookies" artifact, then goes on with
  // `sendStorageState`.
  void sendCookies();
  // sendStorageState sends the "storage_state" artifact when the request asks for it (the store's
  // cookies and the main frame's localStorage, session.h `StorageStateAfter`), then completes.
  void sendStorageState();

  // WebEngineClient.
  bool decidePolicyForNavigationAction(std::string_view url) override;
  bool decidePolicyForNavigationResponse(const NavigationResponse& response) override;
  void didReceiveServerRedirect() override;
  void didFailNavigation(const LoadError& error) override;
  void didFailProvisionalNavigation(const LoadError& error) override;
  void webContentProcessDidTerminate(WebProcessEnd reason) override;
  void runJavaScriptAlertPanel(std::string_view message) override;
  bool runJavaScriptConfirmPanel(std::string_view message) override;
  std::optional<std::string> runJavaScriptTextInputPanel(std::string_view prompt,
                                                         std::string_view default_text) override;
  bool createWebView(std::string_view url) override;
  void didStartNavigation() override;
  void didCommitNavigation() override;
  void didFinishNavigation() override;
  void didStartResourceLoad(uint64_t id) override;
  void didFinishResourceLoad(uint64_t id) override;

 private:
  // IsRedirectOfTheMainRequest tells whether a failed main load of `url` was a redirect's.
  bool IsRedirectOfTheMainRequest(std::string_view url) const;
  // didTimeOut ends the render at its time-out, or, for `on_timeout` "capture" once the response
  // is there, reads the page as it is.
  void didTimeOut();
  // didArrive starts the waits (page_waits.h) for the document that has arrived; didFinishWaits
  // continues after them with the steps (steps.h), when the request has some and they have not
  // run, and didFinishSteps after those with the settle, unless another document has started
  // loading since `generation`.
  void didArrive();
  void didFinishWaits(uint64_t generation, absl::Status status);
  void didFinishSteps(uint64_t generation, absl::Status status);
  // stopWaits ends the waits of the document before, if any.
  void stopWaits();
  std::optional<Credential> didReceiveAuthenticationChallenge(
      const AuthenticationChallenge& challenge) override;

 private:
  void didSetUpSession(const absl::Status& status);
  // The evidence of a failed page (Fail).
  bool WantsEvidence() const;
  bool WantsFailedPicture() const;
  void photographFailedPage();
  void sendEvidenceAndError();
  void loadPage();
  // finishArtifacts goes on after the last artifact of the page: the cookies when asked for, else
  // `complete`.
  void finishArtifacts();
  void didGetCookies(absl::StatusOr<std::vector<SessionCookie>> cookies);
  void didReadStorage(const sdk::http::render_protocol::StorageState& storage);
  void didEvaluateDocument(ScriptResult result);
  void didPreparePicture(ScriptResult result);
  void startTiles(const PageFacts& page);
  void didScroll(int64_t y, ScriptResult result);
  void takeTileSnapshot(int64_t y, int64_t scrollY);
  void didTakeSnapshot(int64_t y, int64_t scrollY, SnapshotResult result);
  void didPrintDocument(absl::StatusOr<std::string> pdf);
  // sendArtifact writes one artifact; a failed write ends the render without a message.
  bool sendArtifact(std::string_view role, std::string_view mimetype, std::string_view data,
                    const Json& metadata);

  WebEngine* webView_;
  FrameSink* out_;
  RendererState state_;
  RequestCounter requests_;
  PageArrival arrival_{webView_, [this] { didArrive(); }};
  // The waits of each document that arrived, the last one current. The engine may still deliver
  // completions of those stopped, so each lives as long as the Renderer.
  std::deque<PageWaits> waits_;
  StepRunner steps_{webView_, &requests_};
  // What each screen of the picture waits for before it is photographed.
  ScreenWait screenWait_{webView_, &requests_};
  // What the page did, recorded while it loads when the request asks for it.
  NetworkLog networkLog_;
  ConsoleLog consoleLog_;
  // The helper's memory watch, as WatchMemory gave it.
  MemoryCap memoryCap_;
  absl::AnyInvocable<bool() const> memoryExceeded_;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_RENDERER_H_
