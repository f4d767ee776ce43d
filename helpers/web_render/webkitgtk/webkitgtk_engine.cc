#include "helpers/web_render/webkitgtk/webkitgtk_engine.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "helpers/web_render/egress/egress_network.h"
#include "helpers/web_render/egress/egress_proxy.h"
#include "helpers/web_render/emulation.h"
#include "helpers/web_render/private_address.h"
#include "helpers/web_render/webkitgtk/console_capture.h"
#include "helpers/web_render/webkitgtk/content_filter_store.h"
#include "helpers/web_render/webkitgtk/engine_text.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "helpers/web_render/webkitgtk/glib_timers.h"
#include "helpers/web_render/webkitgtk/http_headers.h"
#include "helpers/web_render/webkitgtk/network_capture.h"
#include "helpers/web_render/webkitgtk/print_to_pdf.h"
#include "helpers/web_render/webkitgtk/session_setup.h"
#include "helpers/web_render/webkitgtk/surface_pixels.h"
#include "helpers/web_render/webkitgtk/view_input.h"
#include "helpers/web_render/webkitgtk/web_context.h"
#include "k27/status_macros.h"
#include "k27/utf8.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render::webkitgtk {
namespace {

using ::k27::sdk::http::render_protocol::UrlScheme;

// ScreenScript makes the page's `screen` the viewport: the headless display's own size (Xvfb's
// 1280 × 1024) is no screen the page would be shown on, and pages lay out by it.
std::string ScreenScript(int64_t width, int64_t height) {
  return absl::StrFormat(
      "(function() { var sizes = {width: %d, height: %d, availWidth: %d, availHeight: %d, "
      "availLeft: 0, availTop: 0}; Object.keys(sizes).forEach(function(name) { try { "
      "Object.defineProperty(Screen.prototype, name, {get: function() { return sizes[name]; }, "
      "configurable: true, enumerable: true}); } catch (e) {} }); })();",
      width, height, width, height);
}

// IsNetworkError tells an error of the network (a connection refused, reset or timed out, a name
// that does not resolve) from a cancellation, a refusal of the engine's or a certificate's.
bool IsNetworkError(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    return error->code == WEBKIT_NETWORK_ERROR_FAILED ||
           error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
  }
  if (error->domain == G_RESOLVER_ERROR) return true;
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  return false;
}

// LoadErrorOf is the engine's error for the failed load of `uri`, as the client reads it.
LoadError LoadErrorOf(const char* uri, const GError* error) {
  LoadError failed;
  failed.policy = error != nullptr && error->domain == WEBKIT_POLICY_ERROR;
  failed.network = IsNetworkError(error);
  failed.code = error != nullptr ? error->code : 0;
  failed.url = Utf8Text(uri);
  failed.description = Utf8Text(error != nullptr ? error->message : nullptr);
  return failed;
}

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

WebKitGtkEngine::WebKitGtkEngine(WebContexts* contexts) : contexts_(contexts) {
  cancellable_ = g_cancellable_new();
  // The trial ran while GTK started. Where it failed, nothing is started ahead: a web process
  // without the sandbox runs only for a request that asks for none.
  if (!contexts_->sandbox_status().ok()) return;
  context_ = WEBKIT_WEB_CONTEXT(g_object_ref(contexts_->pages()));
  BuildView();
  StartWebProcess();
}

// WebKit starts a view's web process at its first load or script, not with the view. A script run
// in the view's empty first document starts it now, while the helper waits for its command, and
// leaves no trace in the page's history; the page's load then commits in the same process, since
// that process has loaded nothing yet. That takes the process start (about 100 ms) out of every
// render whose helper was started ahead.
void WebKitGtkEngine::StartWebProcess() {
  static constexpr char kNothing[] = "0";
  webkit_web_view_evaluate_javascript(
      view_, kNothing, sizeof(kNothing) - 1, nullptr, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) g_object_unref(value);
      },
      nullptr);
}

