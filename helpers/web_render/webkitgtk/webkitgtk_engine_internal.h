// The engine of webkitgtk_engine.h as a class, for its two sources: webkitgtk_engine.cc (the
// view, the page's settings, loads, scripts, input, pictures, prints, the loop and the teardown)
// and webkitgtk_engine_signals.cc (the view's signals, each handed to the engine's client). Only
// those two include it; everyone else makes the engine with `NewWebKitGtkEngine`.
//
// Thread-safety: as webkitgtk_engine.h says, the GLib main thread only.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_INTERNAL_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_INTERNAL_H_

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "helpers/web_render/egress/egress_proxy.h"
#include "helpers/web_render/web_engine.h"
#include "helpers/web_render/webkitgtk/console_capture.h"
#include "helpers/web_render/webkitgtk/content_filter_store.h"
#include "helpers/web_render/webkitgtk/glib_timers.h"
#include "helpers/web_render/webkitgtk/network_capture.h"
#include "helpers/web_render/webkitgtk/print_to_pdf.h"
#include "helpers/web_render/webkitgtk/session_setup.h"
#include "helpers/web_render/webkitgtk/web_context.h"

namespace k27::web_render::webkitgtk::internal {

// WebKitGtkEngine: one web view in an offscreen window, and the GLib loop that drives it.
class WebKitGtkEngine : public WebEngine {
 public:
  // `contexts` must outlive the engine's teardown.
  explicit WebKitGtkEngine(WebContexts* contexts);
  ~WebKitGtkEngine() override { Teardown(); }

  void SetClient(WebEngineClient* client) override { client_ = client; }
  void SetCustomUserAgent(std::string_view user_agent) override;
  void SetViewport(const Viewport& viewport) override;
  void SetEmulation(const PageEmulation& emulation) override;
  void AddStyleSheet(std::string_view css) override;
  void AddFirstLoadScript(std::string_view source) override;
  void SetUpSession(const SessionSettings& settings,
                    absl::AnyInvocable<void(absl::Status)> done) override;
  void GetCookies(
      absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) override;
  TlsState MainResourceTls() override { return webkitgtk::MainResourceTls(view_); }
  void LoadRequest(const HttpRequest& request) override;
  void StopLoading() override;
  void EvaluateJavaScript(std::string_view script,
                          absl::AnyInvocable<void(ScriptResult)> done) override;
  void CallAsyncJavaScript(std::string_view body,
                           absl::AnyInvocable<void(ScriptResult)> done) override;
  void SendInput(const InputEvent& event, absl::AnyInvocable<void(absl::Status)> done) override;
  void TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) override;
  void PrintToPdf(const ::k27::sdk::http::render_protocol::PdfOptions& options,
                  absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) override;
  void PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) override;
  void RunLoopStep() override;
  void WaitForInput(int fd) override;
  void Teardown() override;
  absl::Status UseSandbox(bool sandbox) override;
  absl::Status UseHeadersEverywhere(const HeaderList& headers,
                                    bool block_private_networks) override;
  void CaptureNetwork(NetworkLog* log) override;
  void CaptureConsole(ConsoleLog* log) override;
  void InstallContentFilter(std::string rules,
                            absl::AnyInvocable<void(absl::Status)> done) override;

 private:
  // BuildView makes the view, `is-ephemeral`, of `context_` in a new offscreen window, its signals
  // connected; DestroyView ends its web process and releases it, the window and the context.
  void BuildView();
  void StartWebProcess();
  // SetScreen has every document of the view see a screen of `width` × `height` points.
  void SetScreen(int64_t width, int64_t height);
  void DestroyView();

  // An asynchronous call in flight. `engine` is cleared at teardown, so that a completion that
  // still arrives finds no engine and only frees the call.
  template <typename Result>
  struct Call {
    WebKitGtkEngine* engine;
    absl::AnyInvocable<void(Result)> done;
  };

  // A resource load in flight, counted for the client: the resource is held, and its "finished"
  // handler connected, until it ends or the engine is torn down.
  struct CountedLoad {
    WebKitGtkEngine* engine;
    uint64_t id;
    WebKitWebResource* resource;
    gulong handler;
  };

  // The view's signals.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer self);
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                 gpointer self);
  static gboolean OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer self);
  static void OnCountedLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                   gpointer self);
  static void OnCountedLoadFinished(WebKitWebResource* resource, gpointer data);

  // The completions.
  static void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data);
  static void OnAsyncScriptDone(GObject* source, GAsyncResult* result, gpointer data);
  // FinishScript reads what a script gave and hands it to its call.
  static void FinishScript(Call<ScriptResult>* call, JSCValue* value, GError* error);
  static void OnSnapshotDone(GObject* source, GAsyncResult* result, gpointer data);

  WebEngineClient* client_ = nullptr;
  // contexts_ are the sandboxed ones unless the page asked for none (UseSandbox).
  WebContexts* contexts_;                // not owned
  WebKitWebContext* context_ = nullptr;  // a reference of the engine's
  WebKitWebView* view_ = nullptr;        // owned by window_
  // The user script of SetScreen, while the view has it.
  WebKitUserScript* screen_script_ = nullptr;
  GtkWidget* window_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GlibTimers timers_;
  Viewport viewport_;
  // transparent_: snapshots keep what the page leaves unpainted (SetEmulation).
  bool transparent_ = false;
  // The main frame's current load has failed; its FINISHED event is not a finish.
  bool load_failed_ = false;
  // The scripts of the first load only, removed when it has finished.
  std::vector<WebKitUserScript*> first_load_scripts_;
  // Calls in flight, to be cut loose at teardown.
  std::vector<Call<ScriptResult>*> script_calls_;
  std::vector<Call<SnapshotResult>*> snapshot_calls_;
  std::vector<CountedLoad*> counted_loads_;
  uint64_t last_counted_load_id_ = 0;
  // Prints in flight or done; destroying one drops its completion and removes its files.
  std::vector<std::unique_ptr<PdfPrint>> prints_;
  bool torn_down_ = false;
  // What the page did.
  NetworkCapture network_;
  ConsoleCapture console_;
  ContentFilterStore filter_store_;
  // alive_ is false from teardown on; the session's completions hold it, not the engine.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The view's only proxy when private networks are blocked, from the session's set-up until
  // after the view is gone.
  std::unique_ptr<egress::EgressProxy> egress_;
};

}  // namespace k27::web_render::webkitgtk::internal

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_INTERNAL_H_
