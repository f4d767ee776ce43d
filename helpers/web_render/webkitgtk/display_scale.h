// The scale of the display the helper's windows are on: how many device pixels each point of a
// window has, which a web view's page sees as its `devicePixelRatio`.
//
//   SetDisplayScale(2);   // before the window and view are made
//   engine = NewWebKitGtkEngine();
//
// A window takes the display's scale when it is made, and its view's web process reads it once,
// when it starts; so the scale is set before the engine is made (start_settings.h). On X11 it is
// forced for every window of the display, whatever GDK_SCALE or the desktop says; a Wayland
// display keeps the compositor's.
//
// Its own unit, since the X11 headers define macros (`Status`) that other code's names collide
// with.
//
// Thread-safety: the GLib main thread only, like GTK, after GTK has its display.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_DISPLAY_SCALE_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_DISPLAY_SCALE_H_

namespace k27::web_render::webkitgtk {

// SetDisplayScale makes `scale` (1 or more) the scale of the windows made from now on.
void SetDisplayScale(int scale);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_DISPLAY_SCALE_H_