void WebKitGtkEngine::BuildView() {
  // A view of its own session: the context's own session, which every view without
  // `is-ephemeral` would share, is never used. The view makes its own settings and user content
  // manager (scripts, style sheets, block rules, message handlers), which go with it too.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "is-ephemeral", TRUE, nullptr));
  TuneViewSettings(webkit_web_view_get_settings(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(OnAuthenticate), this);
  g_signal_connect(view_, "print", G_CALLBACK(OnPrint), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnCountedLoadStarted), this);

  window_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window_), kViewportWidth, kViewportHeight);
  gtk_widget_set_size_request(GTK_WIDGET(view_), kViewportWidth, kViewportHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  SetScreen(viewport_.width, viewport_.height);
}

void WebKitGtkEngine::SetScreen(int64_t width, int64_t height) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  if (screen_script_ != nullptr) {
    webkit_user_content_manager_remove_script(manager, screen_script_);
    webkit_user_script_unref(screen_script_);
  }
  screen_script_ = webkit_user_script_new(
      ScreenScript(width, height).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, screen_script_);
}

void WebKitGtkEngine::SetCustomUserAgent(std::string_view user_agent) {
  webkit_settings_set_user_agent(webkit_web_view_get_settings(view_),
                                 std::string(user_agent).c_str());
}

void WebKitGtkEngine::SetViewport(const Viewport& viewport) {
  viewport_ = viewport;
  // The display's scale, a whole number fixed when the engine was made (start_settings.h), is the
  // page's devicePixelRatio; the view is the viewport's device pixels in points of that scale,
  // and the zoom makes a CSS pixel the rest of the factor, so that the page lays out at the
  // viewport's CSS size and paints at the device size. A fractional factor rounds the view to
  // whole points.
  const double display_scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view_)));
  const int width = static_cast<int>(std::lround(viewport.device_width() / display_scale));
  const int height = static_cast<int>(std::lround(viewport.device_height() / display_scale));
  // An offscreen window is as large as its default size and its child's request ask.
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  webkit_web_view_set_zoom_level(view_, viewport.scale / display_scale);
  SetScreen(viewport.width, viewport.height);
}

void WebKitGtkEngine::SetEmulation(const PageEmulation& emulation) {
  // The languages reach the web process running already: its next document's navigator and
  // Intl read them, and the network process builds Accept-Language from them.
  const char* languages[] = {emulation.locale.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context_, languages);
  // WebKit reads the person's preferences from GTK's settings, which it follows as they change.
  // They are the whole process's: every page sets both, its own or the ones the process started
  // with, so that a kept helper's next page never sees the preferences of the page before.
  GtkSettings* gtk = gtk_settings_get_default();
  static const auto* const kStarted = [gtk] {
    auto* started = new std::pair<gboolean, gboolean>(FALSE, TRUE);
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &started->first, "gtk-enable-animations",
                 &started->second, nullptr);
    return started;
  }();
  g_object_set(
      gtk, "gtk-application-prefer-dark-theme",
      emulation.color_scheme.empty() ? kStarted->first
                                     : static_cast<gboolean>(emulation.color_scheme == "dark"),
      "gtk-enable-animations", emulation.reduced_motion ? FALSE : kStarted->second, nullptr);
  if (!emulation.media.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        MediaScript(emulation.media).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    webkit_user_script_unref(script);
  }
  transparent_ = emulation.transparent;
  if (transparent_) {
    const GdkRGBA nothing = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &nothing);
  }
}

void WebKitGtkEngine::AddStyleSheet(std::string_view css) {
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(std::string(css).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_),
                                              sheet);
  webkit_user_style_sheet_unref(sheet);
}

void WebKitGtkEngine::AddFirstLoadScript(std::string_view source) {
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
  first_load_scripts_.push_back(script);
}

