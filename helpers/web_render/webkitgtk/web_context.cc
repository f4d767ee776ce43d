#include "helpers/web_render/webkitgtk/web_context.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "k27/status_macros.h"

namespace k27::web_render::webkitgtk {
namespace {

// NewContext makes a context whose web processes run in the sandbox when `sandbox` is given (a
// trial that passed); the sandbox is turned on before any process of the context starts.
WebKitWebContext* NewContext(SandboxTrial* sandbox) {
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", kNowhere,
                   "base-cache-directory", kNowhere, nullptr));
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  g_object_unref(manager);
  if (sandbox != nullptr) EnableSandbox(context, *sandbox).IgnoreError();
  return context;
}

}  // namespace

WebContexts::WebContexts(SandboxTrial* sandbox)
    : sandbox_status_(sandbox != nullptr ? sandbox->Wait() : absl::OkStatus()) {
  // Where the trial failed, no web process of these contexts is to run: the sandbox stays off
  // and the engine makes no view on them.
  if (sandbox != nullptr && sandbox_status_.ok()) sandbox_ = sandbox;
  pages_ = NewContext(sandbox_);
}

WebContexts* WebContexts::Unsandboxed() {
  if (sandbox_ == nullptr && sandbox_status_.ok()) return this;
  if (unsandboxed_ == nullptr) unsandboxed_ = std::make_unique<WebContexts>();
  return unsandboxed_.get();
}

WebContexts::~WebContexts() {
  if (extension_ != nullptr) {
    g_signal_handlers_disconnect_by_data(extension_, this);
    g_object_unref(extension_);
  }
  g_object_unref(pages_);
}

absl::StatusOr<WebKitWebContext*> WebContexts::ForExtension(const HeaderList& headers,
                                                            bool block_private_networks) {
  if (extension_ == nullptr) {
    ASSIGN_OR_RETURN(const std::string folder, HelperExtensionsFolder());
    extension_ = NewContext(sandbox_);
    webkit_web_context_set_web_extensions_directory(extension_, folder.c_str());
    g_signal_connect(extension_, "initialize-web-extensions", G_CALLBACK(OnInitializeWebExtensions),
                     this);
  }
  extension_headers_ = headers;
  extension_blocks_private_networks_ = block_private_networks;
  return extension_;
}

// Emitted before each new web process of the context starts, so that the one page a process
// serves gets the settings of that page, though every such page shares the context.
void WebContexts::OnInitializeWebExtensions(WebKitWebContext* context, gpointer self) {
  auto* contexts = static_cast<WebContexts*>(self);
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [name, value] : contexts->extension_headers_) {
    g_variant_builder_add(&fields, "(ss)", name.c_str(), value.c_str());
  }
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(@a(ss)b)", g_variant_builder_end(&fields),
                             static_cast<gboolean>(contexts->extension_blocks_private_networks_)));
}

// The helper's place in the build tree and in an installation are alike: the extension's folder
// is found the same way from both.
absl::StatusOr<std::string> HelperExtensionsFolder() {
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return absl::UnavailableError("cannot find the helper's own executable");
  char* bin = g_path_get_dirname(exe);
  char* joined = g_build_filename(bin, K27_HELPER_EXTENSIONS_DIR, nullptr);
  char* folder = g_canonicalize_filename(joined, nullptr);
  std::string path = folder;
  g_free(folder);
  g_free(joined);
  g_free(bin);
  g_free(exe);
  // WebKit passes over a folder without modules in silence; the module must be there.
  const std::string module = absl::StrCat(path, "/", K27_HELPER_EXTENSION_FILE);
  if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    return absl::UnavailableError(absl::StrCat(
        "the helper's web process extension for headers_scope \"all\" is not installed in ", path));
  }
  return path;
}

}  // namespace k27::web_render::webkitgtk
