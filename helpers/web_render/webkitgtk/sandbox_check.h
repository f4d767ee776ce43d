// Whether WebKit's sandbox of the web process can start on this machine, asked before the engine
// starts. WebKit runs the web process and its D-Bus proxy through bubblewrap (/usr/bin/bwrap and
// /usr/bin/xdg-dbus-proxy, fixed paths); where either is missing, or the kernel refuses bwrap the
// namespaces it asks for (user namespaces turned off, a container that forbids mounting /proc),
// the engine aborts the whole helper ("Failed to fully launch dbus-proxy") without a word a
// parent could read. The trial runs bwrap once with the same kinds of namespace and says what
// failed, so that the render fails with FAILED_PRECONDITION instead, and nothing runs unsandboxed
// unless the request says so.
//
//   auto trial = SandboxTrial::Start();      // first thing: bwrap runs while GTK starts
//   ... gtk_init, the web context ...
//   RETURN_IF_ERROR(EnableSandbox(context, *trial));
//
// bwrap takes 12 to 14 ms here (a plain process 4 ms), which the helper's start-up hides when
// the trial starts first (bench/render/README.md, "The sandbox").
//
// The web process extension needs no path of its own in the sandbox: WebKit binds the extensions
// folder read-only, and the module links only system libraries.
//
// Thread-safety: a `SandboxTrial` belongs to the thread that started it.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_SANDBOX_CHECK_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_SANDBOX_CHECK_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace k27::web_render::webkitgtk {

// SandboxPrograms are the programs the engine's sandbox runs; tests point them elsewhere.
struct SandboxPrograms {
  std::string bwrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
  // timeout bounds the trial, counted from its start.
  absl::Duration timeout = absl::Seconds(10);
};

// SandboxTrial is one trial run of bwrap.
class SandboxTrial {
 public:
  // Start starts the trial and returns at once.
  static std::unique_ptr<SandboxTrial> Start(const SandboxPrograms& programs = {});

  SandboxTrial(const SandboxTrial&) = delete;
  SandboxTrial& operator=(const SandboxTrial&) = delete;
  // The destructor ends and reaps a trial still running.
  ~SandboxTrial();

  // Wait returns OK when the sandbox can start, or FAILED_PRECONDITION saying why: "the web
  // process sandbox cannot start: /usr/bin/bwrap is not installed (Debian's bubblewrap)", or
  // "… cannot start: the kernel refuses it (bwrap: Creating new namespace failed: …)", each
  // ending with what renders without it ("sandbox" false). Later calls return the same.
  absl::Status Wait();

 private:
  SandboxTrial(const SandboxPrograms& programs);

  SandboxPrograms programs_;
  absl::Time deadline_;
  pid_t pid_ = -1;
  int error_fd_ = -1;
  std::optional<absl::Status> result_;
};

// CheckSandboxCanStart runs a trial and waits for its answer.
absl::Status CheckSandboxCanStart(const SandboxPrograms& programs = {});

// EnableSandbox turns WebKit's sandbox on for the web processes that `context` starts from now on
// (the context must not have started one yet) once `trial` passed; its status otherwise, with the
// sandbox left off: the caller then renders nothing with `context`.
absl::Status EnableSandbox(WebKitWebContext* context, SandboxTrial& trial);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_SANDBOX_CHECK_H_
