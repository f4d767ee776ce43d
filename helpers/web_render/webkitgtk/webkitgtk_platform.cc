#include "helpers/web_render/webkitgtk/webkitgtk_platform.h"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "helpers/web_render/webkitgtk/display_scale.h"
#include "helpers/web_render/webkitgtk/engine_text.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "helpers/web_render/webkitgtk/web_context.h"
#include "helpers/web_render/webkitgtk/webkitgtk_engine.h"
#include "k27/status_macros.h"

namespace k27::web_render::webkitgtk {
namespace {

bool HasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

WebKitGtkPlatform::WebKitGtkPlatform() = default;
WebKitGtkPlatform::~WebKitGtkPlatform() = default;

std::string WebKitGtkPlatform::Implementation() { return "webkitgtk"; }

std::string WebKitGtkPlatform::EngineVersion() {
  std::string version = absl::StrFormat("WebKitGTK %u.%u.%u", webkit_get_major_version(),
                                        webkit_get_minor_version(), webkit_get_micro_version());
  utsname name;
  if (uname(&name) == 0) absl::StrAppend(&version, " (", name.sysname, " ", name.release, ")");
  return Utf8Text(version.c_str());
}

absl::StatusOr<std::unique_ptr<WebEngine>> WebKitGtkPlatform::CreateEngine(
    const StartSettings& settings) {
  if (!gtk_ready_) {
    // bwrap's trial runs while the display and GTK start.
    if (sandbox_ == nullptr) sandbox_ = SandboxTrial::Start();
    if (home_ == nullptr) {
      ASSIGN_OR_RETURN(home_, PrivateHome::Make());
      home_->Apply();
    }
    RETURN_IF_ERROR(StartDisplayUnlessSet());
    SetEngineEnvironment();
    if (const char* zone = std::getenv("TZ")) system_timezone_ = zone;
    // GTK goes first: a web context made before GTK has its display connection races WebKit's own
    // use of GTK, which now and then aborted the helper ("Can't create a GtkStyleContext without a
    // display connection").
    RETURN_IF_ERROR(OpenDisplay());
    gtk_ready_ = true;
    contexts_ = std::make_unique<WebContexts>(sandbox_.get());
  }
  SetDisplayScale(settings.device_scale);
  // The web process the engine starts reads the zone from its environment, once; a kept helper
  // puts back the system's after a page that had its own.
  if (!settings.timezone.empty()) {
    setenv("TZ", settings.timezone.c_str(), 1);
  } else if (system_timezone_.has_value()) {
    setenv("TZ", system_timezone_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  return NewWebKitGtkEngine(contexts_.get());
}

absl::Status WebKitGtkPlatform::StartDisplayUnlessSet() {
  if (HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY")) return absl::OkStatus();
  ASSIGN_OR_RETURN(display_, sdk::http::render_client::HeadlessDisplay::Start(absl::Seconds(30)));
  setenv("DISPLAY", display_->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  return absl::OkStatus();
}

absl::Status WebKitGtkPlatform::OpenDisplay() {
  // A display shared by many helpers may refuse one for a moment: a server of the usual client
  // limit that is full, one in the middle of a reset. A few more tries, a little apart, before the
  // render fails (the parent then starts another helper once).
  for (absl::Duration pause : {absl::Milliseconds(50), absl::Milliseconds(200),
                               absl::Milliseconds(500), absl::Milliseconds(1000)}) {
    if (gtk_init_check(nullptr, nullptr)) return absl::OkStatus();
    absl::SleepFor(pause);
  }
  if (gtk_init_check(nullptr, nullptr)) return absl::OkStatus();
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return absl::UnavailableError(absl::StrCat(
      "cannot open the display ", HasEnv("WAYLAND_DISPLAY")
                                      ? absl::StrCat("WAYLAND_DISPLAY=", wayland)
                                      : absl::StrCat("DISPLAY=", display ? display : "")));
}

}  // namespace k27::web_render::webkitgtk
