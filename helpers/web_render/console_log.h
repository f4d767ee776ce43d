// What a page said: its console messages, its uncaught exceptions and unhandled rejections, and
// the texts of the dialogs it opened, in the order they came; their JSON form is the "console"
// artifact.
//
//   ConsoleLog log;
//   log.AddPosted(R"({"kind":"console","level":"warn","text":"slow","source":"http://h/","line":3})");
//   log.AddDialog("alert", "Hello");
//   std::string artifact = log.ToJson().dump();
//
// The artifact is an object: `entries`, one object per entry with
//   kind    "console", "exception", "rejection" or "dialog"
//   level   for "console" the method called ("log", "info", "warn", "error", "debug"); "error"
//           for exceptions and rejections; for a dialog its type ("alert", "confirm", "prompt")
//   text    the message (the arguments joined by spaces), the exception's message, the rejection's
//           reason, the dialog's text
//   source, line  where the page said it, when known ("" and 0 otherwise)
//   stack   the stack text of an exception or a rejection with an Error, else ""
// and `dropped`, the number of entries left out past `kMaxConsoleEntries`.
//
// The entries of the page come as the JSON texts its capture script posts (`AddPosted`): the page
// can post too, so each is checked and anything else is ignored.
//
// Thread-safety: not thread-safe; the engine's thread only.

#ifndef HELPERS_WEB_RENDER_CONSOLE_LOG_H_
#define HELPERS_WEB_RENDER_CONSOLE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "k27/json_codec.h"

namespace k27::web_render {

// A page that logs in a loop must not grow the artifact without end.
inline constexpr size_t kMaxConsoleEntries = 1000;
inline constexpr size_t kMaxConsoleTextBytes = 8192;

struct ConsoleEntry {
  std::string kind;
  std::string level;
  std::string text;
  std::string source;
  int64_t line = 0;
  std::string stack;
};

class ConsoleLog {
 public:
  // AddPosted adds the entry the capture script posted as `json_text`; false (and nothing added)
  // for a text that is no such entry.
  bool AddPosted(std::string_view json_text);
  // AddDialog adds the text of a dialog of `type`.
  void AddDialog(std::string_view type, std::string_view text);

  const std::vector<ConsoleEntry>& entries() const { return entries_; }
  Json ToJson() const;

 private:
  void Add(ConsoleEntry entry);

  std::vector<ConsoleEntry> entries_;
  int64_t dropped_ = 0;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_CONSOLE_LOG_H_
