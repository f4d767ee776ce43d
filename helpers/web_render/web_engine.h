// The platform services that the web-render helper's `Renderer` relies on, as a small interface.
//
// A `WebPlatform` stands for the whole platform (the window server, the application object, the
// engine library); it makes a `WebEngine` for each page, which is one web view of 1280 × 720
// points (or the request's viewport) hosted in an offscreen window, with a non-persistent data
// store of its own that no other engine sees, a content process of its own, and JavaScript unable
// to open windows.
// The engine reports what happens in the page to its `WebEngineClient` (the `Renderer`), and runs
// delayed tasks and completions on its own loop, stepped by `RunLoopStep`:
//
//   ASSIGN_OR_RETURN(std::unique_ptr<WebEngine> engine, platform.CreateEngine(StartSettings()));
//   engine->WaitForInput(command_fd);           // the engine starts while the command comes
//   Renderer renderer(engine.get(), &sink);
//   engine->SetClient(&renderer);
//   engine->LoadRequest({.url = url});
//   while (!renderer.done()) engine->RunLoopStep();
//   engine->Teardown();
//
// Two implementations exist: the WebKitGTK engine (webkitgtk/) and a scripted engine for tests
// (testing/). No GTK or WebKit header is included outside the folder of the first.
//
// Thread-safety: single-threaded. Every call, callback, completion and delayed task happens on the
// thread that created the engine, one at a time; completions and callbacks arrive only from inside
// `RunLoopStep`, never from inside the call that started them.

#ifndef HELPERS_WEB_RENDER_WEB_ENGINE_H_
#define HELPERS_WEB_RENDER_WEB_ENGINE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "helpers/web_render/console_log.h"
#include "helpers/web_render/failure_classification.h"
#include "helpers/web_render/image.h"
#include "helpers/web_render/network_log.h"
#include "helpers/web_render/start_settings.h"
#include "sdk/http/render/pdf_options.h"
#include "sdk/http/render/session_options.h"

namespace k27::web_render {

// The web view's viewport until `SetViewport` says otherwise, in points.
inline constexpr int64_t kViewportWidth = 1280;
inline constexpr int64_t kViewportHeight = 720;

// Viewport is the web view's size in CSS pixels and the device pixels each of them takes.
struct Viewport {
  int64_t width = kViewportWidth;
  int64_t height = kViewportHeight;
  double scale = 1;

