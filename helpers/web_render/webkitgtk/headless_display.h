// A private headless X server (Xvfb) for a helper whose environment names no display.
//
// The server picks a free display number itself (`-displayfd`), listens on no TCP port, and is
// stopped on every way out of the helper: by the destructor on a normal exit, and by the kernel
// (a parent-death signal) when the helper is killed, so that it never outlives the helper.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<HeadlessDisplay> display, HeadlessDisplay::Start());
//   setenv("DISPLAY", display->name().c_str(), 1);
//
// Thread-safety: start and stop from the main thread. The parent-death signal is tied to the
// thread that starts the server, which must live as long as the process (the main thread does).

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_HEADLESS_DISPLAY_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_HEADLESS_DISPLAY_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace k27::web_render::webkitgtk {

class HeadlessDisplay {
 public:
  // Start runs `program` (found on PATH) and waits up to `startup_timeout` for the display number
  // it reports. UNAVAILABLE, with what failed, when it cannot be run, ends early or stays silent.
  static absl::StatusOr<std::unique_ptr<HeadlessDisplay>> Start(
      const std::string& program = "Xvfb", absl::Duration startup_timeout = absl::Seconds(30));

  HeadlessDisplay(const HeadlessDisplay&) = delete;
  HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;
  // The destructor stops the server.
  ~HeadlessDisplay() { Stop(); }

  // name is the value for DISPLAY, e.g. ":3".
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Stop ends the server (SIGTERM, then SIGKILL if it lingers) and reaps it. Idempotent.
  void Stop();

 private:
  HeadlessDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

  pid_t pid_;
  std::string name_;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_HEADLESS_DISPLAY_H_
