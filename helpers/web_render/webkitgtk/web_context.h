// The helper's web contexts, made once and kept for its life: one for the pages, and one whose
// web processes load the helper's web process extension (web_extension/), made for the first page
// that needs it. Neither holds a page's data: each page's view is `is-ephemeral`, a session of
// its own in the one network process the contexts share (its cookies, storage, caches, HSTS,
// credentials, TLS policy and proxy), and a web process of its own. The contexts themselves are
// not ephemeral, because the views of an ephemeral context share its one session; their own data
// is kept in a folder that cannot be made, so that nothing is written anywhere.
//
//   WebContexts contexts;                                     // once GTK has its display
//   view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexts.pages(),
//                       "is-ephemeral", TRUE, nullptr);
//   ASSIGN_OR_RETURN(WebKitWebContext* context,
//                    contexts.ForExtension(headers, block_private_networks));
//   view = … on `context`, made now: its web process starts with these settings
//
// With a sandbox trial that passed, every web process of the contexts runs in WebKit's sandbox;
// `Unsandboxed()` gives contexts of the same kinds without it, for a page that asks for none.
//
// The extension is found only relative to the helper's own executable, never from the environment
// or a search path, so that nobody but who installed the helper decides what is loaded into its
// web process.
//
// Thread-safety: the GLib main thread only, like GTK.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_WEB_CONTEXT_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_WEB_CONTEXT_H_

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/web_engine.h"
#include "helpers/web_render/webkitgtk/sandbox_check.h"

namespace k27::web_render::webkitgtk {

// kNowhere is where the contexts keep their own data: a path that cannot be made, so that WebKit
// writes nothing (no salts, no empty databases, no cache folder a killed helper would leave).
inline constexpr char kNowhere[] = "/dev/null/k27-web-render";

class WebContexts {
 public:
  // Makes the pages' context. Its network process starts with the first view's web process
  // (webkitgtk_engine.h), while the helper waits for its first command. With `sandbox` (which
  // must outlive the contexts), the web processes run in the sandbox once its trial passed;
  // `sandbox_status()` is the trial's answer (OK without one).
  explicit WebContexts(SandboxTrial* sandbox = nullptr);
  WebContexts(const WebContexts&) = delete;
  WebContexts& operator=(const WebContexts&) = delete;
  // Views made on the contexts hold references of their own, and may outlive this object.
  ~WebContexts();

  // pages is the context of the pages that need no extension; not a reference of the caller's.
  WebKitWebContext* pages() const { return pages_; }

  // sandbox_status is OK when the contexts' web processes run in the sandbox or none was asked
  // for; the trial's refusal otherwise, and then no view is to be made on them.
  const absl::Status& sandbox_status() const { return sandbox_status_; }
  // Unsandboxed is these contexts when they have no sandbox, or else contexts without it, made
  // at the first call and kept.
  WebContexts* Unsandboxed();

  // ForExtension is the context whose next web process loads the extension, which then sets
  // `headers` (already checked like any header field) on every request of the page and, with
  // `block_private_networks`, cancels the requests to private addresses. A view made on it now,
  // before the next page's, starts its web process with these settings: WebKit asks for them
  // when it starts each new process. UNAVAILABLE when the extension is not installed.
  absl::StatusOr<WebKitWebContext*> ForExtension(const HeaderList& headers,
                                                 bool block_private_networks);

 private:
  static void OnInitializeWebExtensions(WebKitWebContext* context, gpointer self);

  SandboxTrial* sandbox_ = nullptr;
  absl::Status sandbox_status_;
  std::unique_ptr<WebContexts> unsandboxed_;
  WebKitWebContext* pages_ = nullptr;
  WebKitWebContext* extension_ = nullptr;
  // The settings of the next web process of `extension_`.
  HeaderList extension_headers_;
  bool extension_blocks_private_networks_ = false;
};

// HelperExtensionsFolder is the folder of the helper's web process extension beside its
// executable, or UNAVAILABLE when the extension's module is not installed there.
absl::StatusOr<std::string> HelperExtensionsFolder();

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_WEB_CONTEXT_H_
