/*
 * Builds help text for options out of the member table, so that a flag's spelling, range and
 * default are worded from table data instead of by hand. MemberFlagsHelp goes through the groups,
 * makes of each flag a left column and a sentence with its notes in brackets, and hands both to
 * HelpEntry, which pads the left column and has WrapInto break the sentence between words.
 */
#include "tools/web_render/member_help.h"

#include <limits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "tools/web_render/member_flags.h"

namespace k27::tools::web_render {
namespace {

using render_protocol::Bounds;
using render_protocol::FormatNumber;
using render_protocol::MemberFlag;
using render_protocol::ValueForm;

constexpr size_t kHelpColumns = 100;
constexpr size_t kHelpIndent = 26;

// Debian's Abseil has a string_view of its own, which std::string_view does not convert to.
absl::string_view A(std::string_view text) { return {text.data(), text.size()}; }

// WrapInto appends `text` wrapped at `kHelpColumns`, its lines after the first indented to
// `kHelpIndent`; `column` is where the first line starts.
void WrapInto(std::string& out, std::string_view text, size_t column) {
  for (absl::string_view word : absl::StrSplit(A(text), ' ', absl::SkipEmpty())) {
    // The column equals kHelpIndent only at the start of a line, so no space goes before a first
    // word, and a word too long for a whole line leaves no empty line above it. At column 95 a
    // word of 4 letters still fits (95 + 1 + 4 = 100), while one of 5 moves down.
    if (column > kHelpIndent && column + 1 + word.size() > kHelpColumns) {
      absl::StrAppend(&out, "\n", std::string(kHelpIndent, ' '));
      column = kHelpIndent;
    } else if (column > kHelpIndent) {
      out += ' ';
      ++column;
    }
    absl::StrAppend(&out, word);
    column += word.size();
  }
}

}  // namespace

std::string HelpEntry(std::string_view spelling, std::string_view text) {
  std::string out = absl::StrCat("  ", A(spelling));
  size_t column = out.size();
  // A spelling of 22 characters ends at column 24 and leaves two spaces before the text; a longer
  // one gets a line of its own. Setting the column to 0 also keeps the unsigned subtraction below
  // from wrapping round.
  if (column + 1 >= kHelpIndent) {
    absl::StrAppend(&out, "\n");
    column = 0;
  }
  out.append(kHelpIndent - column, ' ');
  WrapInto(out, text, kHelpIndent);
  out += '\n';
  return out;
}

std::string MemberFlagsHelp() {
  std::string help;
  for (render_protocol::MemberGroup group : render_protocol::kMemberGroups) {
    std::string lines;
    for (const FlagRef& ref : MemberFlags()) {
      if (ref.member->group != group) continue;
      const MemberFlag& flag = *ref.flag;
      std::string spelling = flag.short_name != 0
                                 ? absl::StrCat("-", std::string(1, flag.short_name), ", ")
                                 : std::string();
      absl::StrAppend(&spelling, A(flag.name));
      if (!flag.value_name.empty()) absl::StrAppend(&spelling, " ", A(flag.value_name));
      std::vector<std::string> notes;
      const Bounds bounds = render_protocol::BoundsOf(*ref.member, flag);
      // No range is told for a maximum that is infinite or reaches kLargestTimeoutMs. Bounds of a
      // kSeconds flag are in milliseconds, so 0 and 10000 read "0 to 10".
      if (bounds.max != std::numeric_limits<double>::infinity() &&
          bounds.max < static_cast<double>(render_protocol::kLargestTimeoutMs)) {
        const double scale = flag.form == ValueForm::kSeconds ? 1000 : 1;
        notes.push_back(absl::StrCat(FormatNumber(bounds.min / scale), " to ",
                                     FormatNumber(bounds.max / scale)));
      }
      if (!flag.shown_default.empty()) {
        notes.push_back(absl::StrCat("default: ", A(flag.shown_default)));
      } else if (std::string fallback = DefaultText(ref); !fallback.empty()) {
        notes.push_back(absl::StrCat("default ", fallback));
      }
      std::string text(flag.help);
      if (!notes.empty()) absl::StrAppend(&text, " (", absl::StrJoin(notes, ", "), ")");
      lines += HelpEntry(spelling, text);
    }
    if (!lines.empty()) absl::StrAppend(&help, A(render_protocol::GroupTitle(group)), ":\n", lines);
  }
  return help;
}

}  // namespace k27::tools::web_render
