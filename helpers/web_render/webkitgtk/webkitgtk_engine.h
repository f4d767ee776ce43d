// The helper's engine on WebKitGTK: one `WebKitWebView` in a GTK offscreen window, and the GLib
// main loop that drives it, behind the engine interface (web_engine.h).
//
//   ASSIGN_OR_RETURN(std::unique_ptr<WebEngine> engine, NewWebKitGtkEngine());  // GTK is up
//
// The view is 1280 × 720 (until `SetViewport` gives it the request's device pixels and zoom), on
// an ephemeral web context (web_context.h) whose web process is started at once, while the helper
// waits for its command. JavaScript cannot open windows; every navigation decision, dialog,
// pop-up, authentication challenge and process end goes to the client, and none waits for a
// person. Beside the view it keeps the units of what the page did: the network and console
// captures (network_capture.h, console_capture.h), the content filter (content_filter_store.h),
// the session (session_setup.h) and the print (print_to_pdf.h).
//
// Thread-safety: main thread only, like GTK. Signals, completions and delayed tasks arrive from
// the GLib loop, that is from inside `RunLoopStep` and `WaitForInput`; after `Teardown` none does.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_

#include <memory>

#include "helpers/web_render/web_engine.h"

namespace k27::web_render::webkitgtk {

// NewWebKitGtkEngine makes the view on a new ephemeral web context. GTK must have been
// initialised, on this thread, with a display.
std::unique_ptr<WebEngine> NewWebKitGtkEngine();

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_
