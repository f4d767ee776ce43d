#include "helpers/web_render/webkitgtk/webkitgtk_platform.h"

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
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
#include "helpers/web_render/webkitgtk/print_to_pdf.h"
#include "helpers/web_render/webkitgtk/session_setup.h"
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

// ToRgbaImage turns a snapshot surface into a viewport image of `device_width` × `device_height`
// pixels, scaling it when the display gave it another size, and undoing cairo's premultiplied
// alpha.
std::optional<RgbaImage> ToRgbaImage(cairo_surface_t* surface, int64_t device_width,
                                     int64_t device_height) {
  std::optional<RgbaImage> image = RgbaImage::Allocate(device_width, device_height);
  if (!image.has_value()) return std::nullopt;
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device_width, device_height);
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
        (width != device_width * x_scale || height != device_height * y_scale || x_scale != 1 ||
         y_scale != 1)) {
      // Measured in the surface's own pixels, whatever its device scale says.
      cairo_surface_set_device_scale(surface, 1, 1);
      cairo_scale(cr, static_cast<double>(device_width) / width,
                  static_cast<double>(device_height) / height);
    }
  }
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  const unsigned char* data = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  for (int64_t y = 0; y < device_height; ++y) {
    const auto* from = reinterpret_cast<const uint32_t*>(data + y * stride);
    uint8_t* to = image->row(y);
    for (int64_t x = 0; x < device_width; ++x) {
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

// StartWebContext makes the ephemeral web context and has its network process started at once,
// by clearing the (empty) data store it lives in: the process then links and initialises while
// GTK does, instead of after the first load is asked for.
WebKitWebContext* StartWebContext() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context),
                                    WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  return context;
}

// HelperExtensionsFolder is the folder of the helper's web process extension, found from the
// helper's own executable (its place in the build tree and in an installation are alike), so that
// nobody but who installed the helper decides what is loaded into its web process.
absl::StatusOr<std::string> HelperExtensionsFolder() {
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return absl::UnavailableError("cannot find the helper's own executable");
  char* bin = g_path_get_dirname(exe);
  char* joined = g_build_filename(bin, K27_HELPER_EXTENSIONS_DIR, nullptr);
  char* folder = g_canonicalize_filename(joined, nullptr);
  std::string path = folder;
  g_free(folder);
  g_free(joined);
  g_free(bin);
  g_free(exe);
  // WebKit passes over a folder without modules in silence; the module must be there.
  const std::string module = absl::StrCat(path, "/", K27_HELPER_EXTENSION_FILE);
  if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    return absl::UnavailableError(absl::StrCat(
        "the helper's web process extension for headers_scope \"all\" is not installed in ", path));
  }
  return path;
}

// The script message channel of the console capture, and the script that feeds it: injected at the
// start of every document of every frame, it wraps the console's methods (each still calls the
// original) and listens for uncaught exceptions and unhandled rejections, and posts each as the
// JSON text that ConsoleLog::AddPosted reads. WebKitGTK 4.1 tells the UI process nothing of the
// console itself. The stack's third line is the page's call: the first two are this script's.
#define K27_CONSOLE_HANDLER "k27console"
constexpr char kConsoleCaptureScript[] = R"JS((() => {
  const channel = window.webkit.messageHandlers.)JS" K27_CONSOLE_HANDLER R"JS(;
  const send = (entry) => { try { channel.postMessage(JSON.stringify(entry)); } catch (e) {} };
  const show = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value);
    try { const json = JSON.stringify(value); if (json !== undefined) return json; } catch (e) {}
    return String(value);
  };
  const caller = () => {
    const frame = String(new Error().stack || '').split('\n')[2] || '';
    const match = /^(?:[^@]*@)?(.*):(\d+):\d+$/.exec(frame);
    return match ? {source: match[1], line: Number(match[2])} : {source: '', line: 0};
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    if (typeof original !== 'function') continue;
    console[level] = function (...args) {
      send(Object.assign({kind: 'console', level, text: args.map(show).join(' ')}, caller()));
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (event) => {
    if (!(event instanceof ErrorEvent)) return;
    const error = event.error;
    send({kind: 'exception', text: event.message || show(error), source: event.filename || '',
          line: event.lineno || 0, stack: error && error.stack ? String(error.stack) : ''});
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    send({kind: 'rejection', text: show(reason), source: '', line: 0,
          stack: reason && reason.stack ? String(reason.stack) : ''});
  });
})();)JS";

