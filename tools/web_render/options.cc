#include "tools/web_render/options.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"

namespace k27::tools::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

absl::Status Usage(absl::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

template <typename T>
absl::Status ParseNumber(absl::string_view option, absl::string_view text, T min, T* out) {
  T value;
  if (!absl::SimpleAtoi(text, &value) || value < min) {
    return Usage(
        absl::StrCat(option, " wants a whole number of at least ", min, ", not '", text, "'"));
  }
  *out = value;
  return absl::OkStatus();
}

// OptionSpec is one option of the command line: its long name, its one-letter name (0 for none)
// and whether it takes a value.
struct OptionSpec {
  absl::string_view long_name;
  char short_name;
  bool takes_value;
};

constexpr OptionSpec kOptions[] = {
    {"--help", 'h', false},         {"--version", 0, false},
    {"--image", 0, false},          {"--json", 0, false},
    {"--quiet", 'q', false},        {"--fail-on-http-error", 0, false},
    {"--screens", 0, true},         {"--timeout", 0, true},
    {"--max-redirects", 0, true},   {"--max-body-bytes", 0, true},
    {"--max-image-bytes", 0, true}, {"--user-agent", 0, true},
    {"--header", 'H', true},        {"--out", 'o', true},
    {"--jobs", 'j', true},          {"--urls-from", 0, true},
    {"--helper", 0, true},          {"--settle", 0, true},
    {"--retries", 0, true},         {"--prestart", 0, true},
};

const OptionSpec* FindLong(absl::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.long_name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* FindShort(char name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.short_name != 0 && spec.short_name == name) return &spec;
  }
  return nullptr;
}

// UnknownLong refuses `name`; options are never abbreviated, but a name that begins exactly one
// option's name is most likely that option cut short, and the message says which.
absl::Status UnknownLong(absl::string_view name) {
  const OptionSpec* guess = nullptr;
  int matches = 0;
  for (const OptionSpec& spec : kOptions) {
    if (name.size() > 2 && absl::StartsWith(spec.long_name, name)) {
      guess = &spec;
      ++matches;
    }
  }
  if (matches == 1) {
    return Usage(absl::StrCat("unknown option ", name, " (did you mean ", guess->long_name, "?)"));
  }
  return Usage(absl::StrCat("unknown option ", name, " (see web-render --help)"));
}

// Apply sets what option `spec`, typed as `name`, says. `value` is present exactly when the
// option takes one.
absl::Status Apply(const OptionSpec& spec, absl::string_view name,
                   const std::optional<std::string>& value, ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  const absl::string_view option = spec.long_name;
  const std::string v = value.value_or("");
  if (option == "--help") {
    options.show_help = true;
  } else if (option == "--version") {
    options.show_version = true;
  } else if (option == "--image") {
    request.include_image = true;
  } else if (option == "--json") {
    options.json = true;
  } else if (option == "--quiet") {
    options.quiet = true;
  } else if (option == "--fail-on-http-error") {
    options.fail_on_http_error = true;
  } else if (option == "--screens") {
    return ParseNumber<int32_t>(name, v, 1, &request.image_screen_heights);
  } else if (option == "--timeout") {
    double seconds;
    if (!absl::SimpleAtod(v, &seconds) || !(seconds > 0) || !std::isfinite(seconds) ||
        seconds > 1e9) {
      return Usage(absl::StrCat(name, " wants a positive number of seconds, not '", v, "'"));
    }
    request.timeout_ms = std::max<int64_t>(1, std::llround(seconds * 1000));
  } else if (option == "--settle") {
    double seconds;
    if (!absl::SimpleAtod(v, &seconds) || !(seconds >= 0) ||
        !(seconds * 1000 <= render_protocol::kLargestSettleMs)) {
      return Usage(absl::StrCat(name, " wants seconds from 0 to ",
                                render_protocol::kLargestSettleMs / 1000, ", not '", v, "'"));
    }
    request.settle_ms = std::llround(seconds * 1000);
  } else if (option == "--prestart") {
    RETURN_IF_ERROR(ParseNumber<int>(name, v, 0, &options.prestart));
    if (options.prestart > 256) return Usage("--prestart allows at most 256 helpers");
  } else if (option == "--retries") {
    RETURN_IF_ERROR(ParseNumber<int>(name, v, 0, &options.retries));
    if (options.retries > 10) return Usage("--retries allows at most 10");
  } else if (option == "--max-redirects") {
    return ParseNumber<int32_t>(name, v, 0, &request.max_redirects);
  } else if (option == "--max-body-bytes") {
    return ParseNumber<uint64_t>(name, v, 0, &request.max_body_bytes);
  } else if (option == "--max-image-bytes") {
    return ParseNumber<uint64_t>(name, v, 0, &request.max_image_bytes);
  } else if (option == "--user-agent") {
    request.user_agent = v;
  } else if (option == "--header") {
    size_t colon = v.find(':');
    std::string header_name(absl::StripAsciiWhitespace(v.substr(0, colon)));
    if (colon == std::string::npos || header_name.empty() ||
        header_name.find_first_of(" \t\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return Usage(absl::StrCat("-H wants 'Name: value', not '", v, "'"));
    }
    request.headers.emplace_back(header_name,
                                 std::string(absl::StripAsciiWhitespace(v.substr(colon + 1))));
  } else if (option == "--out") {
    if (v.empty()) return Usage("--out wants a folder");
    options.out_dir = v;
  } else if (option == "--jobs") {
    RETURN_IF_ERROR(ParseNumber<int>(name, v, 1, &options.jobs));
    if (options.jobs > 256) return Usage("-j allows at most 256 renders");
  } else if (option == "--urls-from") {
    options.urls_from = v;
  } else if (option == "--helper") {
    options.helper = v;
  }
  return absl::OkStatus();
}

}  // namespace

