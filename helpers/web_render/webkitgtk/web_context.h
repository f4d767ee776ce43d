// The web context of the helper's view: ephemeral (no cookies, cache or storage on disk, none
// shared between runs), its network process started as soon as it is made, and, when the request
// needs it, the helper's web process extension (web_extension/) loaded into its web processes.
//
//   WebKitWebContext* context = StartWebContext(&trial);  // a trial that passed, or null
//   ASSIGN_OR_RETURN(std::string folder, HelperExtensionsFolder());
//   LoadHelperExtension(context, folder, headers, block_private_networks);  // before any view
//
// The extension is found only relative to the helper's own executable, never from the environment
// or a search path, so that nobody but who installed the helper decides what is loaded into its
// web process.
//
// Thread-safety: the GLib main thread only, like GTK.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEB_CONTEXT_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEB_CONTEXT_H_

#include <webkit2/webkit2.h>

#include <string>

#include "absl/status/statusor.h"
#include "helpers/web_render/web_engine.h"
#include "helpers/web_render/webkitgtk/sandbox_check.h"

namespace k27::web_render::webkitgtk {

// StartWebContext makes an ephemeral web context, the caller's reference, its web processes in
// the engine's sandbox when `sandbox` (a trial that passed) is given, and has its network process
// started at once, so that it links and initialises while GTK does.
WebKitWebContext* StartWebContext(SandboxTrial* sandbox);

// HelperExtensionsFolder is the folder of the helper's web process extension beside its
// executable, or UNAVAILABLE when the extension's module is not installed there.
absl::StatusOr<std::string> HelperExtensionsFolder();

// LoadHelperExtension has the web processes of `context` load the extension of `folder`, which
// sets `headers` (already checked like any header field) on every request of the page and, with
// `block_private_networks`, cancels the requests to private addresses. Called before the context
// has a view.
void LoadHelperExtension(WebKitWebContext* context, const std::string& folder,
                         const HeaderList& headers, bool block_private_networks);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEB_CONTEXT_H_
