/*
 * Turns WebKit's resource signals, and messages posted by a script injected into the page, into
 * NetworkLog calls. Start hooks the view and its content manager; a new resource then gets a log
 * entry and a WatchedResource, whose id its later signals use to find that entry. A redirect
 * replaces the id, so one resource can fill several entries. The resource handlers use log_
 * without a null check, which holds because Stop disconnects them before it clears log_. Body
 * reads finish asynchronously and may outlive the capture, so they carry a weak alive flag instead
 * of a pointer to it.
 */
#include "helpers/web_render/webkitgtk/network_capture.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "helpers/web_render/webkitgtk/engine_text.h"
#include "helpers/web_render/webkitgtk/http_headers.h"
#include "helpers/web_render/webkitgtk/script_channel.h"
#include "k27/json_codec.h"

namespace k27::web_render::webkitgtk {
namespace {

// The channel and the script of the element loads that failed: the content filter stops a request
// before the UI process hears of it, so what it blocked is known from the elements the page saw
// fail (NetworkLog::ElementLoadFailed). Error events of loads do not bubble; they are caught on
// their way down.
#define K27_ELEMENT_ERROR_HANDLER "k27elementerror"
// Posts JSON text in two shapes, {url, type} for a load and {event} for a page milestone, which
// OnElementLoadFailed tells apart. The handler name is spliced in from the macro so that it
// matches the one Start registers. post swallows its own exceptions, and the fetch wrapper
// rethrows the error, so the page still sees the rejection it would have seen. Frames are posted
// whether or not they loaded, at DOMContentLoaded and again at load, so the same frame URL can
// arrive twice. Only the top window sends milestones and frames.
constexpr char kElementErrorScript[] = R"JS((() => {
  const channel = window.webkit.messageHandlers.)JS" K27_ELEMENT_ERROR_HANDLER R"JS(;
  const post = (message) => { try { channel.postMessage(JSON.stringify(message)); } catch (e) {} };
  const types = {IMG: 'image', IMAGE: 'image', SCRIPT: 'script', LINK: 'stylesheet',
                 VIDEO: 'media', AUDIO: 'media', SOURCE: 'media', TRACK: 'media'};
  window.addEventListener('error', (event) => {
    const element = event.target;
    if (!element || element === window || !element.tagName) return;
    const url = element.currentSrc || element.src || element.href || '';
    if (typeof url !== 'string' || url === '') return;
    post({url, type: types[element.tagName.toUpperCase()] || ''});
  }, true);
  // A fetch or XHR the filter stops fails like a network error; a frame it stops loads nothing.
  // Each is told with its URL; the log keeps those that a rule of the request blocks.
  const absolute = (url) => { try { return new URL(url, document.baseURI).href; } catch (e) { return ''; } };
  const fetch = window.fetch;
  if (typeof fetch === 'function') {
    window.fetch = function(input, init) {
      const url = absolute(typeof input === 'string' ? input : (input && input.url) || String(input));
      return fetch.apply(this, arguments).catch((error) => { post({url, type: 'fetch'}); throw error; });
    };
  }
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function(method, url) {
    const target = absolute(url);
    this.addEventListener('error', () => post({url: target, type: 'xhr'}));
    return open.apply(this, arguments);
  };
  const frames = () => {
    for (const frame of document.querySelectorAll('iframe[src], frame[src]')) {
      if (frame.src) post({url: frame.src, type: 'frame'});
    }
  };
  if (window === window.top) {
    document.addEventListener('DOMContentLoaded', () => { post({event: 'DOMContentLoaded'}); frames(); });
    window.addEventListener('load', () => { post({event: 'load'}); frames(); });
  }
})();)JS";

// RequestType is what `request` is for, from the headers the engine gave it: its fetch
// destination, else its Accept.
std::string RequestType(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return "";
  if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) {
    // A destination that maps to no type does not end the search: the empty result falls through
    // to the Accept header.
    if (std::string type = RequestTypeFromDestination(destination); !type.empty()) return type;
  }
  const char* accept = soup_message_headers_get_one(headers, "Accept");
  return accept == nullptr ? "" : RequestTypeFromAccept(accept);
}

// IsContentBlockerError tells a load the content filter stopped from other failures. WebKitGTK
// names no code for it; WebKit reports it as a policy error of its own code.
bool IsContentBlockerError(const GError* error) {
  constexpr int kFrameLoadBlockedByContentBlocker = 104;
  // GError codes are unique only within their domain, so the number means nothing until the domain
  // has matched.
  return error != nullptr && error->domain == WEBKIT_POLICY_ERROR &&
         error->code == kFrameLoadBlockedByContentBlocker;
}

}  // namespace

void NetworkCapture::Start(WebKitWebView* view, NetworkLog* log) {
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  manager_ =
      WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
  log_ = log;
  // Passing this as the signal data is also what lets Stop find the handler again, since it
  // disconnects by data; a handler connected with other data would survive Stop.
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
  AddScriptChannel(manager_, K27_ELEMENT_ERROR_HANDLER, kElementErrorScript,
                   G_CALLBACK(OnElementLoadFailed), this);
}

