// How the helper sets up WebKitGTK for a one-page render: the process environment its WebKit
// processes inherit, and the view's settings. Everything a render does not need and that costs
// start-up time, CPU or memory in every helper is turned off here, in one place; nothing here
// changes what a page sees or what the helper sends back.
//
//   SetEngineEnvironment();              // before gtk_init and before any WebKit process starts
//   TuneViewSettings(webkit_web_view_get_settings(view));
//
// Thread-safety: main thread only. SetEngineEnvironment changes the process environment (setenv),
// so it must run before other threads that read it exist.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_ENGINE_TUNING_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_ENGINE_TUNING_H_

#include <webkit2/webkit2.h>

namespace k27::web_render::webkitgtk {

// SetEngineEnvironment sets the variables that the helper and its WebKit processes read at start.
void SetEngineEnvironment();

// TuneViewSettings sets the view's settings that do not depend on the request.
void TuneViewSettings(WebKitSettings* settings);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_ENGINE_TUNING_H_
