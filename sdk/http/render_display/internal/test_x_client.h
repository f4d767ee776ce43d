// A short X client for the headless display's tests: connects, leaves a mark, and goes, as a
// helper does. In a unit of its own because Xlib's macros (None, Bool, Status) clash with the
// test's other headers.
//
// Thread-safety: one call at a time per display connection; each call opens its own.

#ifndef SDK_HTTP_RENDER_DISPLAY_INTERNAL_TEST_X_CLIENT_H_
#define SDK_HTTP_RENDER_DISPLAY_INTERNAL_TEST_X_CLIENT_H_

#include <optional>
#include <string>

namespace k27::sdk::http::render_client::testing {

// VisitAndCount connects to `display`, reads the count of visits that earlier clients left in a
// property of the root window (0 when there is none), stores that count plus one and disconnects
// once the server has it. Returns the count it read, or nullopt when the connection was refused.
std::optional<long> VisitAndCount(const std::string& display);

// ConnectedAtOnce opens `clients` connections to `display`, holds them all, then closes them, and
// returns how many the server took.
int ConnectedAtOnce(const std::string& display, int clients);

}  // namespace k27::sdk::http::render_client::testing

#endif  // SDK_HTTP_RENDER_DISPLAY_INTERNAL_TEST_X_CLIENT_H_