// The channel and the script of the element loads that failed: the content filter stops a request
// before the UI process hears of it, so what it blocked is known from the elements the page saw
// fail (NetworkLog::ElementLoadFailed). Error events of loads do not bubble; they are caught on
// their way down.
#define K27_ELEMENT_ERROR_HANDLER "k27elementerror"
constexpr char kElementErrorScript[] = R"JS((() => {
  const channel = window.webkit.messageHandlers.)JS" K27_ELEMENT_ERROR_HANDLER R"JS(;
  const types = {IMG: 'image', IMAGE: 'image', SCRIPT: 'script', LINK: 'stylesheet',
                 VIDEO: 'media', AUDIO: 'media', SOURCE: 'media', TRACK: 'media'};
  window.addEventListener('error', (event) => {
    const element = event.target;
    if (!element || element === window || !element.tagName) return;
    const url = element.currentSrc || element.src || element.href || '';
    if (typeof url !== 'string' || url === '') return;
    const type = types[element.tagName.toUpperCase()] || '';
    try { channel.postMessage(JSON.stringify({url, type})); } catch (e) {}
  }, true);
})();)JS";

// PrivateTemporaryFolder makes a folder only this user can enter, in the system's temporary folder
// (TMPDIR, unless that lies under the home folder, where nothing of a render may be written).
absl::StatusOr<std::string> PrivateTemporaryFolder() {
  std::string base = g_get_tmp_dir();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' &&
      (base == home || absl::StartsWith(base, absl::StrCat(home, "/")))) {
    base = "/tmp";
  }
  std::string path = absl::StrCat(base, "/k27-web-render-filter-XXXXXX");
  if (mkdtemp(path.data()) == nullptr) {
    return absl::UnavailableError(
        absl::StrCat("cannot make a private folder for the content filter in ", base));
  }
  return path;
}

// IsContentBlockerError tells a load the content filter stopped from other failures. WebKitGTK
// names no code for it; WebKit reports it as a policy error of its own code.
bool IsContentBlockerError(const GError* error) {
  constexpr int kFrameLoadBlockedByContentBlocker = 104;
  return error != nullptr && error->domain == WEBKIT_POLICY_ERROR &&
         error->code == kFrameLoadBlockedByContentBlocker;
}

// WebKitGtkEngine: one web view in an offscreen window, and the GLib loop that drives it.
class WebKitGtkEngine : public WebEngine {
 public:
  // `context` is an ephemeral web context; the engine takes over its reference.
  explicit WebKitGtkEngine(WebKitWebContext* context);
  ~WebKitGtkEngine() override { Teardown(); }

