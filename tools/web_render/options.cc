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
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/page_steps.h"
#include "sdk/http/render/pdf_options.h"
#include "sdk/http/render/session_options.h"
#include "sdk/http/render/storage_state.h"
#include "tools/web_render/cookie_input.h"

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

// ParseMilliseconds reads seconds, fractions allowed, from 0 to `largest_ms` / 1000, into
// milliseconds.
absl::Status ParseMilliseconds(absl::string_view option, absl::string_view text, int64_t largest_ms,
                               int64_t* out_ms) {
  double seconds;
  if (!absl::SimpleAtod(text, &seconds) || !(seconds >= 0) || !(seconds * 1000 <= largest_ms)) {
    return Usage(
        absl::StrCat(option, " wants seconds from 0 to ", largest_ms / 1000, ", not '", text, "'"));
  }
  *out_ms = std::llround(seconds * 1000);
  return absl::OkStatus();
}

// kHarContentBytes is how much of each response's body --har-content keeps.
constexpr uint64_t kHarContentBytes = 1048576;

// OptionSpec is one option of the command line: its long name, its one-letter name (0 for none)
// and whether it takes a value.
struct OptionSpec {
  absl::string_view long_name;
  char short_name;
  bool takes_value;
};

// The table is laid out by hand, a group of options a block, which clang-format would pour into
// one column.
// clang-format off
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
    {"--pages-per-helper", 0, true},
    // What the picture shows.
    {"--viewport", 0, true},
    {"--scale", 0, true},
    {"--full-page", 0, false},
    {"--clip", 0, true},
    {"--element", 0, true},
    {"--format", 0, true},
    {"--quality", 0, true},
    {"--screen-wait", 0, true},
    // When the page is read.
    {"--wait-until", 0, true},
    {"--wait-for", 0, true},
    {"--wait-for-js", 0, true},
    {"--delay", 0, true},
    {"--script", 0, true},
    {"--eval", 0, true},
    {"--style", 0, true},
    {"--css", 0, true},
    {"--capture-on-timeout", 0, false},
    {"--scroll-through", 0, false},
    // Printing.
    {"--pdf", 0, false},
    {"--paper", 0, true},
    {"--landscape", 0, false},
    {"--print-background", 0, false},
    {"--margin", 0, true},
    {"--page-ranges", 0, true},
    {"--pdf-scale", 0, true},
    // What the page did.
    {"--headers-everywhere", 0, false},
    {"--network", 0, false},
    {"--har", 0, false},
    {"--har-content", 0, false},
    {"--console", 0, false},
    {"--block", 0, true},
    {"--block-type", 0, true},
    {"--fail-on-js-error", 0, false},
    // The page's session.
    {"--cookie", 0, true},
    {"--cookies", 0, true},
    {"--save-cookies", 0, false},
    {"--user", 0, true},
    {"--insecure", 0, false},
    {"--proxy", 0, true},
    {"--no-proxy", 0, true},
    {"--password-file", 0, true},
    {"--password-env", 0, true},
    {"--proxy-user", 0, true},
    {"--proxy-password-file", 0, true},
    {"--proxy-password-env", 0, true},
    // Acting on the page.
    {"--steps", 0, true},
    {"--save-result", 0, false},
    {"--storage-state", 0, true},
    {"--save-storage-state", 0, false},
    // Who the page is shown to.
    {"--locale", 0, true},
    {"--timezone", 0, true},
    {"--color-scheme", 0, true},
    {"--media", 0, true},
    {"--reduced-motion", 0, false},
    {"--transparent", 0, false},
};
// clang-format on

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

// ParseNumbers reads `count` numbers separated by `separator` (none of them NaN or infinite).
bool ParseNumbers(absl::string_view text, char separator, size_t count, double* out) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, separator);
  if (parts.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!absl::SimpleAtod(parts[i], &out[i]) || !std::isfinite(out[i])) return false;
  }
  return true;
}

