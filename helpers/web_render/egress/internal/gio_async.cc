#include "helpers/web_render/egress/internal/gio_async.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"

namespace k27::web_render::egress {

gpointer Pending(AsyncDone done) { return new AsyncDone(std::move(done)); }

void FinishPending(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AsyncDone> done(static_cast<AsyncDone*>(data));
  (*done)(source, result);
}

void Post(absl::AnyInvocable<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<absl::AnyInvocable<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new absl::AnyInvocable<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<absl::AnyInvocable<void()>*>(data); });
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

absl::Status FromGError(GError* error, std::string_view context) {
  const std::string message =
      absl::StrCat(std::string(context), ": ", error != nullptr ? error->message : "failed");
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  return cancelled ? absl::CancelledError(message) : absl::UnavailableError(message);
}

}  // namespace k27::web_render::egress