void WebKitGtkEngine::SetUpSession(const SessionSettings& settings,
                                   absl::AnyInvocable<void(absl::Status)> done) {
  SessionSettings applied = settings;
  if (settings.block_private_networks) {
    // The request's proxy is the egress point's upstream; the engine's one proxy is the egress
    // point, with no host to bypass it, for a host it bypassed would be reached around it.
    absl::StatusOr<std::unique_ptr<egress::EgressProxy>> egress = egress::EgressProxy::Start(
        {.proxy = settings.proxy_url, .proxy_bypass = settings.proxy_bypass},
        egress::SystemNetwork());
    if (!egress.ok()) {
      // From the loop, as every completion; dropped at teardown with the other tasks.
      timers_.Post(absl::ZeroDuration(),
                   [done = std::move(done), status = egress.status()]() mutable { done(status); });
      return;
    }
    egress_ = *std::move(egress);
    applied.proxy_url = egress_->ProxyUrl();
    applied.proxy_bypass.clear();
  }
  webkitgtk::SetUpSession(webkit_web_view_get_website_data_manager(view_), applied, cancellable_,
                          [alive = alive_, done = std::move(done)](absl::Status status) mutable {
                            if (*alive) done(std::move(status));
                          });
}

void WebKitGtkEngine::GetCookies(
    absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) {
  webkitgtk::GetAllCookies(webkit_web_view_get_website_data_manager(view_), cancellable_,
                           [alive = alive_, done = std::move(done)](
                               absl::StatusOr<std::vector<SessionCookie>> cookies) mutable {
                             if (*alive) done(std::move(cookies));
                           });
}

void WebKitGtkEngine::LoadRequest(const HttpRequest& request) {
  WebKitURIRequest* uri_request = webkit_uri_request_new(request.url.c_str());
  // A new request is a GET; WebKitGTK offers no way to make it anything else.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uri_request)) {
    for (const auto& [name, value] : request.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
  }
  webkit_web_view_load_request(view_, uri_request);
  g_object_unref(uri_request);
}

void WebKitGtkEngine::StopLoading() {
  if (view_ != nullptr) webkit_web_view_stop_loading(view_);
}

void WebKitGtkEngine::EvaluateJavaScript(std::string_view script,
                                         absl::AnyInvocable<void(ScriptResult)> done) {
  auto* call = new Call<ScriptResult>{this, std::move(done)};
  script_calls_.push_back(call);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, cancellable_, OnScriptDone, call);
}

void WebKitGtkEngine::OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  FinishScript(static_cast<Call<ScriptResult>*>(data), value, error);
}

void WebKitGtkEngine::CallAsyncJavaScript(std::string_view body,
                                          absl::AnyInvocable<void(ScriptResult)> done) {
  auto* call = new Call<ScriptResult>{this, std::move(done)};
  script_calls_.push_back(call);
  webkit_web_view_call_async_javascript_function(view_, body.data(),
                                                 static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, cancellable_, OnAsyncScriptDone, call);
}

void WebKitGtkEngine::OnAsyncScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  FinishScript(static_cast<Call<ScriptResult>*>(data), value, error);
}

void WebKitGtkEngine::FinishScript(Call<ScriptResult>* raw_call, JSCValue* value, GError* error) {
  std::unique_ptr<Call<ScriptResult>> call(raw_call);
  ScriptResult outcome;
  if (value == nullptr) {
    outcome.kind = ScriptResult::Kind::kError;
    if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
      outcome.error_description = Utf8Text(error->message);
    }
  } else if (jsc_value_is_string(value)) {
    outcome.kind = ScriptResult::Kind::kString;
    char* text = jsc_value_to_string(value);
    outcome.string_value = text == nullptr ? "" : text;
    g_free(text);
  } else if (jsc_value_is_number(value)) {
    outcome.kind = ScriptResult::Kind::kNumber;
    outcome.number_value = jsc_value_to_double(value);
  }
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  WebKitGtkEngine* engine = call->engine;
  if (engine == nullptr) return;
  std::erase(engine->script_calls_, call.get());
  std::move(call->done)(std::move(outcome));
}

void WebKitGtkEngine::SendInput(const InputEvent& event,
                                absl::AnyInvocable<void(absl::Status)> done) {
  absl::Status status = DeliverInput(view_, event, viewport_.scale);
  timers_.Post(absl::ZeroDuration(),
               [status = std::move(status), done = std::move(done)]() mutable {
                 std::move(done)(std::move(status));
               });
}

