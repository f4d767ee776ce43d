/*
 * Copies libsoup's header fields into the helper's HeaderList, with values as valid UTF-8, either
 * field by field or with repeated names folded together; the folded form is built from the plain
 * one.
 */
#include "helpers/web_render/webkitgtk/http_headers.h"

#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "helpers/web_render/webkitgtk/engine_text.h"
#include "k27/utf8.h"

namespace k27::web_render::webkitgtk {

HeaderList HeaderFieldsOf(SoupMessageHeaders* headers) {
  HeaderList fields;
  if (headers == nullptr) return fields;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string text = value == nullptr ? "" : value;
    if (!IsWellFormedUtf8(text)) text = Latin1ToUtf8(text);
    fields.emplace_back(Utf8Text(name), std::move(text));
  }
  return fields;
}

HeaderList MergedHeaderFieldsOf(SoupMessageHeaders* headers) {
  HeaderList merged;
  for (auto& [name, value] : HeaderFieldsOf(headers)) {
    // The linear search keeps the first position and the first spelling: "Vary: a" followed by
    // "vary: b" ends as one field, "Vary" with the value "a, b".
    auto it = merged.begin();
    while (it != merged.end() && !absl::EqualsIgnoreCase(it->first, name)) ++it;
    if (it == merged.end()) {
      merged.emplace_back(std::move(name), std::move(value));
    } else {
      absl::StrAppend(&it->second, ", ", value);
    }
  }
  return merged;
}

}  // namespace k27::web_render::webkitgtk
