/*
 * Forces a window scale on GDK's default display if that is X11, else does nothing.
 */
#include "helpers/web_render/webkitgtk/display_scale.h"

#include <gdk/gdkx.h>

namespace k27::web_render::webkitgtk {

void SetDisplayScale(int scale) {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    // Anything below 1 is raised: 0 gives 1.
    gdk_x11_display_set_window_scale(display, scale < 1 ? 1 : scale);
  }
}

}  // namespace k27::web_render::webkitgtk
