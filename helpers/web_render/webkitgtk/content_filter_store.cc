#include "helpers/web_render/webkitgtk/content_filter_store.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "helpers/web_render/webkitgtk/engine_text.h"

namespace k27::web_render::webkitgtk {
namespace {

// PrivateTemporaryFolder makes a folder only this user can enter, in the system's temporary folder
// (TMPDIR, unless that lies under the home folder, where nothing of a render may be written).
absl::StatusOr<std::string> PrivateTemporaryFolder() {
  std::string base = g_get_tmp_dir();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' &&
      (base == home || absl::StartsWith(base, absl::StrCat(home, "/")))) {
    base = "/tmp";
  }
  std::string path = absl::StrCat(base, "/k27-web-render-filter-XXXXXX");
  if (mkdtemp(path.data()) == nullptr) {
    return absl::UnavailableError(
        absl::StrCat("cannot make a private folder for the content filter in ", base));
  }
  return path;
}

}  // namespace

void ContentFilterStore::Compile(std::string rules, GCancellable* cancellable, Done done) {
  absl::StatusOr<std::string> folder = PrivateTemporaryFolder();
  if (!folder.ok()) {
    // Completions come from the loop, never from inside the call.
    timers_.Post(
        absl::ZeroDuration(),
        [done = std::move(done), status = folder.status()]() mutable { std::move(done)(status); });
    return;
  }
  folder_ = *folder;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder->c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  auto* call = new Call{this, std::move(done)};
  calls_.push_back(call);
  webkit_user_content_filter_store_save(store, "k27-block", source, cancellable, OnSaved, call);
  g_bytes_unref(source);
  g_object_unref(store);  // the save holds its own reference
}

void ContentFilterStore::OnSaved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (call->store != nullptr) {
    absl::StatusOr<WebKitUserContentFilter*> outcome = filter;
    if (filter == nullptr) {
      outcome = absl::InvalidArgumentError(
          absl::StrCat("the block rules could not be compiled: ",
                       Utf8Text(error != nullptr ? error->message : "no reason given")));
    }
    // The call stays listed while `done` runs, so that a Cancel from inside it cuts it loose.
    std::move(call->done)(std::move(outcome));
    if (ContentFilterStore* store = call->store; store != nullptr) {
      std::erase(store->calls_, call.get());
      // The compiled filter is in memory now; its file goes at once.
      store->RemoveFolder();
    }
  }
  if (filter != nullptr) webkit_user_content_filter_unref(filter);
  if (error != nullptr) g_error_free(error);
}

void ContentFilterStore::Cancel() {
  timers_.CancelAll();
  for (Call* call : calls_) call->store = nullptr;
  calls_.clear();
  RemoveFolder();
}

void ContentFilterStore::RemoveFolder() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

}  // namespace k27::web_render::webkitgtk