void WebKitGtkEngine::TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) {
  auto* call = new Call<SnapshotResult>{this, std::move(done)};
  snapshot_calls_.push_back(call);
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
      transparent_ ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE,
      cancellable_, OnSnapshotDone, call);
}

void WebKitGtkEngine::OnSnapshotDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call<SnapshotResult>> call(static_cast<Call<SnapshotResult>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  WebKitGtkEngine* engine = call->engine;
  SnapshotResult outcome;
  if (surface != nullptr && engine != nullptr) {
    outcome.image =
        ToRgbaImage(surface, engine->viewport_.device_width(), engine->viewport_.device_height());
    // A snapshot that cannot be converted is a snapshot that did not come.
  } else if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    outcome.error_description = Utf8Text(error->message);
  }
  if (surface != nullptr) cairo_surface_destroy(surface);
  if (error != nullptr) g_error_free(error);
  if (engine == nullptr) return;
  std::erase(engine->snapshot_calls_, call.get());
  std::move(call->done)(std::move(outcome));
}

void WebKitGtkEngine::PrintToPdf(const ::k27::sdk::http::render_protocol::PdfOptions& options,
                                 absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) {
  std::erase_if(prints_, [](const auto& print) { return print->finished(); });
  prints_.push_back(std::make_unique<PdfPrint>(view_, options, std::move(done)));
}

void WebKitGtkEngine::PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) {
  timers_.Post(delay, std::move(task));
}

void WebKitGtkEngine::RunLoopStep() {
  // A 50 ms timeout bounds the wait, so that the caller tests its flag at least that often.
  bool woke = false;
  const guint slice = g_timeout_add(
      50,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &woke);
  g_main_context_iteration(nullptr, TRUE);
  if (!woke) g_source_remove(slice);
}

void WebKitGtkEngine::WaitForInput(int fd) {
  bool ready = false;
  g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL),
      [](gint, GIOCondition, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &ready);
  while (!ready) g_main_context_iteration(nullptr, TRUE);
}

void WebKitGtkEngine::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  *alive_ = false;
  client_ = nullptr;
  timers_.CancelAll();
  for (auto* call : script_calls_) call->engine = nullptr;
  for (auto* call : snapshot_calls_) call->engine = nullptr;
  filter_store_.Cancel();
  script_calls_.clear();
  snapshot_calls_.clear();
  for (CountedLoad* load : counted_loads_) {
    g_signal_handler_disconnect(load->resource, load->handler);
    g_object_unref(load->resource);
    delete load;
  }
  counted_loads_.clear();
  prints_.clear();
  for (WebKitUserScript* script : first_load_scripts_) webkit_user_script_unref(script);
  first_load_scripts_.clear();
  g_cancellable_cancel(cancellable_);
  network_.Stop();
  console_.Stop();
  DestroyView();
  // After the view: while it lives its requests must find the egress point at its port, never a
  // port that another program may have taken since.
  egress_.reset();
  g_object_unref(cancellable_);
  cancellable_ = nullptr;
}

void WebKitGtkEngine::DestroyView() {
  if (view_ == nullptr) {
    if (context_ != nullptr) g_object_unref(context_);
    context_ = nullptr;
    return;
  }
  g_signal_handlers_disconnect_by_data(view_, this);
  if (screen_script_ != nullptr) {
    webkit_user_script_unref(screen_script_);
    screen_script_ = nullptr;
  }
  webkit_web_view_stop_loading(view_);
  // A page that spins in a script keeps its web process busy after the view is gone, for as long
  // as WebKit's own watchdog lets it (about ten seconds); it is ended here, with the render.
  webkit_web_view_terminate_web_process(view_);
  gtk_widget_destroy(window_);  // destroys the view with it
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(context_);
  context_ = nullptr;
}

// What the page did ------------------------------------------------------------------------------

