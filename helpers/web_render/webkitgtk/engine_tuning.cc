#include "helpers/web_render/webkitgtk/engine_tuning.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace k27::web_render::webkitgtk {
namespace {

// KeepEglOutOfTheHelper leaves the helper's own process without an EGL display. WebKit makes one
// in the UI process when it starts a web process, although the view is painted in shared memory
// here; on a machine without a GPU that loads Mesa's software driver and the LLVM it links (120
// MB of code to relocate) and initializes it, about 60 ms of CPU per render, a quarter of a small
// page's. libglvnd reads its list of EGL vendors once, at the first EGL call: asking for a display
// while the list names no vendor leaves it empty for the rest of the process, and the variable is
// gone again before any WebKit process starts, so the web process, which paints with EGL, has
// its driver as before. WebKit goes on without the display in the UI process (the pixels are the
// same).
void KeepEglOutOfTheHelper() {
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/no-egl-vendor.json", 1);
  if (void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL)) {
    using GetDisplay = void* (*)(void*);
    if (auto get_display = reinterpret_cast<GetDisplay>(dlsym(egl, "eglGetDisplay"))) {
      get_display(nullptr);  // EGL_DEFAULT_DISPLAY
    }
  }
  unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
}

// NameTheSystemTimeZone sets TZ, when it is unset, to the name of the zone that /etc/localtime is
// (Debian links it into the zone database): what the processes read without it, by name. A
// render that names a time zone then changes TZ once threads run (webkitgtk_platform.h), and
// glibc replaces a variable's value in place, where adding one could move the environment under
// a thread that reads it.
void NameTheSystemTimeZone() {
  if (std::getenv("TZ") != nullptr) return;
  char* target = realpath("/etc/localtime", nullptr);
  if (target == nullptr) return;
  constexpr std::string_view kDatabase = "/usr/share/zoneinfo/";
  const std::string_view path = target;
  if (path.size() > kDatabase.size() && path.substr(0, kDatabase.size()) == kDatabase) {
    setenv("TZ", std::string(path.substr(kDatabase.size())).c_str(), 1);
  }
  free(target);
}

}  // namespace

void SetEngineEnvironment() {
  // The helper and its WebKit processes keep nothing on disk (no Mesa shader cache, no dconf
  // database under the home folder) and talk to no session services: no accessibility bus, and
  // no session bus, which GLib would otherwise try to start with dbus-launch, twice, on every
  // render of a machine that has none.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // The view is painted into shared memory either way (there is no GPU, and compositing is off);
  // the DMA-BUF renderer only adds its set-up to every helper and web process: looking for render
  // nodes, GBM and an EGL context in the helper. About 80 ms less to `response` and 40 ms less
  // CPU per render, with the same pixels.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  NameTheSystemTimeZone();
  KeepEglOutOfTheHelper();
}

void TuneViewSettings(WebKitSettings* settings) {
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // WebRTC would send UDP around every proxy, the egress point of a render that blocks private
  // networks included: off, as WebKitGTK's default has it, whatever a later default says.
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // There is no GPU here: accelerated compositing would run on Mesa's software rasterizer,
  // compiling shaders with LLVM in every web process, which costs a third of a render's CPU time
  // and tens of MiB, and paints nothing a snapshot needs.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Measured and left at their defaults, since none changed the time, CPU or memory of a render
  // (medians of 11, small page): the document-viewer cache model, spell checking (off already),
  // the page cache, WebGL and media (which a page could also tell were gone), smooth scrolling;
  // in the environment WEBKIT_DISABLE_COMPOSITING_MODE (no better once the DMA-BUF renderer is
  // off), WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR, WEBKIT_SKIA_CPU_PAINTING_THREADS,
  // GTK_IM_MODULE, MALLOC_ARENA_MAX and JSC_useJIT.
}

}  // namespace k27::web_render::webkitgtk
