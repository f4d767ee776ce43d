// The network capture on WebKitGTK: every request of a view's pages recorded into a NetworkLog,
// from WebKit's resource signals, and the loads the content filter stopped, which WebKit never
// starts and so never reports, from the elements that the page saw fail.
//
//   NetworkCapture capture;
//   capture.Start(view, &log);   // before the load
//   ...                          // the GLib loop runs; the log fills
//   capture.Stop();              // at teardown, before the view goes
//
// What the element-error script posts is the page's word: NetworkLog::ElementLoadFailed checks it,
// and the page can at most add entries to its own log. Header values are never recorded.
//
// Thread-safety: the GLib main thread only, like GTK; the log is written from its loop's signals.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_NETWORK_CAPTURE_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_NETWORK_CAPTURE_H_

#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "helpers/web_render/network_log.h"

namespace k27::web_render::webkitgtk {

class NetworkCapture {
 public:
  NetworkCapture() = default;
  NetworkCapture(const NetworkCapture&) = delete;
  NetworkCapture& operator=(const NetworkCapture&) = delete;
  ~NetworkCapture() { Stop(); }

  // Start records every request of the pages `view` loads from now on into `log`, which must
  // outlive the capture or the next Stop. The capture holds a reference to the view (and to its
  // content manager) until Stop. Called at most once.
  void Start(WebKitWebView* view, NetworkLog* log);

  // Stop lets go of the view and of every resource watched, so that no signal reaches the log
  // afterwards. Does nothing when the capture never started or has stopped.
  void Stop();

 private:
  // A resource being recorded: its signals carry this, the capture owns it.
  struct WatchedResource {
    NetworkCapture* capture;
    WebKitWebResource* resource;  // a reference of its own
    NetworkLog::Id id;
  };

  // The view's signal of a new resource, and the element errors' channel.
  static void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                    WebKitURIRequest* request, gpointer self);
  static void OnElementLoadFailed(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                  gpointer self);
  // Each watched resource's signals, with its WatchedResource.
  static void OnResourceSentRequest(WebKitWebResource*, WebKitURIRequest* request,
                                    WebKitURIResponse* redirected_response, gpointer data);
  static void OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer data);
  static void OnResourceReceivedData(WebKitWebResource*, guint64 length, gpointer data);
  static void OnResourceFinished(WebKitWebResource*, gpointer data);
  static void OnResourceFailed(WebKitWebResource*, GError* error, gpointer data);
  static void OnResourceFailedWithTlsErrors(WebKitWebResource*, GTlsCertificate*,
                                            GTlsCertificateFlags, gpointer data);

  WebKitWebView* view_ = nullptr;                // a reference of its own while started
  WebKitUserContentManager* manager_ = nullptr;  // likewise
  NetworkLog* log_ = nullptr;
  std::vector<std::unique_ptr<WatchedResource>> watched_;
  // alive_ is false from Stop on; a body the engine gives after it goes nowhere.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_NETWORK_CAPTURE_H_
