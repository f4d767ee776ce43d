/*
 * Talks to an X server straight through Xlib, so that a test can see whether a display keeps its
 * state between clients and how many clients it takes at once. Each function opens its own
 * connections and closes them before it returns.
 */
#include "sdk/http/render_display/internal/test_x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace k27::sdk::http::render_client::testing {

std::optional<long> VisitAndCount(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  const Atom count = XInternAtom(x, "K27_VISITS", False);
  Atom type;
  int format;
  unsigned long items = 0;
  unsigned long after;
  unsigned char* data = nullptr;
  // Reads at most one 32-bit unit and leaves the property in place. A missing property gives no
  // items, so the first visit returns 0 and stores 1, and the second returns 1 and stores 2.
  XGetWindowProperty(x, DefaultRootWindow(x), count, 0, 1, False, XA_CARDINAL, &type, &format,
                     &items, &after, &data);
  // Format-32 items come back as longs.
  const long seen = items == 1 && format == 32 ? *reinterpret_cast<long*>(data) : 0;
  if (data != nullptr) XFree(data);
  const long next = seen + 1;
  XChangeProperty(x, DefaultRootWindow(x), count, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&next), 1);
  XCloseDisplay(x);  // flushes and waits for the server's answer first
  return seen;
}

int ConnectedAtOnce(const std::string& display, int clients) {
  std::vector<Display*> open;
  for (int i = 0; i < clients; ++i) {
    Display* x = XOpenDisplay(display.c_str());
    // A refused connection is skipped and the loop goes on: 5 asked for and 3 taken returns 3.
    if (x != nullptr) open.push_back(x);
  }
  const int taken = static_cast<int>(open.size());
  for (Display* x : open) XCloseDisplay(x);
  return taken;
}

}  // namespace k27::sdk::http::render_client::testing