int DefaultJobs() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(cores / 2, 1, 8));
}

std::string HelpText() {
  // The request's defaults are the protocol's, so that the help cannot drift from what is sent.
  const render_protocol::RenderRequest defaults;
  const std::string timeout_seconds = absl::StrCat(defaults.timeout_ms / 1000.0);
  return R"(Usage: web-render [options] URL|FILE...
       web-render serve [options]     (an HTTP render service: web-render serve --help)

Renders each page with a real browser engine (WebKitGTK) and saves, in the output folder,
NAME.html (the DOM as HTML), NAME.txt (the visible text), NAME.json (the response, timings and,
for a failure, its code and message) and, with --image, NAME.png (the full page).

A URL (http or https) is rendered as given. A FILE is served for the run from its own folder by
a read-only server on 127.0.0.1, so local pages render without any network.

Options:
  --image                 also save a PNG of the page
  --screens N             PNG height in screens of 720 pixels (default )" +
         absl::StrCat(defaults.image_screen_heights) + R"()
  --timeout S             seconds allowed per page, fractions allowed (default )" +
         timeout_seconds + R"()
  --settle S              seconds to let a loaded page's scripts run before it is read,
                          fractions allowed, 0 to 10 (default )" +
         absl::StrCat(defaults.settle_ms / 1000.0) + R"()
  --max-redirects N       server redirects to follow (default )" +
         absl::StrCat(defaults.max_redirects) + R"()
  --max-body-bytes N      largest HTML or text per page (default )" +
         absl::StrCat(defaults.max_body_bytes) + R"()
  --max-image-bytes N     largest PNG (default )" +
         absl::StrCat(defaults.max_image_bytes) + R"()
  --user-agent S          the user agent to send instead of the engine's
  -H, --header 'Name: value'
                          an extra header on the main request (the page's own and its
                          redirects, not those for its images, scripts or frames); repeatable
  -o, --out DIR           output folder (default web-render-out)
  -j, --jobs N            renders at once (default )" +
         std::to_string(DefaultJobs()) + R"( on this machine)
  --urls-from FILE        read more URLs or files from FILE, one a line ('-': standard input);
                          '#' at the start of a line or after a space starts a comment
  --prestart N            keep N helpers started ahead of their pages, when there are more pages
                          than jobs; faster, but each waiting helper holds its engine (default 0)
  --retries N             try a page that failed with UNAVAILABLE up to N more times, after
                          0.5 s, then twice as long each time up to 8 s (default 0)
  --json                  print one JSON line per page on standard output
  --fail-on-http-error    count a page whose server answered 400 or more as failed
  --helper PATH           the web-render-helper program to use
  -q, --quiet             no progress, only failures
  -h, --help              this text
  --version               the version

Exit status: 0 when every page rendered, 1 when some failed, 2 for a usage error, 130 when
interrupted (Ctrl-C stops starting pages, ends the running ones and keeps what was written).

Examples:
  web-render https://example.com/
  web-render --image --screens 3 examples/demo/index.html
  web-render -j 8 --json --urls-from urls.txt -o pages > pages.jsonl
  web-render -H 'Accept-Language: fr' --user-agent 'MyBot/1.0' --timeout 20 https://example.com/
)";
}