void NetworkCapture::Stop() {
  *alive_ = false;
  // The handlers hold raw pointers to these entries, and WebKit may keep a resource alive and
  // signalling after our reference goes. They must therefore be disconnected before clear() frees
  // the entries. A second Stop, such as the destructor's after an explicit one, finds an empty
  // list and null pointers.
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
  // With exceptions off, text that is not JSON yields a discarded value, which is no object, so
  // the checks below drop the message.
  const Json posted = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (posted.is_object() && posted.contains("event") && posted["event"].is_string()) {
    capture->log_->PageEvent(posted["event"].get<std::string>(), absl::Now());
    return;
  }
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
  capture->log_->RequestHeaders(watched->id,
                                HeaderFieldsOf(webkit_uri_request_get_http_headers(request)));
  capture->log_->SetRequestType(watched->id, RequestType(request));
  // The raw pointer is taken before the move empties the unique_ptr. It stays valid while watched_
  // grows, because the vector moves the owning pointers and not the objects they point to.
  WatchedResource* data = watched.get();
  // Only Stop empties watched_, so a finished or failed resource keeps its entry and its reference
  // until then.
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
  NetworkLog& log = *watched->capture->log_;
  if (redirected_response == nullptr) {
    // The request as it goes out has the headers the engine added since it started.
    log.RequestHeaders(watched->id, HeaderFieldsOf(webkit_uri_request_get_http_headers(request)));
    return;
  }
  // A redirect closes one hop and opens the next. If /a answers 302 to /b, the 302 and its headers
  // are logged under the id of /a, and only then does Redirected give the id for /b. These two
  // calls must stay ahead of the id change, or the 302 would land on /b.
  log.Responded(watched->id, webkit_uri_response_get_status_code(redirected_response),
                Utf8Text(webkit_uri_response_get_mime_type(redirected_response)), std::nullopt);
  log.ResponseHeaders(watched->id,
                      HeaderFieldsOf(webkit_uri_response_get_http_headers(redirected_response)));
  // The next hop goes with the method the engine chose for it: a 303 makes a POST a GET.
  const char* method = webkit_uri_request_get_http_method(request);
  // From here on the response, byte count, end or failure of this resource is logged under the new
  // hop's id.
  watched->id =
      log.Redirected(watched->id, absl::Now(), Utf8Text(webkit_uri_request_get_uri(request)),
                     method == nullptr ? "GET" : Utf8Text(method));
  log.RequestHeaders(watched->id, HeaderFieldsOf(webkit_uri_request_get_http_headers(request)));
}

void NetworkCapture::OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  // WebKit gives 0 when no usable length was announced, so 0 is passed on as unknown: 512 becomes
  // 512, 0 becomes nullopt. An announced length of zero looks the same.
  const guint64 length = webkit_uri_response_get_content_length(response);
  watched->capture->log_->ResponseHeaders(
      watched->id, HeaderFieldsOf(webkit_uri_response_get_http_headers(response)));
  watched->capture->log_->Responded(watched->id, webkit_uri_response_get_status_code(response),
                                    Utf8Text(webkit_uri_response_get_mime_type(response)),
                                    length > 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

void NetworkCapture::OnResourceReceivedData(WebKitWebResource*, guint64 length, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  watched->capture->log_->Received(watched->id, length);
}

void NetworkCapture::OnResourceFinished(WebKitWebResource* resource, gpointer data) {
  auto* watched = static_cast<WatchedResource*>(data);
  NetworkCapture* capture = watched->capture;
  // WebKit emits "finished" after "failed" as well, so for a failed load this call follows Failed
  // with the same id.
  capture->log_->Finished(watched->id, absl::Now());
  if (!capture->log_->wants_bodies()) return;
  // The body is the engine's to give, later; a capture stopped by then takes none.
  struct BodyRead {
    std::weak_ptr<bool> alive;
    NetworkLog* log;
    NetworkLog::Id id;
  };
  // The read copies the log pointer and the id because Stop may free the WatchedResource before
  // the bytes arrive. The weak pointer covers both endings: it expires when the capture is
  // destroyed, and the flag it leads to is false when the capture was only stopped. The callback
  // takes ownership of this object and frees it on every path.
  auto* read = new BodyRead{capture->alive_, capture->log_, watched->id};
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(user_data));
        gsize length = 0;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result,
                                                            &length, nullptr);
        std::shared_ptr<bool> alive = read->alive.lock();
        // WebKit answers for a resource it kept no bytes of (a frame's document, an image it
        // could not decode) with one NUL byte: that is no body.
        const bool kept = bytes != nullptr && !(length == 1 && bytes[0] == 0);
        if (kept && alive && *alive) {
          // The view points into bytes, which are freed right after, so it is valid only during
          // this call. The explicit length keeps NUL bytes inside a body.
          read->log->Body(read->id, std::string_view(reinterpret_cast<const char*>(bytes), length));
        }
        g_free(bytes);
      },
      read);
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
  // The final false says that the content filter did not cause this failure, the same flag
  // OnResourceFailed derives from its error.
  watched->capture->log_->Failed(watched->id, absl::Now(), "TLS certificate error", false);
}

}  // namespace k27::web_render::webkitgtk
