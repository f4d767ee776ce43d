// The helper's web process extension: WebKit loads it into the web process of a render whose extra
// headers go on every request of the page (`headers_scope` "all") or that blocks private networks
// (`block_private_networks`). It adds the headers to each request the page sends, subresources and
// frames included, and cancels each request whose host is an address inside the machine or its
// network, or a localhost name. The UI process can only set the headers of the main navigation
// and only sees navigations; every other request is made in the web process, where this is the one
// place that sees it before it leaves.
//
// It resolves no name: a name is the helper's egress point's to resolve, check and connect to
// (egress/egress_proxy.h), which every request goes through when private networks are blocked; a
// lookup here would be a second one apart from the connection, and the web process's sandbox
// leaves it no network to resolve with.
//
// The initialization user data is a GVariant of type (a(ss)b): the header fields, already checked
// by the helper (HTTP token names, values without CR, LF or NUL, repeated names merged), and
// whether private networks are blocked. Nothing of them is printed or logged.
//
// Thread-safety: everything runs on the web process's main thread, where WebKit emits its signals.

#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/web_render/private_address.h"

namespace {

struct RequestRules {
  std::vector<std::pair<std::string, std::string>> headers;
  bool block_private_networks = false;
};

// HostRefused: the request's host is an address inside or a localhost name.
bool HostRefused(const char* uri) {
  std::optional<absl::Status> verdict = k27::web_render::CheckUrlHostWithoutLookup(uri);
  return verdict.has_value() && !verdict->ok();
}

// OnSendRequest sets each field on the request (the main request already carries them, and
// replacing keeps it from carrying them twice), or cancels it by returning TRUE.
gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                       gpointer data) {
  auto& rules = *static_cast<RequestRules*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  if (rules.block_private_networks && uri != nullptr && HostRefused(uri)) return TRUE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return FALSE;  // not an HTTP request
  for (const auto& [name, value] : rules.headers) {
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
  // The rules live as long as the web process, which ends with the render.
  auto* rules = new RequestRules();
  auto* variant = const_cast<GVariant*>(user_data);
  if (variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE("(a(ss)b)"))) {
    GVariantIter* fields = nullptr;
    gboolean block = FALSE;
    g_variant_get(variant, "(a(ss)b)", &fields, &block);
    const gchar* name = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(fields, "(&s&s)", &name, &value)) {
      rules->headers.emplace_back(name, value);
    }
    g_variant_iter_free(fields);
    rules->block_private_networks = block;
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), rules);
}