// ApplyPictureOption sets what an option of the picture says; each but --viewport, which lays
// out the text as well, asks for the picture too.
absl::Status ApplyPictureOption(absl::string_view option, absl::string_view name,
                                const std::string& v, ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  if (option != "--viewport") request.include_image = true;
  if (option == "--viewport") {
    double size[2];
    if (!ParseNumbers(v, 'x', 2, size) || size[0] != std::floor(size[0]) ||
        size[1] != std::floor(size[1]) || size[0] < 100 || size[0] > 10000 || size[1] < 100 ||
        size[1] > 10000) {
      return Usage(
          absl::StrCat(name, " wants WIDTHxHEIGHT, each from 100 to 10000, not '", v, "'"));
    }
    request.viewport_width = static_cast<int64_t>(size[0]);
    request.viewport_height = static_cast<int64_t>(size[1]);
  } else if (option == "--scale") {
    double scale;
    if (!absl::SimpleAtod(v, &scale) || !(scale >= 1 && scale <= 4)) {
      return Usage(absl::StrCat(name, " wants a number from 1 to 4, not '", v, "'"));
    }
    request.device_scale_factor = scale;
  } else if (option == "--full-page") {
    request.full_page = true;
  } else if (option == "--clip") {
    double box[4];
    if (!ParseNumbers(v, ',', 4, box) || box[0] < 0 || box[1] < 0 || !(box[2] > 0) ||
        !(box[3] > 0)) {
      return Usage(absl::StrCat(name, " wants X,Y,WIDTH,HEIGHT in CSS pixels (X and Y at least 0, ",
                                "WIDTH and HEIGHT above 0), not '", v, "'"));
    }
    request.clip = {{"x", box[0]}, {"y", box[1]}, {"width", box[2]}, {"height", box[3]}};
  } else if (option == "--element") {
    if (v.empty()) return Usage(absl::StrCat(name, " wants a CSS selector"));
    request.element = v;
  } else if (option == "--format") {
    if (v != "png" && v != "jpeg" && v != "webp") {
      return Usage(absl::StrCat(name, " wants png, jpeg or webp, not '", v, "'"));
    }
    request.image_format = v;
  } else if (option == "--quality") {
    RETURN_IF_ERROR(ParseNumber<int64_t>(name, v, 1, &request.image_quality));
    if (request.image_quality > 100) return Usage(absl::StrCat(name, " allows at most 100"));
  }
  return absl::OkStatus();
}

// AddCookies appends `cookies` to the request's.
void AddCookies(const std::vector<Cookie>& cookies, render_client::RenderRequest& request) {
  if (!request.cookies.is_array()) request.cookies = Json::array();
  for (const Json& cookie : render_protocol::EncodeCookies(cookies)) {
    request.cookies.push_back(cookie);
  }
}

// ApplyEmulation sets what an option of who the page is shown to says.
absl::Status ApplyEmulation(absl::string_view option, absl::string_view name, const std::string& v,
                            ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  if (option == "--locale") {
    if (!render_protocol::IsLanguageTag(v)) {
      return Usage(absl::StrCat(name, " wants a language tag such as fr-FR, not '", v, "'"));
    }
    request.locale = v;
  } else if (option == "--timezone") {
    if (!render_protocol::IsSystemTimeZone(v)) {
      return Usage(absl::StrCat(name, " wants a time zone of ",
                                std::string(render_protocol::kTimeZoneDatabase),
                                " such as Europe/Paris, not '", v, "'"));
    }
    request.timezone = v;
  } else if (option == "--color-scheme") {
    if (v != "light" && v != "dark") {
      return Usage(absl::StrCat(name, " wants light or dark, not '", v, "'"));
    }
    request.color_scheme = v;
  } else if (option == "--media") {
    if (v != "screen" && v != "print") {
      return Usage(absl::StrCat(name, " wants screen or print, not '", v, "'"));
    }
    request.media = v;
  } else if (option == "--reduced-motion") {
    request.reduced_motion = true;
  } else if (option == "--transparent") {
    request.transparent = true;
  }
  return absl::OkStatus();
}