  void SetClient(WebEngineClient* client) override { client_ = client; }
  void SetCustomUserAgent(std::string_view user_agent) override;
  void SetViewport(const Viewport& viewport) override;
  void AddStyleSheet(std::string_view css) override;
  void SetUpSession(const SessionSettings& settings,
                    absl::AnyInvocable<void(absl::Status)> done) override;
  void GetCookies(
      absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) override;
  TlsState MainResourceTls() override { return webkitgtk::MainResourceTls(view_); }
  void LoadRequest(const HttpRequest& request) override;
  void StopLoading() override;
  void EvaluateJavaScript(std::string_view script,
                          absl::AnyInvocable<void(ScriptResult)> done) override;
  void TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) override;
  void PrintToPdf(const ::k27::sdk::http::render_protocol::PdfOptions& options,
                  absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) override;
  void PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) override;
  void RunLoopStep() override;
  void WaitForInput(int fd) override;
  void Teardown() override;
  absl::Status UseHeadersEverywhere(const HeaderList& headers,
                                    bool block_private_networks) override;
  void CaptureNetwork(NetworkLog* log) override;
  void CaptureConsole(ConsoleLog* log) override;
  void InstallContentFilter(std::string rules,
                            absl::AnyInvocable<void(absl::Status)> done) override;

 private:
  // A resource of the page being recorded into the network log: its signals carry this, and the
  // engine owns it and cuts it loose at teardown.
  struct WatchedResource {
    WebKitGtkEngine* engine;
    WebKitWebResource* resource;  // a reference of its own
    NetworkLog::Id id;
  };
  static void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource,
                                    WebKitURIRequest* request, gpointer self);
  static void OnResourceSentRequest(WebKitWebResource*, WebKitURIRequest* request,
                                    WebKitURIResponse* redirected_response, gpointer data);
  static void OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer data);
  static void OnResourceReceivedData(WebKitWebResource*, guint64 length, gpointer data);
  static void OnResourceFinished(WebKitWebResource*, gpointer data);
  static void OnResourceFailed(WebKitWebResource*, GError* error, gpointer data);
  static void OnResourceFailedWithTlsErrors(WebKitWebResource*, GTlsCertificate*,
                                            GTlsCertificateFlags, gpointer data);
  static void OnConsoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                               gpointer self);
  // AddScriptChannel injects `script` at the start of every document of every frame, and has
  // what it posts on `channel` delivered to `on_message` with this engine.
  void AddScriptChannel(const char* channel, const char* script, GCallback on_message);
  static void OnElementLoadFailed(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                  gpointer self);
  static void OnContentFilterSaved(GObject* store, GAsyncResult* result, gpointer data);
  // RemoveFilterFolder removes the content filter store's private folder, if there is one.
  void RemoveFilterFolder();

  // BuildView makes the view of `context_` in a new offscreen window, its signals connected;
  // DestroyView ends its web process and releases it, the window and the context.
  void BuildView();
  void StartWebProcess();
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
  static void OnSnapshotDone(GObject* source, GAsyncResult* result, gpointer data);

  WebEngineClient* client_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  GtkWidget* window_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GlibTimers timers_;
  Viewport viewport_;
  // The main frame's current load has failed; its FINISHED event is not a finish.
  bool load_failed_ = false;
  // Calls in flight, to be cut loose at teardown.
  std::vector<Call<ScriptResult>*> script_calls_;
  std::vector<Call<SnapshotResult>*> snapshot_calls_;
  std::vector<CountedLoad*> counted_loads_;
  uint64_t last_counted_load_id_ = 0;
  // Prints in flight or done; destroying one drops its completion and removes its files.
  std::vector<std::unique_ptr<PdfPrint>> prints_;
  bool torn_down_ = false;
  // What the page did: the network log to record into, or null, and the resources watched for it.
  NetworkLog* network_log_ = nullptr;
  std::vector<std::unique_ptr<WatchedResource>> watched_;
  ConsoleLog* console_log_ = nullptr;
  // The content filter store's private folder while the filter is compiled, else empty.
  std::string filter_folder_;
  std::vector<Call<absl::Status>*> filter_calls_;
  // alive_ is false from teardown on; the session's completions hold it, not the engine.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

WebKitGtkEngine::WebKitGtkEngine(WebKitWebContext* context) : context_(context) {
  cancellable_ = g_cancellable_new();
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
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnCountedLoadStarted), this);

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

void WebKitGtkEngine::SetViewport(const Viewport& viewport) {
  viewport_ = viewport;
  // GTK's scale factor is a whole number, fixed when the display is opened, before the command is
  // read; the page's zoom is neither: the view gets the device pixels and the zoom makes a CSS
  // pixel that many of them, so that the page lays out at the viewport's CSS size and paints at
  // the device size.
  const int width = static_cast<int>(viewport.device_width());
  const int height = static_cast<int>(viewport.device_height());
  // An offscreen window is as large as its default size and its child's request ask.
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  webkit_web_view_set_zoom_level(view_, viewport.scale);
}

void WebKitGtkEngine::AddStyleSheet(std::string_view css) {
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(std::string(css).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_),
                                              sheet);
  webkit_user_style_sheet_unref(sheet);
}

void WebKitGtkEngine::SetUpSession(const SessionSettings& settings,
                                   absl::AnyInvocable<void(absl::Status)> done) {
  webkitgtk::SetUpSession(webkit_web_context_get_website_data_manager(context_), settings,
                          cancellable_,
                          [alive = alive_, done = std::move(done)](absl::Status status) mutable {
                            if (*alive) done(std::move(status));
                          });
}

