// A home of the engine's own for each helper: a private folder (mode 0700, under TMPDIR, or /tmp
// when TMPDIR lies in the user's home) that HOME, the XDG folders and TMPDIR point into before GTK
// and WebKit first look at the environment. WebKit's sandbox binds parts of the home it finds into
// the web process: the X authority file, the font and GTK settings, the themes and icons, and the
// cache folder read-write (which is also where the runtime folder falls back to when
// XDG_RUNTIME_DIR is unset). With this home, the page's process sees none of the user's files
// and can write only into its own runtime folders, which go with the helper.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<PrivateHome> home, PrivateHome::Make());
//   home->Apply();  // before gtk_init
//   ... the helper's life; the destructor removes the folder ...
//
// The user's fonts in ~/.fonts and ~/.local/share/fonts are not used then; the system's are.
// When a display needs the user's X authority file (DISPLAY set, XAUTHORITY unset, the file in
// the home), XAUTHORITY names it, so that the helper can still open the display (WebKit then
// binds that one file into the sandbox, as it binds the display's socket).
//
// Thread-safety: `Make` and `Apply` change the process's environment: call them on the main thread
// before any other thread or library reads it.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_PRIVATE_HOME_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_PRIVATE_HOME_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace k27::web_render::webkitgtk {

class PrivateHome {
 public:
  // Make makes the folder, with its runtime and temporary folders; UNAVAILABLE when it cannot.
  static absl::StatusOr<std::unique_ptr<PrivateHome>> Make();

  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  // The destructor removes the folder and all it holds.
  ~PrivateHome();

  // Apply points HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
  // XDG_STATE_HOME and TMPDIR into the folder (and XAUTHORITY, see above): HOME to its "home",
  // the XDG folders of the home under it, XDG_RUNTIME_DIR to its "run" and TMPDIR to its
  // "tmp", which lies outside the new home.
  void Apply() const;

  const std::string& path() const { return path_; }

 private:
  explicit PrivateHome(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_PRIVATE_HOME_H_
