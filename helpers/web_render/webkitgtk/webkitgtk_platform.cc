#include "helpers/web_render/webkitgtk/webkitgtk_platform.h"

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "helpers/web_render/options.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "helpers/web_render/webkitgtk/glib_timers.h"
#include "k27/utf8.h"

namespace k27::web_render::webkitgtk {
namespace {

bool HasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// A text from the engine as it may go into a JSON message.
std::string Utf8Text(const char* text) {
  if (text == nullptr) return "";
  return ReplaceInvalidUtf8(text);
}

// ToRgbaImage turns a snapshot surface into a viewport image of one pixel per point, scaling it
// when the display gave it another size, and undoing cairo's premultiplied alpha.
std::optional<RgbaImage> ToRgbaImage(cairo_surface_t* surface) {
  std::optional<RgbaImage> image = RgbaImage::Allocate(kViewportWidth, kViewportHeight);
  if (!image.has_value()) return std::nullopt;
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kViewportWidth, kViewportHeight);
  if (cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(target);
    return std::nullopt;
  }
  double x_scale = 1, y_scale = 1;
  cairo_surface_get_device_scale(surface, &x_scale, &y_scale);
  cairo_t* cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    if (width > 0 && height > 0 &&
        (width != kViewportWidth * x_scale || height != kViewportHeight * y_scale || x_scale != 1 ||
         y_scale != 1)) {
      // Measured in the surface's own pixels, whatever its device scale says.
      cairo_surface_set_device_scale(surface, 1, 1);
      cairo_scale(cr, static_cast<double>(kViewportWidth) / width,
                  static_cast<double>(kViewportHeight) / height);
    }
  }
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  const unsigned char* data = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  for (int64_t y = 0; y < kViewportHeight; ++y) {
    const auto* from = reinterpret_cast<const uint32_t*>(data + y * stride);
    uint8_t* to = image->row(y);
    for (int64_t x = 0; x < kViewportWidth; ++x) {
      const uint32_t pixel = from[x];
      const uint32_t a = pixel >> 24;
      uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      if (a != 255 && a != 0) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      to[x * 4 + 0] = static_cast<uint8_t>(r);
      to[x * 4 + 1] = static_cast<uint8_t>(g);
      to[x * 4 + 2] = static_cast<uint8_t>(b);
      to[x * 4 + 3] = static_cast<uint8_t>(a);
    }
  }
  cairo_surface_destroy(target);
  return image;
}

// The response's header fields, each name once in the order of first appearance, repeated fields
// joined by ", ". WebKit hands values over as UTF-8 of its own reading; one that is not UTF-8
// would make the `response` unprintable, so it is read as ISO-8859-1, HTTP's old default.
HeaderList ResponseHeaders(SoupMessageHeaders* headers) {
  HeaderList fields;
  if (headers == nullptr) return fields;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string text = value == nullptr ? "" : value;
    if (!IsWellFormedUtf8(text)) text = Latin1ToUtf8(text);
    bool merged = false;
    for (auto& [existing_name, existing_value] : fields) {
      if (absl::EqualsIgnoreCase(existing_name, name)) {
        absl::StrAppend(&existing_value, ", ", text);
        merged = true;
        break;
      }
    }
    if (!merged) fields.emplace_back(Utf8Text(name), std::move(text));
  }
  return fields;
}

// WebKitGtkEngine: one web view in an offscreen window, and the GLib loop that drives it.
class WebKitGtkEngine : public WebEngine {
 public:
  // `context` is an ephemeral web context; the engine takes over its reference.
  explicit WebKitGtkEngine(WebKitWebContext* context);
  ~WebKitGtkEngine() override { Teardown(); }

  void SetClient(WebEngineClient* client) override { client_ = client; }
  void SetCustomUserAgent(std::string_view user_agent) override;
  void LoadRequest(const HttpRequest& request) override;
  void StopLoading() override;
  void EvaluateJavaScript(std::string_view script,
                          absl::AnyInvocable<void(ScriptResult)> done) override;
  void TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) override;
  void PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) override;
  void RunLoopStep() override;
  void WaitForInput(int fd) override;
  void Teardown() override;

 private:
  // An asynchronous call in flight. `engine` is cleared at teardown, so that a completion that
  // still arrives finds no engine and only frees the call.
  template <typename Result>
  struct Call {
    WebKitGtkEngine* engine;
    absl::AnyInvocable<void(Result)> done;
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

  // The completions.
  static void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data);
  static void OnSnapshotDone(GObject* source, GAsyncResult* result, gpointer data);

  WebEngineClient* client_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  GtkWidget* window_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GlibTimers timers_;
  // The main frame's current load has failed; its FINISHED event is not a finish.
  bool load_failed_ = false;
  // Calls in flight, to be cut loose at teardown.
  std::vector<Call<ScriptResult>*> script_calls_;
  std::vector<Call<SnapshotResult>*> snapshot_calls_;
  bool torn_down_ = false;
};

