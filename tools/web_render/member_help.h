// The help of the render members' flags, as `web-render --help` lists them: a heading a group of
// the member table, each flag with its help sentence, its range and its default, in the columns
// every help of the tool lays its options out in.
//
//   std::string help = MemberFlagsHelp() + HelpEntry("-o, --out DIR", "output folder");
//
// Thread-safety: plain functions.

#ifndef TOOLS_WEB_RENDER_MEMBER_HELP_H_
#define TOOLS_WEB_RENDER_MEMBER_HELP_H_

#include <string>
#include <string_view>

namespace k27::tools::web_render {

// MemberFlagsHelp is the part of `--help` that lists the member flags, a heading a group, each
// flag with its help, its range and its default, wrapped to 100 columns.
std::string MemberFlagsHelp();

// HelpEntry is one option of a help text, `spelling` in the left column and `text` wrapped beside
// it, as every help of the tool lays them out.
std::string HelpEntry(std::string_view spelling, std::string_view text);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_MEMBER_HELP_H_
