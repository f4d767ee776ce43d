// Texts that WebKit, GLib and libsoup hand over, as they may go into the helper's messages.
//
//   outcome.error_description = Utf8Text(error->message);
//
// The engine promises UTF-8 but a page, a server or a system message can still smuggle in bytes
// that are not; a message with them could not be encoded at all, so they are replaced here, at
// the one place where engine text crosses into the helper.
//
// Thread-safety: a plain function; the engine calls it on the GLib main thread.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_ENGINE_TEXT_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_ENGINE_TEXT_H_

#include <string>

#include "k27/utf8.h"

namespace k27::web_render::webkitgtk {

// Utf8Text is `text` with every byte that is not well-formed UTF-8 replaced, "" for null.
inline std::string Utf8Text(const char* text) {
  if (text == nullptr) return "";
  return ReplaceInvalidUtf8(text);
}

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_ENGINE_TEXT_H_