// ReadWholeFile reads the file at `path` ("-": standard input) for `option`; INVALID_ARGUMENT
// "cannot read OPTION PATH: " and the system's reason when it cannot.
absl::StatusOr<std::string> ReadWholeFile(absl::string_view option, const std::string& path) {
  const bool from_stdin = path == "-";
  int fd = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Usage(absl::StrCat("cannot read ", option, " ", path, ": ", strerror(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (!from_stdin) close(fd);
      return Usage(absl::StrCat("cannot read ", option, " ", path, ": ", strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!from_stdin) close(fd);
  return text;
}

// ReadSecret reads a password from the file at `path` (its one line; a final line break is no part
// of it) or from the environment variable `variable`, for `option`. No message repeats it.
absl::StatusOr<std::string> ReadSecret(absl::string_view option, const std::string& path,
                                       const std::string& variable) {
  std::string secret;
  if (!variable.empty()) {
    const char* value = getenv(variable.c_str());
    if (value == nullptr || value[0] == '\0') {
      return Usage(absl::StrCat(option, " names ", variable, ", which is not set or empty"));
    }
    secret = value;
  } else {
    if (path == "-") return Usage(absl::StrCat(option, " wants a file, not standard input"));
    ASSIGN_OR_RETURN(secret, ReadWholeFile(option, path));
    if (absl::EndsWith(secret, "\n")) secret.pop_back();
    if (absl::EndsWith(secret, "\r")) secret.pop_back();
    if (secret.empty()) return Usage(absl::StrCat(option, " ", path, " is empty"));
  }
  if (secret.find_first_of("\r\n") != std::string::npos) {
    return Usage(absl::StrCat(option, " gives a password of more than one line"));
  }
  return secret;
}

// PercentEncoded is `text` fit for the user information of a URL.
std::string PercentEncoded(absl::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      absl::StrAppend(&out, absl::StrFormat("%%%02X", c));
    }
  }
  return out;
}

// ApplySession sets what an option of the page's session says. No message repeats a password or
// a cookie's value.
absl::Status ApplySession(absl::string_view option, const std::string& v, ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  if (option == "--cookie") {
    ASSIGN_OR_RETURN(Cookie cookie, ParseCookieOption(v));
    AddCookies({cookie}, request);
  } else if (option == "--cookies") {
    ASSIGN_OR_RETURN(std::vector<Cookie> cookies, ReadCookieFile(v));
    AddCookies(cookies, request);
  } else if (option == "--save-cookies") {
    request.return_cookies = true;
  } else if (option == "--user") {
    const size_t colon = v.find(':');
    const std::string user = v.substr(0, colon);
    if (user.empty())
      return Usage("--user wants USER:PASSWORD, or USER to be asked for the password");
    options.ask_password = colon == std::string::npos;
    request.http_credentials = {{"username", user},
                                {"password", options.ask_password ? "" : v.substr(colon + 1)}};
  } else if (option == "--password-file" || option == "--password-env") {
    ASSIGN_OR_RETURN(options.password, ReadSecret(option, option == "--password-file" ? v : "",
                                                  option == "--password-env" ? v : ""));
  } else if (option == "--proxy-password-file" || option == "--proxy-password-env") {
    ASSIGN_OR_RETURN(options.proxy_password,
                     ReadSecret(option, option == "--proxy-password-file" ? v : "",
                                option == "--proxy-password-env" ? v : ""));
  } else if (option == "--proxy-user") {
    if (v.empty()) return Usage("--proxy-user wants a user name");
    options.proxy_user = v;
  } else if (option == "--insecure") {
    request.ignore_tls_errors = true;
  } else if (option == "--proxy") {
    if (!render_protocol::IsProxyUrl(v)) {
      return Usage("--proxy wants an http://, socks4://, socks4a:// or socks5:// URL with a host");
    }
    request.proxy = v;
  } else if (option == "--no-proxy") {
    for (absl::string_view host : absl::StrSplit(v, ',', absl::SkipWhitespace())) {
      host = absl::StripAsciiWhitespace(host);
      if (!render_protocol::IsBypassHost(std::string(host))) {
        return Usage(
            absl::StrCat("--no-proxy wants host names separated by commas, not '", v, "'"));
      }
      request.proxy_bypass.emplace_back(host);
    }
  }
  return absl::OkStatus();
}

// AddStep appends `step` to the request's steps.
void AddStep(render_client::RenderRequest& request, const render_protocol::PageStep& step) {
  if (!request.steps.is_array()) request.steps = Json::array();
  request.steps.push_back(render_protocol::EncodePageSteps({step})[0]);
}

// ApplyAfterSteps is what a wait or a script given after --steps says: one more step, run after
// those, rather than a wait before them. False for an option that has no such step.
absl::StatusOr<bool> ApplyAfterSteps(absl::string_view option, absl::string_view name,
                                     const std::string& v, ToolOptions& options) {
  using render_protocol::StepAction;
  render_protocol::PageStep step;
  if (option == "--wait-for") {
    if (v.empty()) return Usage(absl::StrCat(name, " wants a CSS selector"));
    step.action = StepAction::kWaitForSelector;
    step.selector = v;
  } else if (option == "--wait-for-js") {
    if (v.empty()) return Usage(absl::StrCat(name, " wants a JavaScript expression"));
    step.action = StepAction::kWaitForFunction;
    step.expression = v;
  } else if (option == "--wait-until") {
    if (v != "load" && v != "networkidle") {
      return Usage(absl::StrCat(name, " wants load or networkidle, not '", v, "'"));
    }
    // After the steps the page has loaded: only the network has something to wait for.
    if (v == "load") return true;
    step.action = StepAction::kWaitForNetworkIdle;
  } else if (option == "--delay") {
    step.action = StepAction::kWait;
    RETURN_IF_ERROR(ParseMilliseconds(name, v, render_protocol::kLargestStepWaitMs, &step.ms));
  } else if (option == "--script" || option == "--eval") {
    step.action = StepAction::kScript;
    if (option == "--script") {
      ASSIGN_OR_RETURN(step.source, ReadWholeFile(name, v));
    } else {
      step.source = v;
    }
    if (step.source.empty()) return Usage(absl::StrCat(name, " gives an empty script"));
  } else {
    return false;
  }
  // A step takes as long as the render allows; the render's own time-out bounds it.
  step.timeout_ms = render_protocol::kLargestTimeoutMs;
  AddStep(options.request, step);
  return true;
}

// ApplySteps reads the steps of a --steps file and appends them to the request's.
absl::Status ApplySteps(absl::string_view name, const std::string& path, ToolOptions& options) {
  ASSIGN_OR_RETURN(std::string text, ReadWholeFile(name, path));
  const Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) {
    return Usage(absl::StrCat(name, " ", path, " is not JSON (an array of steps)"));
  }
  absl::StatusOr<std::vector<render_protocol::PageStep>> steps =
      render_protocol::ReadPageSteps(list);
  if (!steps.ok()) return Usage(absl::StrCat(name, " ", path, ": ", steps.status().message()));
  if (!options.request.steps.is_array()) options.request.steps = Json::array();
  for (const render_protocol::PageStep& step : *steps) AddStep(options.request, step);
  options.steps_given = true;
  return absl::OkStatus();
}

// ApplyActing sets what an option of acting on the page, or of what comes back of it, says.
absl::Status ApplyActing(absl::string_view option, absl::string_view name, const std::string& v,
                         ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  if (option == "--steps") return ApplySteps(name, v, options);
  if (option == "--storage-state") {
    ASSIGN_OR_RETURN(std::string text, ReadWholeFile(name, v));
    const Json state = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // The message names the file, never a cookie of it.
    if (state.is_discarded() || !render_protocol::ReadStorageState(state).has_value()) {
      return Usage(absl::StrCat(name, " ", v,
                                " is not a storage state (as --save-storage-state writes it)"));
    }
    request.storage_state = state;
  } else if (option == "--save-storage-state") {
    request.return_storage_state = true;
  } else if (option == "--save-result") {
    request.return_script_results = true;
    options.write_results = true;
  }
  return absl::OkStatus();
}

// ApplyPdfOption sets what an option of the print says in `pdf`.
absl::Status ApplyPdfOption(absl::string_view option, absl::string_view name, const std::string& v,
                            render_protocol::PdfOptions& pdf) {
  if (option == "--landscape") {
    pdf.landscape = true;
  } else if (option == "--print-background") {
    pdf.print_background = true;
  } else if (option == "--margin") {
    double mm;
    if (!absl::SimpleAtod(v, &mm) || !(mm >= 0 && mm <= render_protocol::kLargestPdfMarginMm)) {
      return Usage(absl::StrCat(name, " wants millimetres from 0 to 50, not '", v, "'"));
    }
    pdf.margins_mm = mm;
  } else if (option == "--page-ranges") {
    std::optional<std::vector<render_protocol::PageRange>> ranges =
        render_protocol::ParsePageRanges(v);
    if (!ranges.has_value()) {
      return Usage(absl::StrCat(name, " wants pages such as 1-3,5,8- (from 1), not '", v, "'"));
    }
    pdf.page_ranges = *std::move(ranges);
  } else if (option == "--pdf-scale") {
    double scale;
    if (!absl::SimpleAtod(v, &scale) || !(scale >= render_protocol::kSmallestPdfScale &&
                                          scale <= render_protocol::kLargestPdfScale)) {
      return Usage(absl::StrCat(name, " wants a number from 0.1 to 2, not '", v, "'"));
    }
    pdf.scale = scale;
  } else {
    for (render_protocol::Paper paper :
         {render_protocol::Paper::kA4, render_protocol::Paper::kLetter,
          render_protocol::Paper::kLegal, render_protocol::Paper::kA3,
          render_protocol::Paper::kA5}) {
      if (absl::AsciiStrToLower(v) ==
          absl::AsciiStrToLower(std::string(render_protocol::PaperName(paper)))) {
        pdf.paper = paper;
        return absl::OkStatus();
      }
    }
    double size[2];
    if (!ParseNumbers(v, 'x', 2, size) || !(size[0] >= render_protocol::kSmallestPaperMm) ||
        !(size[0] <= render_protocol::kLargestPaperMm) ||
        !(size[1] >= render_protocol::kSmallestPaperMm) ||
        !(size[1] <= render_protocol::kLargestPaperMm)) {
      return Usage(absl::StrCat(name,
                                " wants A4, Letter, Legal, A3, A5 or WIDTHxHEIGHT in millimetres "
                                "(each from 50 to 2000), not '",
                                v, "'"));
    }
    pdf.paper = render_protocol::Paper::kCustom;
    pdf.paper_width_mm = size[0];
    pdf.paper_height_mm = size[1];
  }
  return absl::OkStatus();
}

// AppendStyle adds `css` to the request's style sheet, after what earlier options gave.
void AppendStyle(render_client::RenderRequest& request, absl::string_view css) {
  if (!request.style.empty()) request.style.push_back('\n');
  absl::StrAppend(&request.style, css);
}

// Apply sets what option `spec`, typed as `name`, says. `value` is present exactly when the
// option takes one.
absl::Status Apply(const OptionSpec& spec, absl::string_view name,
                   const std::optional<std::string>& value, ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  const absl::string_view option = spec.long_name;
  const std::string v = value.value_or("");
  if (options.steps_given) {
    ASSIGN_OR_RETURN(const bool applied, ApplyAfterSteps(option, name, v, options));
    if (applied) return absl::OkStatus();
  }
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
    options.screens_given = true;
    // Screens of the whole page, its fixed elements drawn once; a helper without max_screens
    // takes them as the first protocol's screens.
    RETURN_IF_ERROR(ParseNumber<int32_t>(name, v, 1, &request.image_screen_heights));
    request.max_screens = request.image_screen_heights;
  } else if (option == "--timeout") {
    double seconds;
    if (!absl::SimpleAtod(v, &seconds) || !(seconds > 0) || !std::isfinite(seconds) ||
        seconds > 1e9) {
      return Usage(absl::StrCat(name, " wants a positive number of seconds, not '", v, "'"));
    }
    request.timeout_ms = std::max<int64_t>(1, std::llround(seconds * 1000));
  } else if (option == "--settle") {
    return ParseMilliseconds(name, v, render_protocol::kLargestSettleMs, &request.settle_ms);
  } else if (option == "--prestart") {
    RETURN_IF_ERROR(ParseNumber<int>(name, v, 0, &options.prestart));
    if (options.prestart > 256) return Usage("--prestart allows at most 256 helpers");
  } else if (option == "--pages-per-helper") {
    RETURN_IF_ERROR(ParseNumber<int>(name, v, 1, &options.pages_per_helper));
    if (options.pages_per_helper > 100000) {
      return Usage("--pages-per-helper allows at most 100000 pages");
    }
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
  } else if (option == "--wait-until") {
    if (v != "load" && v != "domcontentloaded" && v != "networkidle") {
      return Usage(
          absl::StrCat(name, " wants load, domcontentloaded or networkidle, not '", v, "'"));
    }
    request.wait_until = v;
  } else if (option == "--wait-for") {
    if (v.empty()) return Usage(absl::StrCat(name, " wants a CSS selector"));
    request.wait_for_selector = v;
  } else if (option == "--wait-for-js") {
    if (v.empty()) return Usage(absl::StrCat(name, " wants a JavaScript expression"));
    request.wait_for_function = v;
  } else if (option == "--screen-wait") {
    return ParseMilliseconds(name, v, render_protocol::kLargestScreenWaitMs,
                             &request.screen_wait_ms);
  } else if (option == "--delay") {
    return ParseMilliseconds(name, v, render_protocol::kLargestDelayMs, &request.delay_ms);
  } else if (option == "--script") {
    ASSIGN_OR_RETURN(std::string source, ReadWholeFile(name, v));
    request.scripts.push_back(std::move(source));
  } else if (option == "--eval") {
    request.scripts.push_back(v);
  } else if (option == "--style") {
    ASSIGN_OR_RETURN(std::string css, ReadWholeFile(name, v));
    AppendStyle(request, css);
  } else if (option == "--css") {
    AppendStyle(request, v);
  } else if (option == "--capture-on-timeout") {
    request.on_timeout = "capture";
  } else if (option == "--scroll-through") {
    request.scroll_through = true;
  } else if (option == "--pdf") {
    request.pdf = true;
  } else if (option == "--paper" || option == "--landscape" || option == "--print-background" ||
             option == "--margin" || option == "--page-ranges" || option == "--pdf-scale") {
    // Each option changes one setting of those given so far.
    render_protocol::PdfOptions pdf = render_protocol::ReadPdfOptions(request.pdf_options)
                                          .value_or(render_protocol::PdfOptions());
    RETURN_IF_ERROR(ApplyPdfOption(option, name, v, pdf));
    request.pdf_options = render_protocol::EncodePdfOptions(pdf);
  } else if (option == "--headers-everywhere") {
    request.headers_scope = "all";
  } else if (option == "--network") {
    request.capture_network = true;
    options.write_network = true;
  } else if (option == "--har") {
    request.capture_network = true;
    options.write_har = true;
  } else if (option == "--har-content") {
    request.capture_network = true;
    options.write_har = true;
    request.network_body_bytes = kHarContentBytes;
  } else if (option == "--console") {
    request.capture_console = true;
    options.write_console = true;
  } else if (option == "--block" || option == "--block-type") {
    const Json rule = {{option == "--block" ? "url" : "type", v}};
    if (!render_protocol::BlockRulesMust(Json::array({rule})).empty()) {
      const std::string wanted = option == "--block"
                                     ? "a URL pattern of printable ASCII"
                                     : "image, font, media, script, stylesheet or frame";
      return Usage(absl::StrCat(name, " wants ", wanted, ", not '", v, "'"));
    }
    request.block.push_back(rule);
  } else if (option == "--fail-on-js-error") {
    request.capture_console = true;
    options.fail_on_js_error = true;
  } else if (option == "--steps" || option == "--storage-state" ||
             option == "--save-storage-state" || option == "--save-result") {
    return ApplyActing(option, name, v, options);
  } else if (option == "--cookie" || option == "--cookies" || option == "--save-cookies" ||
             option == "--user" || option == "--insecure" || option == "--proxy" ||
             option == "--no-proxy" || option == "--proxy-user" ||
             absl::StrContains(option, "password")) {
    return ApplySession(option, v, options);
  } else if (option == "--locale" || option == "--timezone" || option == "--color-scheme" ||
             option == "--media" || option == "--reduced-motion" || option == "--transparent") {
    return ApplyEmulation(option, name, v, options);
  } else {
    return ApplyPictureOption(option, name, v, options);
  }
  return absl::OkStatus();
}