absl::Status WebKitGtkEngine::UseSandbox(bool sandbox) {
  if (sandbox) return contexts_->sandbox_status();
  WebContexts* unsandboxed = contexts_->Unsandboxed();
  if (unsandboxed == contexts_ && view_ != nullptr) return absl::OkStatus();
  // The view made ahead has its web process in the sandbox (or there is none): the page gets a
  // view on the contexts without it.
  DestroyView();
  contexts_ = unsandboxed;
  context_ = WEBKIT_WEB_CONTEXT(g_object_ref(contexts_->pages()));
  BuildView();
  return absl::OkStatus();
}

absl::Status WebKitGtkEngine::UseHeadersEverywhere(const HeaderList& headers,
                                                   bool block_private_networks) {
  ASSIGN_OR_RETURN(WebKitWebContext * context,
                   contexts_->ForExtension(headers, block_private_networks));
  // The view made ahead of the command has its web process already, without the extension, and
  // the headers are known only now: the page gets a view on the extension's context, whose web
  // process starts with the page's settings.
  DestroyView();
  context_ = WEBKIT_WEB_CONTEXT(g_object_ref(context));
  BuildView();
  return absl::OkStatus();
}

void WebKitGtkEngine::CaptureNetwork(NetworkLog* log) { network_.Start(view_, log); }

void WebKitGtkEngine::CaptureConsole(ConsoleLog* log) { console_.Start(view_, log); }

void WebKitGtkEngine::InstallContentFilter(std::string rules,
                                           absl::AnyInvocable<void(absl::Status)> done) {
  // The store's completions end at teardown, with the view they add the filter to.
  filter_store_.Compile(
      std::move(rules), cancellable_,
      [this, done = std::move(done)](absl::StatusOr<WebKitUserContentFilter*> filter) mutable {
        if (filter.ok()) {
          webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view_),
                                                 *filter);
        }
        std::move(done)(filter.status());
      });
}

void WebKitGtkEngine::OnCountedLoadStarted(WebKitWebView*, WebKitWebResource* resource,
                                           WebKitURIRequest*, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  auto* load = new CountedLoad{engine, ++engine->last_counted_load_id_,
                               WEBKIT_WEB_RESOURCE(g_object_ref(resource)), 0};
  // "finished" comes for a failed load too, after "failed".
  load->handler = g_signal_connect(resource, "finished", G_CALLBACK(OnCountedLoadFinished), load);
  engine->counted_loads_.push_back(load);
  if (engine->client_ != nullptr) engine->client_->didStartResourceLoad(load->id);
}

void WebKitGtkEngine::OnCountedLoadFinished(WebKitWebResource* resource, gpointer data) {
  std::unique_ptr<CountedLoad> load(static_cast<CountedLoad*>(data));
  WebKitGtkEngine* engine = load->engine;
  g_signal_handler_disconnect(resource, load->handler);
  std::erase(engine->counted_loads_, load.get());
  g_object_unref(load->resource);
  if (engine->client_ != nullptr) engine->client_->didFinishResourceLoad(load->id);
}

// Signals ----------------------------------------------------------------------------------------

gboolean WebKitGtkEngine::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ == nullptr) return FALSE;
  bool allow = true;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      allow = engine->client_->decidePolicyForNavigationAction(uri == nullptr ? "" : uri);
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      NavigationResponse info;
      info.is_main_frame =
          webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
      info.url = Utf8Text(webkit_uri_response_get_uri(response));
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      const std::string scheme = UrlScheme(info.url);
      info.is_http = headers != nullptr && (scheme == "http" || scheme == "https");
      info.status_code = webkit_uri_response_get_status_code(response);
      info.headers = MergedHeaderFieldsOf(headers);
      allow = engine->client_->decidePolicyForNavigationResponse(info);
      break;
    }
    default:
      return FALSE;
  }
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void WebKitGtkEngine::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ == nullptr) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      engine->load_failed_ = false;
      engine->client_->didStartNavigation();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      engine->client_->didReceiveServerRedirect();
      break;
    case WEBKIT_LOAD_COMMITTED:
      engine->client_->didCommitNavigation();
      break;
    case WEBKIT_LOAD_FINISHED:
      for (WebKitUserScript* script : engine->first_load_scripts_) {
        webkit_user_content_manager_remove_script(
            webkit_web_view_get_user_content_manager(engine->view_), script);
        webkit_user_script_unref(script);
      }
      engine->first_load_scripts_.clear();
      // WebKitGTK reports FINISHED after a failure too; only a load that did not fail finished.
      if (!engine->load_failed_) engine->client_->didFinishNavigation();
      break;
  }
}

