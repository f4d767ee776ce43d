// A private headless X display (Xvfb), the one way this project starts one: a parent that runs
// many renders starts one and hands its DISPLAY to every helper (`ClientOptions::display`), a
// helper whose environment names no display starts its own, and the test run shares one.
//
//   ASSIGN_OR_RETURN(auto display, HeadlessDisplay::UseOrStart());
//   ClientOptions options;
//   options.display = display->display();   // empty when the environment already names one
//   RenderClient client(options);
//
// The server listens on a local socket only (no TCP) and stays up, as it was started, until its
// owner is destroyed or the owner's process ends in any other way (a small keeper process watches
// it). It does not reset when its last client leaves: helpers come and go one after another, and a
// server in the middle of a reset refuses the one that connects just then. It takes 2048 clients
// at once, not X's usual 256: each helper holds two, and the pages of many helpers share it.
//
// Its own library (k27::render_display, linked by k27::render_client too) so that the helper can
// start one without linking the client.
//
// Thread-safety: `display()` may be called from any thread; the object is destroyed by one.

#ifndef SDK_HTTP_RENDER_DISPLAY_CLIENT_DISPLAY_H_
#define SDK_HTTP_RENDER_DISPLAY_CLIENT_DISPLAY_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace k27::sdk::http::render_client {

class HeadlessDisplay {
 public:
  // Start starts a private Xvfb and returns once it accepts clients. UNAVAILABLE when it could
  // not be started ("cannot start Xvfb: …"), ended first ("Xvfb ended before it accepted
  // clients: …", with its last words) or did not come up within `timeout` ("Xvfb did not start
  // within …"). Xvfb is looked up on PATH. The wait for the server is the runtime's descriptor
  // wait (thread/thread/fd_wait.h): on a fiber it sleeps the fiber, not the worker, and a
  // cancellation of the fiber does not cut it short.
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

#endif  // SDK_HTTP_RENDER_DISPLAY_CLIENT_DISPLAY_H_