absl::StatusOr<Input> ClassifyInput(const std::string& text) {
  std::string lower = absl::AsciiStrToLower(text);
  if (absl::StartsWith(lower, "http://") || absl::StartsWith(lower, "https://")) {
    return Input{text, false};
  }
  struct stat info;
  if (stat(text.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return Usage(absl::StrCat("not a regular file: ", text));
    if (access(text.c_str(), R_OK) != 0) return Usage(absl::StrCat("cannot read ", text));
    return Input{text, true};
  }
  if (absl::StrContains(text, "://")) {
    return Usage(absl::StrCat("only http and https URLs can be rendered: ", text));
  }
  return Usage(absl::StrCat("no such file, and not an http(s) URL: ", text));
}

absl::StatusOr<std::vector<Input>> ReadInputList(absl::string_view text, absl::string_view source) {
  // Editors on some systems start a UTF-8 file with a byte-order mark; it is no part of a URL.
  text = absl::StripPrefix(text, "\xEF\xBB\xBF");
  std::vector<Input> inputs;
  int number = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    ++number;
    line = absl::StripAsciiWhitespace(line);
    if (line.empty() || line[0] == '#') continue;
    // A URL holds no raw white space, so a '#' after some starts a comment; a '#' right after
    // other characters is a fragment and stays.
    for (size_t hash = line.find('#'); hash != absl::string_view::npos;
         hash = line.find('#', hash + 1)) {
      if (absl::ascii_isspace(static_cast<unsigned char>(line[hash - 1]))) {
        line = absl::StripTrailingAsciiWhitespace(line.substr(0, hash));
        break;
      }
    }
    auto at = [&](absl::string_view message) {
      return Usage(absl::StrCat(source, ":", number, ": ", message));
    };
    absl::StatusOr<Input> input = ClassifyInput(std::string(line));
    if (!input.ok()) return at(input.status().message());
    if (!input->is_file && std::any_of(line.begin(), line.end(), [](char c) {
          return absl::ascii_isspace(static_cast<unsigned char>(c));
        })) {
      return at(absl::StrCat("a URL holds no white space: '", line, "'"));
    }
    inputs.push_back(*std::move(input));
  }
  return inputs;
}

absl::StatusOr<std::vector<Input>> ReadInputFile(const std::string& path) {
  const bool from_stdin = path == "-";
  int fd = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Usage(absl::StrCat("cannot read --urls-from ", path, ": ", strerror(errno)));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (!from_stdin) close(fd);
      return Usage(absl::StrCat("cannot read --urls-from ", path, ": ", strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!from_stdin) close(fd);
  return ReadInputList(text, from_stdin ? "standard input" : path);
}

absl::StatusOr<ToolOptions> ParseCommandLine(int argc, const char* const* argv) {
  ToolOptions options;
  options.jobs = DefaultJobs();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool only_inputs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
      absl::StatusOr<Input> input = ClassifyInput(arg);
      if (!input.ok()) return input.status();
      options.inputs.push_back(*std::move(input));
      continue;
    }
    if (arg == "--") {
      only_inputs = true;
      continue;
    }
    // The value of an option that takes one: inline, else the next argument.
    auto next_value = [&](absl::string_view typed) -> absl::StatusOr<std::string> {
      if (i + 1 >= args.size()) return Usage(absl::StrCat(typed, " needs a value"));
      return args[++i];
    };
    if (absl::StartsWith(arg, "--")) {
      // "--name" or "--name=value".
      size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      const OptionSpec* spec = FindLong(name);
      if (spec == nullptr) return UnknownLong(name);
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        if (!spec->takes_value) return Usage(absl::StrCat(name, " takes no value"));
        value = arg.substr(eq + 1);
      } else if (spec->takes_value) {
        absl::StatusOr<std::string> v = next_value(name);
        if (!v.ok()) return v.status();
        value = *std::move(v);
      }
      if (absl::Status s = Apply(*spec, name, value, options); !s.ok()) return s;
      continue;
    }
    // Short options bundle: "-qo DIR" is "-q -o DIR", and "-j4" is "-j 4".
    for (size_t k = 1; k < arg.size(); ++k) {
      const std::string name = absl::StrCat("-", arg.substr(k, 1));
      const OptionSpec* spec = FindShort(arg[k]);
      if (spec == nullptr) {
        return Usage(absl::StrCat("unknown option ", name, " (see web-render --help)"));
      }
      if (!spec->takes_value) {
        if (absl::Status s = Apply(*spec, name, std::nullopt, options); !s.ok()) return s;
        continue;
      }
      std::optional<std::string> value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else {
        absl::StatusOr<std::string> v = next_value(name);
        if (!v.ok()) return v.status();
        value = *std::move(v);
      }
      if (absl::Status s = Apply(*spec, name, value, options); !s.ok()) return s;
      break;
    }
  }
  if (!options.show_help && !options.show_version && options.inputs.empty() &&
      options.urls_from.empty()) {
    return Usage("no page to render (see web-render --help)");
  }
  return options;
}

}  // namespace k27::tools::web_render