  // The viewport in device pixels: the size of a snapshot.
  int64_t device_width() const { return static_cast<int64_t>(width * scale + 0.5); }
  int64_t device_height() const { return static_cast<int64_t>(height * scale + 0.5); }
};

// PageEmulation is who the page is shown to (emulation.h says how a request's members make it).
struct PageEmulation {
  // locale, a language tag, is navigator.language and languages, Intl's default locale and the
  // Accept-Language of every request.
  std::string locale = "en-US";
  // color_scheme is "light" or "dark" for prefers-color-scheme; empty: the engine's.
  std::string color_scheme;
  // reduced_motion makes prefers-reduced-motion match "reduce".
  bool reduced_motion = false;
  // media is the CSS media type, "screen" or "print"; empty: the engine's (screen, print when
  // printing).
  std::string media;
  // transparent: the view paints nothing behind the page, and its snapshots keep that.
  bool transparent = false;
};

// HeaderList is a list of HTTP header fields, in order, as (name, value) pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// HttpRequest is the main navigation: a GET request for `url` with extra header fields.
struct HttpRequest {
  std::string url;
  // headers are added in order; a repeated name (compared without case) has already been merged
  // into one field whose values are joined by ",".
  HeaderList headers;
};

// NavigationResponse is the response on which the engine asks for a decision.
struct NavigationResponse {
  // is_main_frame is true for the main resource of the main frame only.
  bool is_main_frame = false;
  // is_http is true when the response came from HTTP(S); the other members below are then set.
  bool is_http = false;
  // url is the absolute URL of the response, after all redirects.
  std::string url;
  int64_t status_code = 0;
  // headers hold each field name once (as the server spelled it), in the order the engine keeps
  // them; repeated fields are joined by ", ".
  HeaderList headers;
};

// ScriptResult is the outcome of one JavaScript evaluation.
struct ScriptResult {
  enum class Kind {
    kString,  // `string_value` holds the UTF-8 text, up to its first NUL character
    kNumber,  // `number_value` holds the number
    kOther,   // a value of any other type (undefined, null, an object...)
    kError,   // the evaluation failed; `error_description` may hold the engine's text
  };
  Kind kind = Kind::kOther;
  std::string string_value;
  double number_value = 0;
  // error_description is the engine's localized description of a failure, when it gave one.
  std::optional<std::string> error_description;
};

// InputEvent is one gesture of a person at the view, delivered as the window system would deliver
// it, so that the page sees `isTrusted` true. Coordinates are CSS pixels of the viewport.
struct InputEvent {
  enum class Kind {
    kMove,   // the pointer moves to (x, y)
    kClick,  // the pointer moves to (x, y), and the primary button is pressed and released there
    kKey,    // `key` is pressed and released: a name such as "Enter", "Tab", "Escape",
             // "ArrowDown", "Backspace", or one character
    kText,   // each character of `text` is typed, as key presses
  };
  Kind kind = Kind::kMove;
  double x = 0;
  double y = 0;
  std::string key;
  std::string text;
};

// SnapshotResult is the outcome of one snapshot of the visible viewport.
struct SnapshotResult {
  // image is the viewport, `Viewport::device_width()` × `device_height()` pixels, when the
  // snapshot succeeded.
  std::optional<RgbaImage> image;
  // error_description is the engine's localized description of a failure, when it gave one.
  std::optional<std::string> error_description;
};

// The page's session --------------------------------------------------------------------------

// SessionCookie is one cookie of the view's store; its `domain` is never empty here.
using SessionCookie = ::k27::sdk::http::render_protocol::Cookie;

// SessionSettings is what the view's store and network are set up with before the main load.
struct SessionSettings {
  std::vector<SessionCookie> cookies;
  // ignore_tls_errors accepts certificates that fail verification.
  bool ignore_tls_errors = false;
  // proxy_url, when not empty, is the proxy for every scheme, but for the hosts of proxy_bypass.
  std::string proxy_url;
  std::vector<std::string> proxy_bypass;
  // block_private_networks sends every request of the page through an egress point of the
  // engine's own, its only proxy, which resolves each name once, refuses a host that is, or
  // resolves to, an address inside the machine or its network (private_address.h) and one whose
  // name does not resolve, and connects to the very address it checked, through proxy_url (but
  // for the hosts of proxy_bypass; a proxy_url inside is refused too) or else the system's proxy.
  // The engine itself then never resolves a name nor connects anywhere else.
  bool block_private_networks = false;
};

// AuthenticationChallenge is an HTTP authentication challenge of a server (or a proxy).
struct AuthenticationChallenge {
  // origin is the scheme, host and port of the server that challenged.
  ::k27::sdk::http::render_protocol::Origin origin;
  // is_http_scheme: Basic, Digest, NTLM or Negotiate; not a client-certificate or trust request.
  bool is_http_scheme = false;
  bool is_for_proxy = false;
  // is_retry: credentials given for the same challenge were refused.
  bool is_retry = false;
};

// Credential is a user name and password to answer a challenge with.
struct Credential {
  std::string username;
  std::string password;
};

// TlsState is what the main resource's TLS connection was, once the page has loaded.
struct TlsState {
  // certificate_errors name each verification failure of its certificate ("unknown-ca",
  // "bad-identity", ...); empty when it passed or the page is not https.
  std::vector<std::string> certificate_errors;
};

// WebEngineClient receives the web view's navigation and UI callbacks. The `Renderer` is the one
// implementation; the method names are those of its design. All calls come from inside
// `WebEngine::RunLoopStep`.
class WebEngineClient {
 public:
  virtual ~WebEngineClient() = default;

  // Navigation decisions. Return true to allow, false to cancel. The action decision is asked for
  // every navigation of every frame, and for requests to open a new window.
  virtual bool decidePolicyForNavigationAction(std::string_view url) = 0;
  virtual bool decidePolicyForNavigationResponse(const NavigationResponse& response) = 0;

  // didStartNavigation reports that the main frame began loading a document: the render's own
  // request first, then each navigation the page makes itself (a script's `location`, a form, a
  // meta refresh, the history), but not a move within the document (a fragment, pushState).
  // didCommitNavigation reports that the load's document replaced the one before.
  virtual void didStartNavigation() = 0;
  virtual void didCommitNavigation() = 0;
  // didReceiveServerRedirect reports one server redirect of the main navigation.
  virtual void didReceiveServerRedirect() = 0;
  // didFailProvisionalNavigation and didFailNavigation report a failure of the main frame's load
  // before and after it was committed, with the engine's error (its localized description, the
  // URL that failed, what kind of error it is) and the refusal of its host when the engine's
  // egress point refused it.
  virtual void didFailProvisionalNavigation(const LoadError& error) = 0;
  virtual void didFailNavigation(const LoadError& error) = 0;
  // webContentProcessDidTerminate reports that the engine's content process ended, and the
  // engine's reason.
  virtual void webContentProcessDidTerminate(WebProcessEnd reason) = 0;
  // didFinishNavigation reports that the main frame finished loading; it is not reported for a
  // load that failed. A load stopped after its commit (by `window.stop()`, or by the page's next
  // navigation) is no failure: its document stands, and its end is reported as a finish.
  virtual void didFinishNavigation() = 0;

