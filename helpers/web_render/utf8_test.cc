/*
 * Pins down the UTF-8 helpers with a table of valid and broken texts and two Latin-1 conversions.
 * Each table row goes through both the check and the repair, and the repaired text must itself
 * pass the check.
 */
#include "helpers/web_render/utf8.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The literal with FF is split because "b" is a hex digit and would join the escape. Broken rows
  // expect one replacement per bad byte, not per sequence.
  for (const Case& c : std::vector<Case>{
           {"", true, ""},
           {"plain", true, "plain"},
           {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
           {"a\xFF"
            "b",
            false, "a" + r + "b"},
           {"\xC0\x80", false, r + r},                  // overlong
           {"\xED\xA0\x80", false, r + r + r},          // surrogate
           {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
           {"end\xE2\x82", false, "end" + r + r},       // cut short
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.repaired);
    EXPECT_TRUE(IsValidUtf8(ReplaceInvalidUtf8(c.text)));
  }
}

TEST(Utf8, Latin1) {
  EXPECT_EQ(Latin1ToUtf8("caf\xE9 \xFF"), "caf\xC3\xA9 \xC3\xBF");
  EXPECT_EQ(Latin1ToUtf8("ascii"), "ascii");
}

}  // namespace
}  // namespace k27::web_render
