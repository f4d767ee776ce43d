// The web-render helper's platform on Linux: WebKitGTK 4.1 in a GTK 3 offscreen window, driven by
// the GLib main loop, on the display the environment names or on a private headless X server.
//
//   WebKitGtkPlatform platform;
//   return RunCommandCycle(0, out, platform);
//
// The engine it makes is one `WebKitWebView` of 1280 × 720 (until `SetViewport` gives it the
// request's device pixels and zoom) in a `GtkOffscreenWindow`, with an ephemeral web context
// (nothing read from or written to disk), JavaScript unable to open windows, and every navigation
// callback, dialog, pop-up and process end reported to the client. What the page did comes from
// WebKit's resource signals, from scripts injected at document start that post to script message
// handlers, from a content filter compiled in a private temporary folder, and, for headers on every
// request, from the web process extension in web_extension/, found beside the helper's own
// executable.
//
// Thread-safety: main thread only; GTK is initialised once per process, on first `CreateEngine`.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_PLATFORM_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_PLATFORM_H_

#include <memory>
#include <string>

#include "helpers/web_render/web_engine.h"
#include "sdk/http/render_display/client_display.h"

namespace k27::web_render::webkitgtk {

class WebKitGtkPlatform : public WebPlatform {
 public:
  WebKitGtkPlatform() = default;
  // The destructor stops the headless display, if one was started; engines must be gone by then.
  ~WebKitGtkPlatform() override = default;

  // "webkitgtk".
  std::string Implementation() override;
  // "WebKitGTK " + the run-time engine version + " (" + kernel name and release + ")", e.g.
  // "WebKitGTK 2.50.6 (Linux 6.1.0-32-amd64)".
  std::string EngineVersion() override;
  // CreateEngine uses DISPLAY or WAYLAND_DISPLAY when either is set and not empty, and otherwise
  // starts a headless X server first; then it initialises GTK and builds the view.
  absl::StatusOr<std::unique_ptr<WebEngine>> CreateEngine() override;

  // display is the headless display started by CreateEngine, or null.
  const sdk::http::render_client::HeadlessDisplay* display() const { return display_.get(); }

 private:
  std::unique_ptr<sdk::http::render_client::HeadlessDisplay> display_;
  bool gtk_ready_ = false;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_PLATFORM_H_
