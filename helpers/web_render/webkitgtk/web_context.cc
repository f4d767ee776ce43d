#include "helpers/web_render/webkitgtk/web_context.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace k27::web_render::webkitgtk {

// The network process starts when the (empty) data store it lives in is cleared: it then links
// and initialises while GTK does, instead of after the first load is asked for.
WebKitWebContext* StartWebContext(SandboxTrial* sandbox) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Before any process of the context starts.
  if (sandbox != nullptr) EnableSandbox(context, *sandbox).IgnoreError();
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context),
                                    WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  return context;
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

void LoadHelperExtension(WebKitWebContext* context, const std::string& folder,
                         const HeaderList& headers, bool block_private_networks) {
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [name, value] : headers) {
    g_variant_builder_add(&fields, "(ss)", name.c_str(), value.c_str());
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(@a(ss)b)", g_variant_builder_end(&fields),
                             static_cast<gboolean>(block_private_networks)));
}

}  // namespace k27::web_render::webkitgtk
