// The helper's web process extension: WebKit loads it into the web process of a render whose extra
// headers go on every request of the page (`headers_scope` "all"), and it adds them to each request
// the page sends, subresources and frames included. The UI process can only set the headers of the
// main navigation; every other request is made in the web process, where this is the one place that
// sees it before it leaves.
//
// The header fields come as the initialization user data, a GVariant of type a(ss), already checked
// by the helper (HTTP token names, values without CR, LF or NUL, repeated names merged). Nothing of
// them is printed or logged.
//
// Thread-safety: everything runs on the web process's main thread, where WebKit emits its signals.

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// OnSendRequest sets each field on the request; the main request already carries them, and
// replacing keeps it from carrying them twice.
gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                       gpointer data) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return FALSE;  // not an HTTP request
  for (const auto& [name, value] : *static_cast<const HeaderFields*>(data)) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  return FALSE;  // let the request go
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), data);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  // The fields live as long as the web process, which ends with the render.
  auto* fields = new HeaderFields();
  auto* variant = const_cast<GVariant*>(user_data);
  if (variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE("a(ss)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, variant);
    const gchar* name = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "(&s&s)", &name, &value)) fields->emplace_back(name, value);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), fields);
}
