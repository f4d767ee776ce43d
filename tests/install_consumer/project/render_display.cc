#include <stdlib.h>

#include <memory>
#include <string>

#include "checks.h"
#include "sdk/http/render_display/client_display.h"

using k27::sdk::http::render_client::HeadlessDisplay;

int CheckRenderDisplay() {
  int failures = 0;
  // A display the environment names is used as it is: nothing is started.
  const char* saved = getenv("DISPLAY");
  // Copied before setenv, because changing the variable may invalidate the pointer getenv
  // returned.
  const std::string before = saved != nullptr ? saved : "";
  setenv("DISPLAY", ":k27-consumer", 1);
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> inherited = HeadlessDisplay::UseOrStart();
  failures += Expect(inherited.ok() && (*inherited)->display().empty() && (*inherited)->pid() == -1,
                     "UseOrStart with DISPLAY set");
  if (saved != nullptr) {
    setenv("DISPLAY", before.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> started = HeadlessDisplay::Start();
  failures += Expect(started.ok() && (*started)->display().size() > 1 &&
                         (*started)->display()[0] == ':' && (*started)->pid() > 0,
                     "Start");
  return failures;
}
