/*
 * Exercises the console log through its public methods, from posted JSON and dialogs to the final
 * artifact. The tests cover the order and defaults of the entries, the refusal of texts that are
 * no entry, and the limits on text length and entry count.
 */
#include "helpers/web_render/console_log.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

TEST(ConsoleLog, EntriesInTheOrderTheyCame) {
  ConsoleLog log;
  EXPECT_TRUE(log.AddPosted(
      R"({"kind":"console","level":"warn","text":"slow","source":"http://h/p","line":3})"));
  log.AddDialog("alert", "Hello");
  // The posted level "log" must come out as "error", and the absent source and line as "" and 0.
  EXPECT_TRUE(log.AddPosted(
      R"({"kind":"exception","level":"log","text":"Error: boom","stack":"f@http://h/p:5:9"})"));
  EXPECT_EQ(log.ToJson(), (Json{{"entries", Json::array({{{"kind", "console"},
                                                          {"level", "warn"},
                                                          {"text", "slow"},
                                                          {"source", "http://h/p"},
                                                          {"line", 3},
                                                          {"stack", ""}},
                                                         {{"kind", "dialog"},
                                                          {"level", "alert"},
                                                          {"text", "Hello"},
                                                          {"source", ""},
                                                          {"line", 0},
                                                          {"stack", ""}},
                                                         {{"kind", "exception"},
                                                          {"level", "error"},
                                                          {"text", "Error: boom"},
                                                          {"source", ""},
                                                          {"line", 0},
                                                          {"stack", "f@http://h/p:5:9"}}})},
                                {"dropped", 0}}));
}

TEST(ConsoleLog, WhatIsNoEntryIsIgnored) {
  // The cases fail at different checks: "" and "not json" do not parse, "[1]" parses but is no
  // object, "shout" is no console level, "fake" is no kind, and the last has no kind at all.
  for (const char* posted : {"", "[1]", "not json", R"({"kind":"console","level":"shout"})",
                             R"({"kind":"fake","level":"log"})", R"({"level":"log"})"}) {
    SCOPED_TRACE(posted);
    // A fresh log for each text shows that the refused text itself left nothing behind.
    ConsoleLog log;
    EXPECT_FALSE(log.AddPosted(posted));
    EXPECT_TRUE(log.entries().empty());
  }
}

TEST(ConsoleLog, TextsAndEntriesAreBounded) {
  ConsoleLog log;
  // A run of one-byte characters, 100 past the limit, so the cut splits no character and the kept
  // size is exactly the limit.
  const std::string huge(kMaxConsoleTextBytes + 100, 'x');
  EXPECT_TRUE(log.AddPosted(
      Json{{"kind", "console"}, {"level", "log"}, {"text", huge}, {"line", -4}}.dump()));
  EXPECT_EQ(log.entries()[0].text.size(), kMaxConsoleTextBytes);
  EXPECT_EQ(log.entries()[0].line, 0);
  // The byte 0xFF can never occur in UTF-8, so it becomes U+FFFD, whose encoding is the three
  // bytes EF BF BD.
  log.AddDialog("prompt", "bad \xff byte");
  EXPECT_EQ(log.entries()[1].text, "bad \xEF\xBF\xBD byte");
  // Two entries are already held, so of these 1005 dialogs 998 fit and 7 are dropped.
  for (size_t i = 0; i < kMaxConsoleEntries + 5; ++i) log.AddDialog("alert", "again");
  EXPECT_EQ(log.entries().size(), kMaxConsoleEntries);
  EXPECT_EQ(log.ToJson()["dropped"], 7);
}

}  // namespace
}  // namespace k27::web_render
