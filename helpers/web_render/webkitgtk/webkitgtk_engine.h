// The helper's engine on WebKitGTK: one `WebKitWebView` in a GTK offscreen window, and the GLib
// main loop that drives it, behind the engine interface (web_engine.h).
//
//   WebContexts contexts;                                       // once GTK has its display
//   std::unique_ptr<WebEngine> engine = NewWebKitGtkEngine(&contexts);
//
// The view is 1280 × 720 (until `SetViewport` gives it the request's device pixels and zoom), on
// the helper's web context (web_context.h), `is-ephemeral`: a session of its own, which no other
// view shares and which goes with the view, and a web process of its own, started at once, while
// the helper waits for the page's command (or renders the page before). JavaScript cannot open
// windows; every navigation decision, dialog, pop-up, authentication challenge and process end goes
// to the client, and none waits for a person. The rest it hands to the units beside it: what the
// page did (network_capture.h, console_capture.h), the block rules (content_filter_store.h), the
// session (session_setup.h) and, for a render that blocks private networks, the egress point that
// is the view's only proxy (../egress/egress_proxy.h), the print (print_to_pdf.h) and the
// snapshot's pixels (surface_pixels.h).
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

class WebContexts;

// NewWebKitGtkEngine makes the view on `contexts`, which must outlive the engine's teardown, once
// their sandbox (if any) passed its trial; where it failed, no view is made ahead and
// `UseSandbox(true)` answers its refusal. GTK must have been initialised, on this thread, with a
// display.
std::unique_ptr<WebEngine> NewWebKitGtkEngine(WebContexts* contexts);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEBKITGTK_ENGINE_H_