void WebKitGtkEngine::GetCookies(
    absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) {
  webkitgtk::GetAllCookies(webkit_web_context_get_website_data_manager(context_), cancellable_,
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
  for (auto* call : filter_calls_) call->engine = nullptr;
  filter_calls_.clear();
  RemoveFilterFolder();
  script_calls_.clear();
  snapshot_calls_.clear();
  for (CountedLoad* load : counted_loads_) {
    g_signal_handler_disconnect(load->resource, load->handler);
    g_object_unref(load->resource);
    delete load;
  }
  counted_loads_.clear();
  prints_.clear();
  g_cancellable_cancel(cancellable_);
  for (auto& watched : watched_) {
    g_signal_handlers_disconnect_by_data(watched->resource, watched.get());
    g_object_unref(watched->resource);
  }
  watched_.clear();
  network_log_ = nullptr;
  // The console's and the element errors' channels.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  console_log_ = nullptr;
  DestroyView();
  g_object_unref(cancellable_);
  cancellable_ = nullptr;
}

void WebKitGtkEngine::DestroyView() {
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
}

// What the page did ------------------------------------------------------------------------------

absl::Status WebKitGtkEngine::UseHeadersEverywhere(const HeaderList& headers,
                                                   bool block_private_networks) {
  absl::StatusOr<std::string> folder = HelperExtensionsFolder();
  if (!folder.ok()) return folder.status();
  // The view made ahead of the command has its web process already, without the extension, and
  // the headers are known only now: the page gets a context and a view of its own.
  DestroyView();
  context_ = StartWebContext();
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [name, value] : headers) {
    g_variant_builder_add(&fields, "(ss)", name.c_str(), value.c_str());
  }
  webkit_web_context_set_web_extensions_directory(context_, folder->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new("(@a(ss)b)", g_variant_builder_end(&fields),
                              static_cast<gboolean>(block_private_networks)));
  BuildView();
  return absl::OkStatus();
}

void WebKitGtkEngine::CaptureNetwork(NetworkLog* log) {
  network_log_ = log;
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
  AddScriptChannel(K27_ELEMENT_ERROR_HANDLER, kElementErrorScript, G_CALLBACK(OnElementLoadFailed));
}

void WebKitGtkEngine::AddScriptChannel(const char* channel, const char* script,
                                       GCallback on_message) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  // Connected before the channel opens, so that no message comes before the handler.
  g_signal_connect(manager, absl::StrCat("script-message-received::", channel).c_str(), on_message,
                   this);
  webkit_user_content_manager_register_script_message_handler(manager, channel);
  WebKitUserScript* user_script =
      webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

void WebKitGtkEngine::OnElementLoadFailed(WebKitUserContentManager*,
                                          WebKitJavascriptResult* message, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->network_log_ == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const Json posted = Json::parse(text == nullptr ? "" : text, nullptr, /*allow_exceptions=*/false);
  g_free(text);
  if (!posted.is_object() || !posted.contains("url") || !posted["url"].is_string()) return;
  engine->network_log_->ElementLoadFailed(absl::Now(), posted["url"].get<std::string>(),
                                          posted.value("type", ""));
}

void WebKitGtkEngine::CaptureConsole(ConsoleLog* log) {
  console_log_ = log;
  AddScriptChannel(K27_CONSOLE_HANDLER, kConsoleCaptureScript, G_CALLBACK(OnConsoleMessage));
}

void WebKitGtkEngine::OnConsoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                       gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->console_log_ == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (text != nullptr) engine->console_log_->AddPosted(text);
  g_free(text);
}

void WebKitGtkEngine::InstallContentFilter(std::string rules,
                                           absl::AnyInvocable<void(absl::Status)> done) {
  absl::StatusOr<std::string> folder = PrivateTemporaryFolder();
  if (!folder.ok()) {
    // Completions come from the loop, never from inside the call.
    PostDelayed(absl::ZeroDuration(), [done = std::move(done), status = folder.status()]() mutable {
      std::move(done)(status);
    });
    return;
  }
  filter_folder_ = *folder;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder->c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  auto* call = new Call<absl::Status>{this, std::move(done)};
  filter_calls_.push_back(call);
  webkit_user_content_filter_store_save(store, "k27-block", source, cancellable_,
                                        OnContentFilterSaved, call);
  g_bytes_unref(source);
  g_object_unref(store);  // the save holds its own reference
}

