// The content filter store on WebKitGTK: WebKit compiles a content-blocker rule list
// (content_filter.h) only through a store on disk, so the store is a private folder of the
// temporary folder that lives while the rules compile and goes as soon as the filter is in
// memory, so that nothing of a render stays behind even when the helper is killed.
//
//   ContentFilterStore store;
//   store.Compile(rules, cancellable,
//                 [&](absl::StatusOr<WebKitUserContentFilter*> filter) {
//                   if (filter.ok()) webkit_user_content_manager_add_filter(manager, *filter);
//                 });
//   ...
//   store.Cancel();   // at teardown: no completion afterwards, no folder left
//
// The folder is made with mkdtemp (mode 0700) under TMPDIR, or /tmp when that lies inside HOME:
// a render writes nothing under HOME.
//
// Thread-safety: the GLib main thread only, like GTK; completions come from the GLib loop.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_CONTENT_FILTER_STORE_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_CONTENT_FILTER_STORE_H_

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/webkitgtk/glib_timers.h"

namespace k27::web_render::webkitgtk {

class ContentFilterStore {
 public:
  // Done gets the compiled filter, which lives for the call only (a content manager that it is
  // added to keeps a reference of its own), or what failed.
  using Done = absl::AnyInvocable<void(absl::StatusOr<WebKitUserContentFilter*>)>;

  ContentFilterStore() = default;
  ContentFilterStore(const ContentFilterStore&) = delete;
  ContentFilterStore& operator=(const ContentFilterStore&) = delete;
  // The destructor cancels, as Cancel does.
  ~ContentFilterStore() { Cancel(); }

  // Compile compiles `rules` in a new private folder and calls `done` once, later, from the loop:
  // with the filter; with INVALID_ARGUMENT "the block rules could not be compiled: " and WebKit's
  // reason; or with UNAVAILABLE when no private folder can be made. The folder is removed right
  // after `done` returns. `cancellable` stops the compilation; it must outlive the call.
  void Compile(std::string rules, GCancellable* cancellable, Done done);

  // Cancel drops every completion not yet called and removes the folder, if there is one.
  void Cancel();

 private:
  // A compilation in flight. `store` is cleared by Cancel, so that a completion that still arrives
  // finds no store and only frees the call.
  struct Call {
    ContentFilterStore* store;
    Done done;
  };

  static void OnSaved(GObject* source, GAsyncResult* result, gpointer data);
  // RemoveFolder removes the private folder, if there is one.
  void RemoveFolder();

  // Completions of a compilation that could not start, posted so that they come from the loop.
  GlibTimers timers_;
  // The private folder while the rules compile, else empty.
  std::string folder_;
  std::vector<Call*> calls_;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_CONTENT_FILTER_STORE_H_
