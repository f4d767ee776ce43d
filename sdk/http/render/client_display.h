// A headless X display shared by many helpers: a parent that runs many renders starts one Xvfb
// and hands its DISPLAY to every helper (`ClientOptions::display`) instead of letting each helper
// start its own.
//
//   ASSIGN_OR_RETURN(auto display, HeadlessDisplay::UseOrStart());
//   ClientOptions options;
//   options.display = display->display();   // empty when the environment already names one
//   RenderClient client(options);
//
// The server listens on a local socket only (no TCP) and is stopped when its owner is destroyed,
// or when the owner's process ends in any other way (a small keeper process watches it).
//
// Thread-safety: `display()` may be called from any thread; the object is destroyed by one.

#ifndef SDK_HTTP_RENDER_CLIENT_DISPLAY_H_
#define SDK_HTTP_RENDER_CLIENT_DISPLAY_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace k27::sdk::http::render_client {

class HeadlessDisplay {
 public:
  // Start starts a private Xvfb and returns once it accepts clients. UNAVAILABLE when it could
  // not be started or did not come up within `timeout`, with Xvfb's last words.
  static absl::StatusOr<std::unique_ptr<HeadlessDisplay>> Start(
      absl::Duration timeout = absl::Seconds(15));

  // UseOrStart uses the display that DISPLAY or WAYLAND_DISPLAY names, as it is (the result owns
  // no server and its `display()` is empty, so helpers inherit the environment); when they name
  // none, it calls `Start`.
  static absl::StatusOr<std::unique_ptr<HeadlessDisplay>> UseOrStart();

  HeadlessDisplay(const HeadlessDisplay&) = delete;
  HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

  // The destructor stops the server this object started and reaps it.
  ~HeadlessDisplay();

  // display is the value for DISPLAY, such as ":99", or empty for the environment's own.
  const std::string& display() const { return display_; }

  // pid is the process id of the server's keeper, whose process group holds the server, or -1 when
  // this object owns none.
  pid_t pid() const { return pid_; }

 private:
  HeadlessDisplay() = default;

  std::string display_;
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the keeper stops the server when this descriptor's last copy closes
};

}  // namespace k27::sdk::http::render_client

#endif  // SDK_HTTP_RENDER_CLIENT_DISPLAY_H_
