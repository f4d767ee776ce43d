// Whether the X display named by DISPLAY answers, asked with Xlib alone, before GTK is involved.
// Kept apart so that Xlib's macros (Status, None, Bool...) stay out of every other unit.
//
// Thread-safety: main thread, like the rest of the engine.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_X_DISPLAY_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_X_DISPLAY_H_

namespace k27::web_render::webkitgtk {

// XDisplayAnswers opens the display of DISPLAY and closes it again; false when it cannot be opened.
bool XDisplayAnswers();

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_X_DISPLAY_H_