gboolean WebKitGtkEngine::OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri,
                                       GError* error, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  // A committed document whose load was stopped (window.stop(), or the page navigating on while
  // an image still loads) stands; its FINISHED follows as for any load.
  if (event == WEBKIT_LOAD_COMMITTED &&
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;
  }
  engine->load_failed_ = true;
  if (engine->client_ == nullptr) return TRUE;
  LoadError failed = LoadErrorOf(uri, error);
  // The engine says only that the connection ended ("Connection terminated unexpectedly"); the
  // egress point knows which host it refused, or could not reach, and why.
  if (engine->egress_ != nullptr) failed.refusal = engine->egress_->FailureFor(UrlHost(failed.url));
  if (event == WEBKIT_LOAD_COMMITTED) {
    engine->client_->didFailNavigation(failed);
  } else {
    engine->client_->didFailProvisionalNavigation(failed);
  }
  // Handled: no error page is loaded in its place.
  return TRUE;
}

void WebKitGtkEngine::OnWebProcessTerminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ == nullptr) return;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      engine->client_->webContentProcessDidTerminate(WebProcessEnd::kExceededMemoryLimit);
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      engine->client_->webContentProcessDidTerminate(WebProcessEnd::kTerminatedByApi);
      break;
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      engine->client_->webContentProcessDidTerminate(WebProcessEnd::kCrashed);
      break;
  }
}

gboolean WebKitGtkEngine::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                         gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  const char* message = webkit_script_dialog_get_message(dialog);
  const std::string text = Utf8Text(message);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      if (engine->client_ != nullptr) engine->client_->runJavaScriptAlertPanel(text);
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(
          dialog, engine->client_ != nullptr && engine->client_->runJavaScriptConfirmPanel(text));
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      std::optional<std::string> answer;
      if (engine->client_ != nullptr) {
        answer = engine->client_->runJavaScriptTextInputPanel(
            text, Utf8Text(webkit_script_dialog_prompt_get_default_text(dialog)));
      }
      // Leaving the text unset answers null, as a cancelled prompt does.
      if (answer.has_value()) webkit_script_dialog_prompt_set_text(dialog, answer->c_str());
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Nobody is there to keep the page; let it go.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
  }
  // Handled: GTK's own dialog would wait for a person.
  return TRUE;
}

GtkWidget* WebKitGtkEngine::OnCreate(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ != nullptr) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    engine->client_->createWebView(uri == nullptr ? "" : uri);
  }
  // No pop-up window is ever made.
  return nullptr;
}

gboolean WebKitGtkEngine::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                         gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  std::optional<Credential> answer;
  if (engine->client_ != nullptr) {
    answer = engine->client_->didReceiveAuthenticationChallenge(ChallengeOf(request));
  }
  if (answer.has_value()) {
    // Kept for this session only, in the memory of the view's own session, so that the origin's
    // other resources are not challenged one by one.
    WebKitCredential* credential =
        webkit_credential_new(answer->username.c_str(), answer->password.c_str(),
                              WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
  }
  // Nobody can type credentials; going on without them lets the server's answer (a 401 page)
  // load, where GTK's default would show a login form and wait for the time-out.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean WebKitGtkEngine::OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  // window.print() would open GTK's print dialog and wait for a person.
  return TRUE;
}

}  // namespace

std::unique_ptr<WebEngine> NewWebKitGtkEngine(WebContexts* contexts) {
  return std::make_unique<WebKitGtkEngine>(contexts);
}

}  // namespace k27::web_render::webkitgtk
