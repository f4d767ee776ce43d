// The grammar of the command lines of `web-render` and `web-render serve`: long options as
// "--name VALUE" or "--name=VALUE", never abbreviated; one-letter options that bundle ("-qo DIR",
// "-j4"); "--" before arguments that are all inputs. What each option means is its caller's.
//
//   ASSIGN_OR_RETURN(std::vector<Argument> arguments,
//                    SplitArguments(args, specs, "web-render --help"));
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_FLAG_PARSER_H_
#define TOOLS_WEB_RENDER_FLAG_PARSER_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace k27::tools::web_render {

// FlagSpec is one option: its long name ("--out"), its one-letter name (0 for none) and whether
// it takes a value.
struct FlagSpec {
  std::string_view long_name;
  char short_name = 0;
  bool takes_value = false;
};

// Argument is one input or one option as the user typed it.
struct Argument {
  // spec is the option, or null for an input (then `text` is the input).
  const FlagSpec* spec = nullptr;
  // text is the input, or the option as typed ("-o", "--out").
  std::string text;
  // value is present exactly when the option takes one.
  std::optional<std::string> value;
};

// SplitArguments reads `args` (without the program's name) by the grammar above. INVALID_ARGUMENT
// for an unknown option (naming the one it most likely is cut short from, else pointing at
// `see`), a value given to an option that takes none, and a missing value.
absl::StatusOr<std::vector<Argument>> SplitArguments(const std::vector<std::string>& args,
                                                     std::span<const FlagSpec> specs,
                                                     std::string_view see);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_FLAG_PARSER_H_
