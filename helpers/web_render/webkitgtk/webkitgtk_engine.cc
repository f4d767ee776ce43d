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
#include "helpers/web_render/webkitgtk/webkitgtk_engine_internal.h"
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

}  // namespace

namespace internal {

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

}  // namespace internal

std::unique_ptr<WebEngine> NewWebKitGtkEngine(WebContexts* contexts) {
  return std::make_unique<internal::WebKitGtkEngine>(contexts);
}

}  // namespace k27::web_render::webkitgtk
