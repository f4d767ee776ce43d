// The web-render helper's platform on Linux: the display, GTK 3 on it, the helper's web contexts
// (web_context.h), and the WebKitGTK 4.1 engine (webkitgtk_engine.h), a view of its own session,
// that each `CreateEngine` makes on them, driven by the GLib main loop.
//
//   WebKitGtkPlatform platform;
//   return RunCommandCycle(0, out, platform);
//
// The display is the one the environment names (DISPLAY or WAYLAND_DISPLAY, set and not empty),
// or else a private headless X server, the project's one headless display (k27::render_display),
// which the platform starts and owns and whose DISPLAY the process and its WebKit processes then
// inherit. The environment the engine reads (engine_tuning.h) is set before GTK opens the display.
//
// Before all of it, the platform starts the trial of the web process sandbox (sandbox_check.h),
// which runs while the display and GTK start, and points HOME, the XDG folders and TMPDIR into a
// private home (private_home.h), so that the sandbox binds none of the user's files into the
// page's process; the home is made in TMPDIR, the folder the parent gives each helper.
//
// Thread-safety: main thread only, the GLib main thread; GTK is initialised, and the contexts are
// made, once per process, on the first `CreateEngine` that gets a display.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_PLATFORM_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_PLATFORM_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/web_engine.h"
#include "helpers/web_render/webkitgtk/private_home.h"
#include "helpers/web_render/webkitgtk/sandbox_check.h"
#include "sdk/http/render_display/client_display.h"

namespace k27::web_render::webkitgtk {

class WebContexts;

class WebKitGtkPlatform : public WebPlatform {
 public:
  WebKitGtkPlatform();
  // The destructor releases the contexts and stops the headless display, if one was started;
  // engines must be gone by then.
  ~WebKitGtkPlatform() override;

  // "webkitgtk".
  std::string Implementation() override;
  // "WebKitGTK " + the run-time engine version + " (" + kernel name and release + ")", e.g.
  // "WebKitGTK 2.50.6 (Linux 6.1.0-32-amd64)".
  std::string EngineVersion() override;
  // CreateEngine starts the sandbox's trial and applies the private home, uses DISPLAY or
  // WAYLAND_DISPLAY when either is set and not empty, and otherwise starts a headless X server
  // first; then it initialises GTK and makes the contexts, and builds a view on them.
  // UNAVAILABLE with the display's own message when no display can be had, or when no private
  // home can be made.
  // The settings apply to the whole process: the display's window scale (on X11; a Wayland
  // display keeps the compositor's), and the time zone of the environment its web processes
  // start with.
  absl::StatusOr<std::unique_ptr<WebEngine>> CreateEngine(const StartSettings& settings) override;

  // display is the headless display started by CreateEngine, or null.
  const sdk::http::render_client::HeadlessDisplay* display() const { return display_.get(); }

 private:
  // StartDisplayUnlessSet starts the headless display when the environment names none, and
  // points DISPLAY (and GDK's backend) at it.
  absl::Status StartDisplayUnlessSet();
  // OpenDisplay initialises GTK on the display of the environment.
  absl::Status OpenDisplay();

  // The engines' sandbox trial and the private home live as long as the platform.
  std::unique_ptr<SandboxTrial> sandbox_;
  std::unique_ptr<PrivateHome> home_;
  std::unique_ptr<sdk::http::render_client::HeadlessDisplay> display_;
  // The zone of the environment, TZ as SetEngineEnvironment left it, for an engine that names none.
  std::optional<std::string> system_timezone_;
  bool gtk_ready_ = false;
  std::unique_ptr<WebContexts> contexts_;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_PLATFORM_H_