  // Page dialogs. The engine holds the page until the call returns with the answer.
  virtual void runJavaScriptAlertPanel(std::string_view message) = 0;
  virtual bool runJavaScriptConfirmPanel(std::string_view message) = 0;
  // runJavaScriptTextInputPanel returns the text typed, or nullopt for a cancelled prompt.
  virtual std::optional<std::string> runJavaScriptTextInputPanel(std::string_view prompt,
                                                                 std::string_view default_text) = 0;
  // createWebView asks for a pop-up window; returning false creates none.
  virtual bool createWebView(std::string_view url) = 0;

  // The page's resource loads (the main document, its subresources, fetches and requests of every
  // frame) as the engine sees them, each named by an `id` of its own: every load reported started
  // is reported finished exactly once, whether it succeeded or failed, unless the engine is torn
  // down first.
  virtual void didStartResourceLoad(uint64_t id) = 0;
  virtual void didFinishResourceLoad(uint64_t id) = 0;
  // didReceiveAuthenticationChallenge asks what to answer a challenge with; nullopt goes on
  // without credentials, so that the server's own answer (a 401 page) loads.
  virtual std::optional<Credential> didReceiveAuthenticationChallenge(
      const AuthenticationChallenge& challenge) = 0;
};

// WebEngine is one web view in an offscreen window, with the loop that drives it.
class WebEngine {
 public:
  virtual ~WebEngine() = default;

  // SetClient names the receiver of the callbacks. `client` must outlive the engine or the next
  // `SetClient`; until it is set, no callback is delivered.
  virtual void SetClient(WebEngineClient* client) = 0;

  // SetCustomUserAgent replaces the engine's own user agent with `user_agent`, which is not empty.
  virtual void SetCustomUserAgent(std::string_view user_agent) = 0;

  // SetViewport sizes the view to `viewport` (1280 × 720 at a scale of 1 until it is called);
  // called before `LoadRequest`. The page lays out at the viewport's CSS size, and its `screen`
  // is that size too. The engine's start settings give the page its `devicePixelRatio`
  // (`device_scale`); a zoom makes up a fractional factor, so that the snapshot has the
  // viewport's device pixels.
  virtual void SetViewport(const Viewport& viewport) = 0;
  // SetEmulation tells the page who it is shown to; called once, before `LoadRequest`. The
  // preferences of the person (colour scheme, motion) are the process's: one render a process.
  virtual void SetEmulation(const PageEmulation& emulation) = 0;
  // AddStyleSheet adds `css` to every frame of the pages loaded afterwards as a user style sheet:
  // by the cascade, its rules apply where the page's own say nothing, and those marked
  // `!important` win over the page's.
  virtual void AddStyleSheet(std::string_view css) = 0;
  // AddFirstLoadScript runs `source` at the start of every document of every frame of the first
  // page load, before the page's own scripts; the loads after it (a script's navigation, a step's)
  // run it no more. Called before LoadRequest.
  virtual void AddFirstLoadScript(std::string_view source) = 0;
  // SetUpSession puts `settings` into the view's store and network; `done` is called once, later,
  // from the loop, when all of it is in place (never if the engine is torn down first), with
  // UNAVAILABLE when the egress point of `block_private_networks` cannot start. Called at most
  // once, after UseHeadersEverywhere (which may make the store anew) and before LoadRequest; the
  // egress point lasts until Teardown.
  virtual void SetUpSession(const SessionSettings& settings,
                            absl::AnyInvocable<void(absl::Status)> done) = 0;

  // GetCookies reads every cookie of the view's store; `done` is called once, later, from the
  // loop (never if the engine is torn down first).
  virtual void GetCookies(
      absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) = 0;

  // MainResourceTls is the TLS state of the page's main resource, read after it loaded.
  virtual TlsState MainResourceTls() = 0;

  // LoadRequest starts the main navigation; its outcome arrives only through the client.
  virtual void LoadRequest(const HttpRequest& request) = 0;

  // StopLoading stops every load of the view. Callbacks may still follow.
  virtual void StopLoading() = 0;

  // EvaluateJavaScript runs `script` in the main frame; `done` is called once, later, from the
  // loop (never if the engine is torn down first).
  virtual void EvaluateJavaScript(std::string_view script,
                                  absl::AnyInvocable<void(ScriptResult)> done) = 0;

