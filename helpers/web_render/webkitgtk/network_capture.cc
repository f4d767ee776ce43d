#include "helpers/web_render/webkitgtk/network_capture.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "helpers/web_render/webkitgtk/engine_text.h"
#include "helpers/web_render/webkitgtk/script_channel.h"
#include "k27/json_codec.h"

namespace k27::web_render::webkitgtk {
namespace {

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

// IsContentBlockerError tells a load the content filter stopped from other failures. WebKitGTK
// names no code for it; WebKit reports it as a policy error of its own code.
bool IsContentBlockerError(const GError* error) {
  constexpr int kFrameLoadBlockedByContentBlocker = 104;
  return error != nullptr && error->domain == WEBKIT_POLICY_ERROR &&
         error->code == kFrameLoadBlockedByContentBlocker;
}

}  // namespace

void NetworkCapture::Start(WebKitWebView* view, NetworkLog* log) {
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  manager_ =
      WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
  log_ = log;
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
  AddScriptChannel(manager_, K27_ELEMENT_ERROR_HANDLER, kElementErrorScript,
                   G_CALLBACK(OnElementLoadFailed), this);
}

void NetworkCapture::Stop() {
  for (auto& watched : watched_) {
    g_signal_handlers_disconnect_by_data(watched->resource, watched.get());
    g_object_unref(watched->resource);
  }
  watched_.clear();
  log_ = nullptr;
  if (manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
    manager_ = nullptr;
  }
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
    view_ = nullptr;
  }
}

void NetworkCapture::OnElementLoadFailed(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                         gpointer self) {
  auto* capture = static_cast<NetworkCapture*>(self);
  if (capture->log_ == nullptr) return;
  const std::optional<std::string> text = PostedText(message);
  if (!text.has_value()) return;
  const Json posted = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!posted.is_object() || !posted.contains("url") || !posted["url"].is_string()) return;
  capture->log_->ElementLoadFailed(absl::Now(), posted["url"].get<std::string>(),
                                   posted.value("type", ""));
}

void NetworkCapture::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                           WebKitURIRequest* request, gpointer self) {
  auto* capture = static_cast<NetworkCapture*>(self);
  if (capture->log_ == nullptr) return;
  const char* method = webkit_uri_request_get_http_method(request);
  const bool main_document = webkit_web_view_get_main_resource(view) == resource;
  auto watched = std::make_unique<WatchedResource>();
  watched->capture = capture;
  watched->resource = WEBKIT_WEB_RESOURCE(g_object_ref(resource));
  watched->id = capture->log_->Started(absl::Now(), Utf8Text(webkit_uri_request_get_uri(request)),
                                       method == nullptr ? "GET" : Utf8Text(method), main_document);
  WatchedResource* data = watched.get();
  capture->watched_.push_back(std::move(watched));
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

void NetworkCapture::OnResourceSentRequest(WebKitWebResource*, WebKitURIRequest* request,
                                           WebKitURIResponse* redirected_response, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  if (redirected_response == nullptr) return;
  NetworkLog& log = *watched->capture->log_;
  log.Responded(watched->id, webkit_uri_response_get_status_code(redirected_response),
                Utf8Text(webkit_uri_response_get_mime_type(redirected_response)), std::nullopt);
  watched->id =
      log.Redirected(watched->id, absl::Now(), Utf8Text(webkit_uri_request_get_uri(request)));
}

void NetworkCapture::OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  const guint64 length = webkit_uri_response_get_content_length(response);
  watched->capture->log_->Responded(watched->id, webkit_uri_response_get_status_code(response),
                                    Utf8Text(webkit_uri_response_get_mime_type(response)),
                                    length > 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

void NetworkCapture::OnResourceReceivedData(WebKitWebResource*, guint64 length, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->capture->log_->Received(watched->id, length);
}

void NetworkCapture::OnResourceFinished(WebKitWebResource*, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->capture->log_->Finished(watched->id, absl::Now());
}

void NetworkCapture::OnResourceFailed(WebKitWebResource*, GError* error, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->capture->log_->Failed(watched->id, absl::Now(),
                                 Utf8Text(error != nullptr ? error->message : "failed"),
                                 IsContentBlockerError(error));
}

void NetworkCapture::OnResourceFailedWithTlsErrors(WebKitWebResource*, GTlsCertificate*,
                                                   GTlsCertificateFlags, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->capture->log_->Failed(watched->id, absl::Now(), "TLS certificate error", false);
}

}  // namespace k27::web_render::webkitgtk
