// The header fields libsoup holds for a request or a response, as the helper's messages and logs
// take them.
//
//   HeaderList fields = HeaderFieldsOf(webkit_uri_response_get_http_headers(response));
//
// Thread-safety: plain functions; the engine calls them on the GLib main thread.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_HTTP_HEADERS_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_HTTP_HEADERS_H_

#include <libsoup/soup.h>

#include "helpers/web_render/web_engine.h"

namespace k27::web_render::webkitgtk {

// HeaderFieldsOf is every field of `headers` in the order libsoup keeps them, repeated names as
// they are; empty for null. WebKit hands values over as UTF-8 of its own reading; one that is not
// UTF-8 would make a message unprintable, so it is read as ISO-8859-1, HTTP's old default.
HeaderList HeaderFieldsOf(SoupMessageHeaders* headers);

// MergedHeaderFieldsOf is the same with each name once, in the order of its first appearance, the
// values of a repeated one joined by ", " (compared without case).
HeaderList MergedHeaderFieldsOf(SoupMessageHeaders* headers);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_HTTP_HEADERS_H_