void WebKitGtkEngine::OnContentFilterSaved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call<absl::Status>> call(static_cast<Call<absl::Status>*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  WebKitGtkEngine* engine = call->engine;
  absl::Status status;
  if (filter == nullptr) {
    status = absl::InvalidArgumentError(
        absl::StrCat("the block rules could not be compiled: ",
                     Utf8Text(error != nullptr ? error->message : "no reason given")));
  } else if (engine != nullptr) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(engine->view_),
                                           filter);
  }
  if (filter != nullptr) webkit_user_content_filter_unref(filter);
  if (error != nullptr) g_error_free(error);
  if (engine == nullptr) return;
  // The compiled filter is in memory now; its file goes at once, so that nothing stays behind even
  // if the helper is killed.
  engine->RemoveFilterFolder();
  std::erase(engine->filter_calls_, call.get());
  std::move(call->done)(status);
}

void WebKitGtkEngine::RemoveFilterFolder() {
  if (filter_folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(filter_folder_, ignored);
  filter_folder_.clear();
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

void WebKitGtkEngine::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                            WebKitURIRequest* request, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->network_log_ == nullptr) return;
  const char* method = webkit_uri_request_get_http_method(request);
  const bool main_document = webkit_web_view_get_main_resource(view) == resource;
  auto watched = std::make_unique<WatchedResource>();
  watched->engine = engine;
  watched->resource = WEBKIT_WEB_RESOURCE(g_object_ref(resource));
  watched->id =
      engine->network_log_->Started(absl::Now(), Utf8Text(webkit_uri_request_get_uri(request)),
                                    method == nullptr ? "GET" : Utf8Text(method), main_document);
  WatchedResource* data = watched.get();
  engine->watched_.push_back(std::move(watched));
  g_signal_connect(resource, "sent-request", G_CALLBACK(OnResourceSentRequest), data);
  g_signal_connect(resource, "notify::response", G_CALLBACK(OnResourceResponse), data);
  // Byte counts come with "received-data" where this WebKit still has it, else from the length
  // the response announces.
  if (g_signal_lookup("received-data", WEBKIT_TYPE_WEB_RESOURCE) != 0) {
    g_signal_connect(resource, "received-data", G_CALLBACK(OnResourceReceivedData), data);
  }
  g_signal_connect(resource, "finished", G_CALLBACK(OnResourceFinished), data);
  g_signal_connect(resource, "failed", G_CALLBACK(OnResourceFailed), data);
  g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(OnResourceFailedWithTlsErrors),
                   data);
}

void WebKitGtkEngine::OnResourceSentRequest(WebKitWebResource*, WebKitURIRequest* request,
                                            WebKitURIResponse* redirected_response, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  if (redirected_response == nullptr) return;
  NetworkLog& log = *watched->engine->network_log_;
  log.Responded(watched->id, webkit_uri_response_get_status_code(redirected_response),
                Utf8Text(webkit_uri_response_get_mime_type(redirected_response)), std::nullopt);
  watched->id =
      log.Redirected(watched->id, absl::Now(), Utf8Text(webkit_uri_request_get_uri(request)));
}

void WebKitGtkEngine::OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  const guint64 length = webkit_uri_response_get_content_length(response);
  watched->engine->network_log_->Responded(
      watched->id, webkit_uri_response_get_status_code(response),
      Utf8Text(webkit_uri_response_get_mime_type(response)),
      length > 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

void WebKitGtkEngine::OnResourceReceivedData(WebKitWebResource*, guint64 length, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->engine->network_log_->Received(watched->id, length);
}

void WebKitGtkEngine::OnResourceFinished(WebKitWebResource*, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->engine->network_log_->Finished(watched->id, absl::Now());
}

void WebKitGtkEngine::OnResourceFailed(WebKitWebResource*, GError* error, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->engine->network_log_->Failed(watched->id, absl::Now(),
                                        Utf8Text(error != nullptr ? error->message : "failed"),
                                        IsContentBlockerError(error));
}

void WebKitGtkEngine::OnResourceFailedWithTlsErrors(WebKitWebResource*, GTlsCertificate*,
                                                    GTlsCertificateFlags, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->engine->network_log_->Failed(watched->id, absl::Now(), "TLS certificate error", false);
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
                                         gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  std::optional<Credential> answer;
  if (engine->client_ != nullptr) {
    answer = engine->client_->didReceiveAuthenticationChallenge(ChallengeOf(request));
  }
  if (answer.has_value()) {
    // Kept for this session only, in the memory of the ephemeral context, so that the origin's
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
