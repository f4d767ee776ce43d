/*
 * Makes and drops one Xlib connection as a probe, keeping no state between calls.
 */
#include "helpers/web_render/webkitgtk/x_display.h"

#include <X11/Xlib.h>

namespace k27::web_render::webkitgtk {

bool XDisplayAnswers() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace k27::web_render::webkitgtk
