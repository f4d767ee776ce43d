/*
 * Keeps a bounded record of what a page said and turns it into JSON. Posted texts pass through
 * parsing and checks in AddPosted, while dialogs are built directly in AddDialog; both end in Add,
 * the one place where entries are stored or counted as dropped. Page strings are cut and repaired
 * on the way in, so ToJson copies them out as they stand.
 */
#include "helpers/web_render/console_log.h"

#include <algorithm>
#include <utility>

#include "k27/utf8.h"

namespace k27::web_render {
namespace {

// Text is a text of the page as the artifact keeps it: at most kMaxConsoleTextBytes, valid UTF-8.
std::string Text(std::string_view text) {
  // The cut counts bytes and comes first, so a character it splits in the middle is also repaired
  // by the replacement.
  return ReplaceInvalidUtf8(text.substr(0, std::min(text.size(), kMaxConsoleTextBytes)));
}

bool IsOneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A missing key and a value that is not a string both give "", which the kind and level checks
// then turn away.
std::string StringOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? Text(it->get_ref<const std::string&>()) : "";
}

}  // namespace

bool ConsoleLog::AddPosted(std::string_view json_text) {
  // Without exceptions, malformed text parses to a discarded value, which is no object and so
  // fails the next check as "[1]" does.
  const Json posted = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!posted.is_object()) return false;
  ConsoleEntry entry;
  entry.kind = StringOf(posted, "kind");
  entry.level = StringOf(posted, "level");
  if (entry.kind == "console") {
    if (!IsOneOf(entry.level, {"log", "info", "warn", "error", "debug"})) return false;
  } else if (entry.kind == "exception" || entry.kind == "rejection") {
    // The posted level is overwritten, whatever it was, so it needs no check here.
    entry.level = "error";
  } else {
    return false;
  }
  entry.text = StringOf(posted, "text");
  entry.source = StringOf(posted, "source");
  entry.stack = StringOf(posted, "stack");
  // A line such as "3" or 3.5 is not an integer and leaves 0; a negative one such as -4 is raised
  // to 0.
  if (auto line = posted.find("line"); line != posted.end() && line->is_number_integer()) {
    entry.line = std::max<int64_t>(0, line->get<int64_t>());
  }
  Add(std::move(entry));
  return true;
}

void ConsoleLog::AddDialog(std::string_view type, std::string_view text) {
  ConsoleEntry entry;
  entry.kind = "dialog";
  entry.level = std::string(type);
  entry.text = Text(text);
  Add(std::move(entry));
}

void ConsoleLog::Add(ConsoleEntry entry) {
  // The earliest entries are kept and later ones merely counted.
  if (entries_.size() >= kMaxConsoleEntries) {
    ++dropped_;
    return;
  }
  entries_.push_back(std::move(entry));
}

Json ConsoleLog::ToJson() const {
  Json entries = Json::array();
  for (const ConsoleEntry& e : entries_) {
    entries.push_back({{"kind", e.kind},
                       {"level", e.level},
                       {"text", e.text},
                       {"source", e.source},
                       {"line", e.line},
                       {"stack", e.stack}});
  }
  return {{"entries", std::move(entries)}, {"dropped", dropped_}};
}

}  // namespace k27::web_render
