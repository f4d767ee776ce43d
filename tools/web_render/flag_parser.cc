#include "tools/web_render/flag_parser.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace k27::tools::web_render {
namespace {

absl::Status Usage(std::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// Debian's Abseil has a string_view of its own, which std::string_view does not convert to.
absl::string_view A(std::string_view text) { return {text.data(), text.size()}; }

const FlagSpec* FindLong(std::span<const FlagSpec> specs, std::string_view name) {
  for (const FlagSpec& spec : specs) {
    if (spec.long_name == name) return &spec;
  }
  return nullptr;
}

const FlagSpec* FindShort(std::span<const FlagSpec> specs, char name) {
  for (const FlagSpec& spec : specs) {
    if (spec.short_name != 0 && spec.short_name == name) return &spec;
  }
  return nullptr;
}

// UnknownLong refuses `name`; options are never abbreviated, but a name that begins exactly one
// option's name is most likely that option cut short, and the message says which.
absl::Status UnknownLong(std::span<const FlagSpec> specs, std::string_view name,
                         std::string_view see) {
  const FlagSpec* guess = nullptr;
  int matches = 0;
  for (const FlagSpec& spec : specs) {
    if (name.size() > 2 && absl::StartsWith(A(spec.long_name), A(name))) {
      guess = &spec;
      ++matches;
    }
  }
  if (matches == 1) {
    return Usage(
        absl::StrCat("unknown option ", A(name), " (did you mean ", A(guess->long_name), "?)"));
  }
  return Usage(absl::StrCat("unknown option ", A(name), " (see ", A(see), ")"));
}

}  // namespace

absl::StatusOr<std::vector<Argument>> SplitArguments(const std::vector<std::string>& args,
                                                     std::span<const FlagSpec> specs,
                                                     std::string_view see) {
  std::vector<Argument> out;
  bool only_inputs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
      out.push_back({.spec = nullptr, .text = arg, .value = std::nullopt});
      continue;
    }
    if (arg == "--") {
      only_inputs = true;
      continue;
    }
    // The value of an option that takes one and has none inline: the next argument.
    auto next_value = [&](std::string_view typed) -> absl::StatusOr<std::string> {
      if (i + 1 >= args.size()) return Usage(absl::StrCat(A(typed), " needs a value"));
      return args[++i];
    };
    if (absl::StartsWith(arg, "--")) {
      const size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      const FlagSpec* spec = FindLong(specs, name);
      if (spec == nullptr) return UnknownLong(specs, name, see);
      Argument option{.spec = spec, .text = name, .value = std::nullopt};
      if (eq != std::string::npos) {
        if (!spec->takes_value) return Usage(absl::StrCat(name, " takes no value"));
        option.value = arg.substr(eq + 1);
      } else if (spec->takes_value) {
        absl::StatusOr<std::string> v = next_value(name);
        if (!v.ok()) return v.status();
        option.value = *std::move(v);
      }
      out.push_back(std::move(option));
      continue;
    }
    // Short options bundle: "-qo DIR" is "-q -o DIR", and "-j4" is "-j 4".
    for (size_t k = 1; k < arg.size(); ++k) {
      const std::string name = absl::StrCat("-", arg.substr(k, 1));
      const FlagSpec* spec = FindShort(specs, arg[k]);
      if (spec == nullptr)
        return Usage(absl::StrCat("unknown option ", A(name), " (see ", A(see), ")"));
      Argument option{.spec = spec, .text = name, .value = std::nullopt};
      if (!spec->takes_value) {
        out.push_back(std::move(option));
        continue;
      }
      if (k + 1 < arg.size()) {
        option.value = arg.substr(k + 1);
      } else {
        absl::StatusOr<std::string> v = next_value(name);
        if (!v.ok()) return v.status();
        option.value = *std::move(v);
      }
      out.push_back(std::move(option));
      break;
    }
  }
  return out;
}

}  // namespace k27::tools::web_render
