#include "tools/web_render/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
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
                          an extra request header; repeatable
  -o, --out DIR           output folder (default web-render-out)
  -j, --jobs N            renders at once (default )" +
         std::to_string(DefaultJobs()) + R"( on this machine)
  --urls-from FILE        read more URLs or files from FILE, one a line ('-': standard input)
  --retries N             try a page that failed with UNAVAILABLE up to N more times, after
                          0.5 s, then twice as long each time up to 8 s (default 0)
  --json                  print one JSON line per page on standard output
  --helper PATH           the web-render-helper program to use
  -q, --quiet             no progress, only failures
  --help                  this text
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

absl::StatusOr<std::vector<Input>> ReadInputList(absl::string_view text) {
  std::vector<Input> inputs;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    line = absl::StripAsciiWhitespace(line);
    if (line.empty() || line[0] == '#') continue;
    absl::StatusOr<Input> input = ClassifyInput(std::string(line));
    if (!input.ok()) return input.status();
    inputs.push_back(*std::move(input));
  }
  return inputs;
}

absl::StatusOr<ToolOptions> ParseCommandLine(int argc, const char* const* argv) {
  ToolOptions options;
  options.jobs = DefaultJobs();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool only_inputs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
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
    // "--name=value" and "-jN" carry their value inline.
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (absl::StartsWith(arg, "--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      inline_value = arg.substr(2);
    }
    auto value = [&]() -> absl::StatusOr<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Usage(absl::StrCat(name, " needs a value"));
      return args[++i];
    };
    auto flag = [&]() -> absl::Status {
      if (inline_value) return Usage(absl::StrCat(name, " takes no value"));
      return absl::OkStatus();
    };
    render_client::RenderRequest& request = options.request;
    if (name == "--help" || name == "-h") {
      if (absl::Status s = flag(); !s.ok()) return s;
      options.show_help = true;
    } else if (name == "--version") {
      if (absl::Status s = flag(); !s.ok()) return s;
      options.show_version = true;
    } else if (name == "--image") {
      if (absl::Status s = flag(); !s.ok()) return s;
      request.include_image = true;
    } else if (name == "--json") {
      if (absl::Status s = flag(); !s.ok()) return s;
      options.json = true;
    } else if (name == "-q" || name == "--quiet") {
      if (absl::Status s = flag(); !s.ok()) return s;
      options.quiet = true;
    } else {
      absl::StatusOr<std::string> v = value();
      if (!v.ok()) return v.status();
      absl::Status parsed = absl::OkStatus();
      if (name == "--screens") {
        parsed = ParseNumber<int32_t>(name, *v, 1, &request.image_screen_heights);
      } else if (name == "--timeout") {
        double seconds;
        if (!absl::SimpleAtod(*v, &seconds) || !(seconds > 0) || !std::isfinite(seconds) ||
            seconds > 1e9) {
          parsed =
              Usage(absl::StrCat("--timeout wants a positive number of seconds, not '", *v, "'"));
        } else {
          request.timeout_ms = std::max<int64_t>(1, std::llround(seconds * 1000));
        }
      } else if (name == "--settle") {
        double seconds;
        if (!absl::SimpleAtod(*v, &seconds) || !(seconds >= 0) ||
            !(seconds * 1000 <= render_protocol::kLargestSettleMs)) {
          parsed =
              Usage(absl::StrCat("--settle wants seconds from 0 to ",
                                 render_protocol::kLargestSettleMs / 1000, ", not '", *v, "'"));
        } else {
          request.settle_ms = std::llround(seconds * 1000);
        }
      } else if (name == "--max-redirects") {
        parsed = ParseNumber<int32_t>(name, *v, 0, &request.max_redirects);
      } else if (name == "--max-body-bytes") {
        parsed = ParseNumber<uint64_t>(name, *v, 0, &request.max_body_bytes);
      } else if (name == "--max-image-bytes") {
        parsed = ParseNumber<uint64_t>(name, *v, 0, &request.max_image_bytes);
      } else if (name == "--user-agent") {
        request.user_agent = *v;
      } else if (name == "-H" || name == "--header") {
        size_t colon = v->find(':');
        std::string header_name(absl::StripAsciiWhitespace(v->substr(0, colon)));
        if (colon == std::string::npos || header_name.empty() ||
            header_name.find_first_of(" \t\r\n") != std::string::npos ||
            v->find_first_of("\r\n") != std::string::npos) {
          parsed = Usage(absl::StrCat("-H wants 'Name: value', not '", *v, "'"));
        } else {
          request.headers.emplace_back(
              header_name, std::string(absl::StripAsciiWhitespace(v->substr(colon + 1))));
        }
      } else if (name == "-o" || name == "--out") {
        options.out_dir = *v;
        if (v->empty()) parsed = Usage("--out wants a folder");
      } else if (name == "-j" || name == "--jobs") {
        parsed = ParseNumber<int>(name, *v, 1, &options.jobs);
        if (parsed.ok() && options.jobs > 256) parsed = Usage("-j allows at most 256 renders");
      } else if (name == "--retries") {
        parsed = ParseNumber<int>(name, *v, 0, &options.retries);
        if (parsed.ok() && options.retries > 10) parsed = Usage("--retries allows at most 10");
      } else if (name == "--urls-from") {
        options.urls_from = *v;
      } else if (name == "--helper") {
        options.helper = *v;
      } else {
        parsed = Usage(absl::StrCat("unknown option ", name, " (see web-render --help)"));
      }
      if (!parsed.ok()) return parsed;
    }
  }
  if (!options.show_help && !options.show_version && options.inputs.empty() &&
      options.urls_from.empty()) {
    return Usage("no page to render (see web-render --help)");
  }
  return options;
}

}  // namespace k27::tools::web_render