// ApplySecrets puts the passwords of --password-file and --password-env, and the proxy's user and
// password, where the request carries them, once every option is read.
absl::Status ApplySecrets(ToolOptions& options) {
  render_client::RenderRequest& request = options.request;
  if (options.password.has_value()) {
    if (request.http_credentials.is_null()) {
      return Usage(
          "--password-file and --password-env give the password of --user USER, which is "
          "not given");
    }
    if (!options.ask_password) {
      return Usage(
          "--user USER:PASSWORD gives the password already; give --user USER with "
          "--password-file or --password-env");
    }
    request.http_credentials["password"] = *options.password;
    options.ask_password = false;
  }
  if (options.proxy_user.empty() && !options.proxy_password.has_value()) return absl::OkStatus();
  if (request.proxy.empty()) {
    return Usage("--proxy-user and its password are for the --proxy, which is not given");
  }
  if (options.proxy_user.empty() || !options.proxy_password.has_value()) {
    return Usage("--proxy-user and --proxy-password-file (or --proxy-password-env) go together");
  }
  const size_t scheme_end = request.proxy.find("://") + 3;
  const size_t authority_end = request.proxy.find_first_of("/?#", scheme_end);
  if (request.proxy.substr(scheme_end, authority_end - scheme_end).find('@') != std::string::npos) {
    return Usage("--proxy names a user already; give the user with --proxy-user alone");
  }
  request.proxy.insert(scheme_end, absl::StrCat(PercentEncoded(options.proxy_user), ":",
                                                PercentEncoded(*options.proxy_password), "@"));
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
  const ToolOptions defaults_tool;
  const std::string timeout_seconds = absl::StrCat(defaults.timeout_ms / 1000.0);
  return R"(Usage: web-render [options] URL|FILE...
       web-render serve [options]     (an HTTP render service: web-render serve --help)
       web-render enqueue|worker|queue-status|results ...   (a batch shared through Redis)

Renders each page with a real browser engine (WebKitGTK) and saves, in the output folder,
NAME.html (the DOM as HTML), NAME.txt (the visible text), NAME.json (the response, timings and,
for a failure, its code and message), with --image NAME.png, .jpg or .webp (the page) and, with
--pdf, NAME.pdf (the page as printed).

A URL (http or https) is rendered as given. A FILE is served for the run from its own folder by
a read-only server on 127.0.0.1, so local pages render without any network.

Options:
  --image                 also save a picture of the whole page (NAME.png, .jpg or .webp)
  --screens N             limit the picture to N screens from the top
  --viewport WxH          the viewport in CSS pixels (default )" +
         absl::StrCat(defaults.viewport_width, "x", defaults.viewport_height) + R"()
  --scale F               device pixels per CSS pixel, 1 to 4, fractions allowed (default 1)
  --full-page             the whole page, also with --screens
  --clip X,Y,W,H          only that region of the page, in CSS pixels
  --element SELECTOR      only the first element the CSS selector matches
  --format png|jpeg|webp  the picture's encoding (default png)
  --quality N             JPEG or WebP quality, 1 to 100 (default )" +
         absl::StrCat(defaults.image_quality) + R"()
                          (--scale and the options below it also ask for the picture)
  --screen-wait S         the longest each screen of the picture waits for the images and fonts
                          in view to load, 0 to 10 (default )" +
         absl::StrCat(defaults.screen_wait_ms / 1000.0) + R"(; 0: a fixed pause)
  --pdf                   also save a PDF of the page, laid out with its print styles
  --paper A4|Letter|Legal|A3|A5|WxH
                          the PDF's paper, or a sheet of W by H millimetres (default A4)
  --margin MM             the blank border of each side, 0 to 50 millimetres (default 10)
  --page-ranges PAGES     only these pages of the print, e.g. 1-3,5,8- (counted from 1)
  --pdf-scale F           the page larger or smaller on the sheet, 0.1 to 2 (default 1)
  --landscape             the PDF's paper turned, the long side across
  --print-background      print background colours and images in the PDF, which print styles
                          leave out by default
  --timeout S             seconds allowed per page, fractions allowed (default )" +
         timeout_seconds + R"()
  --settle S              seconds to let a loaded page's scripts run before it is read,
                          fractions allowed, 0 to 10 (default )" +
         absl::StrCat(defaults.settle_ms / 1000.0) + R"()
  --max-redirects N       server redirects and the page's own navigations to follow (default )" +
         absl::StrCat(defaults.max_redirects) + R"()
  --max-body-bytes N      largest HTML or text per page (default )" +
         absl::StrCat(defaults.max_body_bytes) + R"()
  --max-image-bytes N     largest picture, and largest PDF (default )" +
         absl::StrCat(defaults.max_image_bytes) + R"()
  --user-agent S          the user agent to send instead of the engine's
  -H, --header 'Name: value'
                          an extra header on the main request (the page's own and its
                          redirects, not those for its images, scripts or frames); repeatable
  --headers-everywhere    the -H headers go on every request of the page: its images, scripts,
                          style sheets and frames too, wherever they come from
  --network               save NAME.network.json: every request of the page in start order,
                          with its status, type, size, times and failure
  --har                   save the same requests as NAME.har (HAR 1.2, for developer tools),
                          with their headers (the values that hold a secret given here hidden)
  --har-content           --har with each response's body too, up to 1 MiB each (base64 where
                          it is not text)
  --block PATTERN         never load a request whose whole URL matches PATTERN ('*' any text,
                          '?' one character, case ignored), e.g. '*://ads.example/*'; repeatable
  --block-type TYPE       never load resources of TYPE: image, font, media, script, stylesheet
                          or frame; repeatable
  --console               save NAME.console.json: the page's console messages, uncaught
                          exceptions and unhandled rejections with their stacks, dialog texts
  -o, --out DIR           output folder (default web-render-out)
  -j, --jobs N            renders at once (default )" +
         std::to_string(DefaultJobs()) + R"( on this machine)
  --urls-from FILE        read more URLs or files from FILE, one a line ('-': standard input);
                          '#' at the start of a line or after a space starts a comment
  --prestart N            keep N helpers started ahead of their pages, when there are more pages
                          than jobs; faster, but each waiting helper holds its engine (default 1)
  --pages-per-helper N    pages one helper renders in turn, each in a fresh web process and
                          session; 1 starts a helper for every page (default )" +
         absl::StrCat(defaults_tool.pages_per_helper) + R"()
  --retries N             try a page that failed with UNAVAILABLE up to N more times, after
                          0.5 s, then twice as long each time up to 8 s (default 0)
  --wait-until networkidle
                          after the load, also wait until no request of the page has been in
                          flight for half a second; domcontentloaded: once the document is
                          parsed, without waiting for its images and the rest of the load
  --wait-for SELECTOR     after the load, wait until the CSS selector finds an element
  --wait-for-js EXPR      after the load, wait until the JavaScript expression is true
  --delay S               seconds to wait after the other waits, 0 to 600 (default )" +
         absl::StrCat(defaults.delay_ms / 1000.0) + R"()
  --script FILE, --eval JS
                          JavaScript to run in the page after the waits, before it is read;
                          repeatable, run in order; a script that throws fails the page; a
                          promise it gives is awaited, and `await` and `return` work at its top
                          level
  --save-result           save NAME.result.json: what each script gave, in the order they ran
  --steps FILE            act on the page as a person would, after the waits: FILE is a JSON
                          array of steps (click, type, press, select, hover, scroll_into_view,
                          wait_for_selector, wait_for_function, wait, wait_for_network_idle,
                          script, goto), each like {"action": "click", "selector": "#ok"}; the
                          clicks and keys are real input; repeatable
                          Order: the waits and scripts given before --steps run before the steps
                          (in the order --wait-until, --wait-for, --wait-for-js, --delay,
                          --script/--eval, whatever their order on the line); those given after
                          --steps run after the steps, in the order given
  --style FILE, --css TEXT
                          a user style sheet for the page, applied before it loads (rules
                          marked !important win over the page's own); repeatable
  --capture-on-timeout    at the time-out, save the page as it is then (its record says
                          "timed_out": true) instead of failing it
  --scroll-through        scroll the page to its end and back before it is read, so that
                          content that loads when it comes into view is saved too
  --json                  print one JSON line per page on standard output
  --fail-on-http-error    count a page whose server answered 400 or more as failed
  --fail-on-js-error      count a page that threw an uncaught exception as failed
  --cookie 'NAME=VALUE; Domain=HOST; …'
                          a cookie in the page's store before it loads, with the attributes
                          Domain (none: each page's host), Path, Secure, HttpOnly, SameSite,
                          Expires and Max-Age of a Set-Cookie header; repeatable
  --cookies FILE          the cookies of FILE: a JSON array as --save-cookies writes, or the
                          cookies.txt format
  --save-cookies          also save NAME.cookies.json, the page's cookies after the render
  --storage-state FILE    start from the cookies and localStorage of FILE, as
                          --save-storage-state writes it: a login carried from an earlier render
  --save-storage-state    also save NAME.storage-state.json (mode 0600): the page's cookies and
                          localStorage after the render, {"cookies": [...], "origins":
                          [{"origin": "https://…", "local_storage": [{"name", "value"}]}]}
  --user USER[:PASSWORD]  answer HTTP authentication of each page's own origin (only); without
                          PASSWORD it is asked for on the terminal, or read from:
  --password-file FILE    the first line of FILE
  --password-env VAR      the environment variable VAR
  --insecure              accept certificates that fail verification; the record says so
  --proxy URL             send every request through the proxy (http://, socks4://, socks5://)
  --no-proxy HOSTS        hosts, separated by commas, to reach without the proxy
  --proxy-user USER       the proxy's user, with --proxy-password-file FILE or
                          --proxy-password-env VAR for its password
  --locale TAG            the page's language (navigator.language, Intl, Accept-Language), e.g.
                          fr-FR (default: an -H Accept-Language's, else en-US)
  --timezone ZONE         the time zone the page's Date and Intl see, e.g. Europe/Paris
  --color-scheme light|dark
                          what the page's prefers-color-scheme media query matches
  --media screen|print    the CSS media type of the page's picture, text and PDF
  --reduced-motion        the page's prefers-reduced-motion matches reduce
  --transparent           no white behind the page: a PNG or WebP picture is transparent where
                          the page paints no background of its own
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
  ASSIGN_OR_RETURN(std::string text, ReadWholeFile("--urls-from", path));
  return ReadInputList(text, path == "-" ? "standard input" : path);
}

absl::StatusOr<ToolOptions> ParseCommandLine(int argc, const char* const* argv) {
  ASSIGN_OR_RETURN(ToolOptions options, ParseRenderOptions(argc, argv));
  if (!options.show_help && !options.show_version && options.inputs.empty() &&
      options.urls_from.empty()) {
    return Usage("no page to render (see web-render --help)");
  }
  return options;
}

absl::StatusOr<ToolOptions> ParseRenderOptions(int argc, const char* const* argv) {
  ToolOptions options;
  options.jobs = DefaultJobs();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Applies an option, and notes a file it names for the run to read.
  auto apply = [&](const OptionSpec& spec, absl::string_view name,
                   const std::optional<std::string>& value) {
    const absl::string_view option = spec.long_name;
    if ((option == "--cookies" || option == "--script" || option == "--style") && *value != "-") {
      options.files_read.emplace_back(std::string(option), *value);
    }
    return Apply(spec, name, value, options);
  };
  bool only_inputs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
      ASSIGN_OR_RETURN(Input input, ClassifyInput(arg));
      options.inputs.push_back(std::move(input));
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
        ASSIGN_OR_RETURN(value, next_value(name));
      }
      if (absl::Status s = apply(*spec, name, value); !s.ok()) return s;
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
        if (absl::Status s = apply(*spec, name, std::nullopt); !s.ok()) return s;
        continue;
      }
      std::optional<std::string> value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else {
        ASSIGN_OR_RETURN(value, next_value(name));
      }
      if (absl::Status s = apply(*spec, name, value); !s.ok()) return s;
      break;
    }
  }
  // The picture is the whole page unless --screens limits it; --full-page takes all of it.
  if (options.request.include_image && !options.screens_given) options.request.full_page = true;
  if (options.request.full_page) options.request.max_screens = 0;
  if (!options.request.proxy_bypass.empty() && options.request.proxy.empty()) {
    return Usage("--no-proxy names hosts to reach without the --proxy, which is not given");
  }
  if (options.request.transparent && options.request.image_format == "jpeg") {
    return Usage("--transparent needs --format png or webp: a JPEG has no transparency");
  }
  RETURN_IF_ERROR(ApplySecrets(options));
  if (!options.request.pdf && !options.request.pdf_options.is_null()) {
    return Usage(
        "--paper, --landscape, --print-background, --margin, --page-ranges and --pdf-scale are "
        "settings of --pdf");
  }
  return options;
}

}  // namespace k27::tools::web_render