  // CallAsyncJavaScript runs `body` as the body of an async function in the main frame and awaits
  // the promise it returns: `done` gets the value it resolves to, or kError with the reason of a
  // rejection or an exception; called once, later, from the loop (never if the engine is torn
  // down first).
  virtual void CallAsyncJavaScript(std::string_view body,
                                   absl::AnyInvocable<void(ScriptResult)> done) = 0;

  // SendInput delivers `event` to the view as real pointer and key events of the window system
  // (never dispatched by a script: the page sees them as trusted). `done` is called once, later,
  // from the loop, once the view has been handed the events, with INVALID_ARGUMENT for a key it
  // has no name for (never if the engine is torn down first).
  virtual void SendInput(const InputEvent& event, absl::AnyInvocable<void(absl::Status)> done) = 0;

  // TakeSnapshot photographs the visible viewport after the screen has been updated; `done` is
  // called once, later, from the loop (never if the engine is torn down first).
  virtual void TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) = 0;

  // PrintToPdf lays the page out for print (its print media styles) on the paper, orientation and
  // margins of `options` and gives the bytes of the PDF, or INTERNAL with the engine's account of
  // the failure; `done` is called once, later, from the loop (never if the engine is torn down
  // first). Nothing of the printing outlives `done` or the teardown.
  virtual void PrintToPdf(const ::k27::sdk::http::render_protocol::PdfOptions& options,
                          absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) = 0;

  // PostDelayed runs `task` from the loop once `delay` has passed, measured from now. A delay of
  // `absl::InfiniteDuration()` never fires. Tasks still pending at teardown are dropped.
  virtual void PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) = 0;

  // RunLoopStep handles the events that are ready, waiting at most 50 ms for one.
  virtual void RunLoopStep() = 0;

  // WaitForInput runs the loop until `fd` is readable, has reached its end or failed, so that the
  // engine's processes start while the parent's command is on its way. No callback is delivered
  // meanwhile (the client is not set yet); `fd` itself is not read.
  virtual void WaitForInput(int fd) = 0;

  // Teardown closes the window and releases the view; afterwards no callback, completion or task
  // runs. Called once, after the render is done.
  virtual void Teardown() = 0;

  // UseSandbox runs the page's web process in the engine's sandbox (`sandbox`) or without it.
  // Called once, first of all the render's calls. FAILED_PRECONDITION, saying why, when the
  // sandbox is asked for and this machine cannot start it: nothing then runs unsandboxed. The
  // engine may start its page processes anew for it.
  virtual absl::Status UseSandbox(bool sandbox) = 0;

  // What the page did. Each is called at most once, before `LoadRequest`.
  //
  // UseHeadersEverywhere puts `headers` on every request the page makes (subresources and frames
  // too), not only on the main one, and with `block_private_networks` also cancels every such
  // request whose host is an address inside the machine or its network or a localhost name
  // (private_address.h), before it reaches the egress point (SessionSettings), which refuses
  // them anyway.
  // The engine may start its page processes anew for it. UNAVAILABLE when it cannot.
  virtual absl::Status UseHeadersEverywhere(const HeaderList& headers,
                                            bool block_private_networks) = 0;
  // CaptureNetwork records every request of the page into `log`, which must outlive the engine's
  // use of it (until `Teardown`).
  virtual void CaptureNetwork(NetworkLog* log) = 0;
  // CaptureConsole records what the page's scripts say, in every frame, into `log`, which must
  // outlive the engine's use of it; the dialogs are the client's to record.
  virtual void CaptureConsole(ConsoleLog* log) = 0;
  // InstallContentFilter compiles `rules` (a content-blocker rule list, content_filter.h) into the
  // view's content filter; `done` is called once, later, from the loop (never if the engine is
  // torn down first), with OK once the filter is in place, or with what failed. Nothing of it is
  // kept on disk past the call.
  virtual void InstallContentFilter(std::string rules,
                                    absl::AnyInvocable<void(absl::Status)> done) = 0;
};

// WebPlatform is the platform around the engine: what the helper announces, and how it gets a
// window server and a web view.
class WebPlatform {
 public:
  virtual ~WebPlatform() = default;

  // Implementation names the engine in `hello`, e.g. "webkitgtk".
  virtual std::string Implementation() = 0;
  // EngineVersion is the `hello` engine version text; it needs no display.
  virtual std::string EngineVersion() = 0;

  // CreateEngine makes sure the application and its window server exist, then builds a new web
  // view with `settings` (start_settings.h), which hold for the engine's life; the view shares
  // nothing of a page with the views made before it. UNAVAILABLE, with a message that says what
  // failed, when no display can be had. Settings other than the defaults apply to the whole
  // process: no other engine may be made while one made with them is in use.
  virtual absl::StatusOr<std::unique_ptr<WebEngine>> CreateEngine(
      const StartSettings& settings) = 0;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_WEB_ENGINE_H_
