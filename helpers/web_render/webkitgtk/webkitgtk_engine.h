// The helper's engine on WebKitGTK: one `WebKitWebView` in a GTK offscreen window, and the GLib
// main loop that drives it, behind the engine interface (web_engine.h).
//
//   std::unique_ptr<WebEngine> engine = NewWebKitGtkEngine(trial);  // once GTK has its display
//
// The view is 1280 × 720 (until `SetViewport` gives it the request's device pixels and zoom), on
// an ephemeral web context (web_context.h) whose web process is started at once, while the helper
// waits for its command. JavaScript cannot open windows; every navigation decision, dialog,
// pop-up, authentication challenge and process end goes to the client, and none waits for a
// person. The rest it hands to the units beside it: what the page did (network_capture.h,
// console_capture.h), the block rules (content_filter_store.h), the session (session_setup.h) and,
// for a render that blocks private networks, the egress point that is the view's only proxy
// (../egress/egress_proxy.h), the print (print_to_pdf.h) and the snapshot's pixels
// (surface_pixels.h).
//
// Thread-safety: the GLib main thread only, like GTK. Signals, completions and delayed tasks
// arrive from its loop, that is from inside `RunLoopStep` and `WaitForInput`; after `Teardown`
// none does.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_

#include <memory>

#include "helpers/web_render/web_engine.h"
#include "helpers/web_render/webkitgtk/sandbox_check.h"

namespace k27::web_render::webkitgtk {

// NewWebKitGtkEngine makes the view on a new ephemeral web context whose web processes run in the
// engine's sandbox, once `sandbox` (which must outlive the engine) has passed; where it failed,
// no view is made ahead and `UseSandbox(true)` answers its refusal. GTK must have been
// initialised, on this thread, with a display.
std::unique_ptr<WebEngine> NewWebKitGtkEngine(SandboxTrial& sandbox);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_