WebKitGtkEngine::WebKitGtkEngine(WebKitWebContext* context) : context_(context) {
  cancellable_ = g_cancellable_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
  TuneViewSettings(webkit_web_view_get_settings(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(OnAuthenticate), this);
  g_signal_connect(view_, "print", G_CALLBACK(OnPrint), this);

  window_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window_), kViewportWidth, kViewportHeight);
  gtk_widget_set_size_request(GTK_WIDGET(view_), kViewportWidth, kViewportHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

void WebKitGtkEngine::SetCustomUserAgent(std::string_view user_agent) {
  webkit_settings_set_user_agent(webkit_web_view_get_settings(view_),
                                 std::string(user_agent).c_str());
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
  std::unique_ptr<Call<ScriptResult>> call(static_cast<Call<ScriptResult>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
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

void WebKitGtkEngine::TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) {
  auto* call = new Call<SnapshotResult>{this, std::move(done)};
  snapshot_calls_.push_back(call);
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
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
    outcome.image = ToRgbaImage(surface);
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
  client_ = nullptr;
  timers_.CancelAll();
  for (auto* call : script_calls_) call->engine = nullptr;
  for (auto* call : snapshot_calls_) call->engine = nullptr;
  script_calls_.clear();
  snapshot_calls_.clear();
  g_cancellable_cancel(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_web_view_stop_loading(view_);
  // A page that spins in a script keeps its web process busy after the view is gone, for as long
  // as WebKit's own watchdog lets it (about ten seconds); it is ended here, with the render.
  webkit_web_view_terminate_web_process(view_);
  gtk_widget_destroy(window_);  // destroys the view with it
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(context_);
  context_ = nullptr;
  g_object_unref(cancellable_);
  cancellable_ = nullptr;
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
      info.headers = ResponseHeaders(headers);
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
      break;
    case WEBKIT_LOAD_REDIRECTED:
      engine->client_->didReceiveServerRedirect();
      break;
    case WEBKIT_LOAD_COMMITTED:
      break;
    case WEBKIT_LOAD_FINISHED:
      // WebKitGTK reports FINISHED after a failure too; only a load that did not fail finished.
      if (!engine->load_failed_) engine->client_->didFinishNavigation();
      break;
  }
}

gboolean WebKitGtkEngine::OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error,
                                       gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  engine->load_failed_ = true;
  if (engine->client_ == nullptr) return TRUE;
  const std::string description = Utf8Text(error != nullptr ? error->message : nullptr);
  if (event == WEBKIT_LOAD_COMMITTED) {
    engine->client_->didFailNavigation(description);
  } else {
    engine->client_->didFailProvisionalNavigation(description);
  }
  // Handled: no error page is loaded in its place.
  return TRUE;
}

void WebKitGtkEngine::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                             gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ != nullptr) engine->client_->webContentProcessDidTerminate();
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
                                         gpointer) {
  // Nobody can type credentials; going on without them lets the server's answer (a 401 page)
  // load, where GTK's default would show a login form and wait for the time-out.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean WebKitGtkEngine::OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  // window.print() would open GTK's print dialog and wait for a person.
  return TRUE;
}

// StartWebContext makes the ephemeral web context and has its network process started at once,
// by clearing the (empty) data store it lives in: the process then links and initialises while
// GTK does, instead of after the first load is asked for.
WebKitWebContext* StartWebContext() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context),
                                    WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  return context;
}

}  // namespace

std::string WebKitGtkPlatform::Implementation() { return "webkitgtk"; }

std::string WebKitGtkPlatform::EngineVersion() {
  std::string version = absl::StrFormat("WebKitGTK %u.%u.%u", webkit_get_major_version(),
                                        webkit_get_minor_version(), webkit_get_micro_version());
  utsname name;
  if (uname(&name) == 0) absl::StrAppend(&version, " (", name.sysname, " ", name.release, ")");
  return Utf8Text(version.c_str());
}

absl::StatusOr<std::unique_ptr<WebEngine>> WebKitGtkPlatform::CreateEngine() {
  if (!gtk_ready_) {
    if (!HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY")) {
      absl::StatusOr<std::unique_ptr<sdk::http::render_client::HeadlessDisplay>> display =
          sdk::http::render_client::HeadlessDisplay::Start(absl::Seconds(30));
      if (!display.ok()) return display.status();
      display_ = std::move(*display);
      setenv("DISPLAY", display_->display().c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("GDK_BACKEND", "x11", 1);
    }
    SetEngineEnvironment();
  }
  // GTK goes first: a web context made before GTK has its display connection races WebKit's own
  // use of GTK, which now and then aborted the helper ("Can't create a GtkStyleContext without a
  // display connection").
  if (!gtk_ready_) {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      return absl::UnavailableError(absl::StrCat(
          "cannot open the display ", HasEnv("WAYLAND_DISPLAY")
                                          ? absl::StrCat("WAYLAND_DISPLAY=", wayland)
                                          : absl::StrCat("DISPLAY=", display ? display : "")));
    }
    gtk_ready_ = true;
  }
  WebKitWebContext* context = StartWebContext();
  return std::unique_ptr<WebEngine>(new WebKitGtkEngine(context));
}

}  // namespace k27::web_render::webkitgtk
