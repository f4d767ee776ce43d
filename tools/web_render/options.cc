/*
 * Turns the arguments of a run into a ToolOptions and each named page into an Input, and composes
 * the --help text. ParseRenderOptions splits the arguments by one list of specs, then sends each
 * in turn to ClassifyInput, to the member table's ApplyMemberFlag or to ApplyToolOption. What
 * depends on several options together waits until all are read: first FinishMemberFlags, then
 * ApplySecrets, which puts passwords into the request. ParseCommandLine adds the demand for a
 * page, while a list of pages is read separately through ReadInputFile, whose lines pass the same
 * ClassifyInput. Every refusal is a status whose message is meant for the user.
 */
#include "tools/web_render/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
#include "tools/web_render/flag_parser.h"
#include "tools/web_render/member_flags.h"
#include "tools/web_render/member_help.h"

namespace k27::tools::web_render {
namespace {

absl::Status Usage(absl::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// ParseCount reads a whole number from `min` to `max`.
absl::Status ParseCount(absl::string_view option, absl::string_view text, int min, int max,
                        int* out) {
  int value;
  // SimpleAtoi also fails on a number that does not fit an int, so an overflow gets the same
  // message as a value out of range. `*out` is written only on success, which leaves the caller's
  // default in place after an error.
  if (!absl::SimpleAtoi(text, &value) || value < min || value > max) {
    return Usage(absl::StrCat(option, " wants a whole number from ", min, " to ", max, ", not '",
                              text, "'"));
  }
  *out = value;
  return absl::OkStatus();
}

// The options of the run, which are no member of a render request; the members' flags come from
// the member table (member_flags.h).
constexpr FlagSpec kToolOptions[] = {
    {"--help", 'h', false},
    {"--version", 0, false},
    {"--json", 0, false},
    {"--quiet", 'q', false},
    {"--fail-on-http-error", 0, false},
    {"--fail-on-js-error", 0, false},
    {"--out", 'o', true},
    {"--jobs", 'j', true},
    {"--urls-from", 0, true},
    {"--helper", 0, true},
    {"--retries", 0, true},
    {"--prestart", 0, true},
    {"--no-sandbox", 0, false},
    {"--pages-per-helper", 0, true},
    // The secrets of --user and of the proxy, read where no command line shows them.
    {"--password-file", 0, true},
    {"--password-env", 0, true},
    {"--proxy-user", 0, true},
    {"--proxy-password-file", 0, true},
    {"--proxy-password-env", 0, true},
};

// AllOptions is the run's options and every member flag, as the grammar reads them.
const std::vector<FlagSpec>& AllOptions() {
  // Built on first use and kept on the heap for the whole run, so the returned reference stays
  // valid and nothing is destroyed at exit.
  static const std::vector<FlagSpec>* const kAll = [] {
    auto* all = new std::vector<FlagSpec>(std::begin(kToolOptions), std::end(kToolOptions));
    for (const FlagRef& ref : MemberFlags()) {
      // Every form but kSwitch is marked as taking a value. ParseRenderOptions relies on this when
      // it dereferences the value of a flag that reads a file.
      all->push_back({ref.flag->name, ref.flag->short_name,
                      ref.flag->form != render_protocol::ValueForm::kSwitch});
    }
    return all;
  }();
  return *kAll;
}

// ReadSecret reads a password from the file at `path` (its one line; a final line break is no part
// of it) or from the environment variable `variable`, for `option`. No message repeats it.
absl::StatusOr<std::string> ReadSecret(absl::string_view option, const std::string& path,
                                       const std::string& variable) {
  std::string secret;
  // A variable name, when there is one, decides for the environment; the path is looked at only
  // without it.
  if (!variable.empty()) {
    const char* value = getenv(variable.c_str());
    if (value == nullptr || value[0] == '\0') {
      return Usage(absl::StrCat(option, " names ", variable, ", which is not set or empty"));
    }
    secret = value;
  } else {
    // ReadWholeFile would take "-" as standard input, so it has to be turned away before the call.
    if (path == "-") return Usage(absl::StrCat(option, " wants a file, not standard input"));
    ASSIGN_OR_RETURN(secret, ReadWholeFile(std::string_view(option.data(), option.size()), path));
    // The line feed must go before the carriage return for "pw\r\n" to become "pw". Only one line
    // break is dropped: "pw\n\n" keeps a line feed and is refused below. Spaces stay, as they may
    // belong to the password.
    if (absl::EndsWith(secret, "\n")) secret.pop_back();
    if (absl::EndsWith(secret, "\r")) secret.pop_back();
    if (secret.empty()) return Usage(absl::StrCat(option, " ", path, " is empty"));
  }
  // This holds for both sources. A value from the environment is not trimmed, so even a final line
  // break in it is refused.
  if (secret.find_first_of("\r\n") != std::string::npos) {
    return Usage(absl::StrCat(option, " gives a password of more than one line"));
  }
  return secret;
}

// PercentEncoded is `text` fit for the user information of a URL.
std::string PercentEncoded(absl::string_view text) {
  std::string out;
  // Bytes are read as unsigned, and each one outside the unreserved characters of a URL becomes
  // "%" and two hex digits. A password "p@s:s" gives "p%40s%3As", so its '@' and ':' cannot be
  // taken for the separators of the user information; a UTF-8 letter of two bytes gives two such
  // groups.
  for (unsigned char c : text) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      absl::StrAppend(&out, absl::StrFormat("%%%02X", c));
    }
  }
  return out;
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
    // ask_password must already hold what the member flags said, which is why ParseRenderOptions
    // sets it before this call. False at this point means that --user came with its own password,
    // and two passwords would be ambiguous.
    if (!options.ask_password) {
      return Usage(
          "--user USER:PASSWORD gives the password already; give --user USER with "
          "--password-file or --password-env");
    }
    request.http_credentials["password"] = *options.password;
    // With the password in the request there is nothing left to ask for on the terminal.
    options.ask_password = false;
  }
  if (options.proxy_user.empty() && !options.proxy_password.has_value()) return absl::OkStatus();
  if (request.proxy.empty()) {
    return Usage("--proxy-user and its password are for the --proxy, which is not given");
  }
  // At least one of the two is present here, so this refuses a user without a password and a
  // password without a user.
  if (options.proxy_user.empty() || !options.proxy_password.has_value()) {
    return Usage("--proxy-user and --proxy-password-file (or --proxy-password-env) go together");
  }
  const size_t scheme_end = request.proxy.find("://") + 3;
  // The authority ends at the first '/', '?' or '#', or at the end of the text when there is none;
  // substr cuts the oversized count that npos then gives. An '@' later in the URL, as in a path,
  // therefore does not count as a user.
  const size_t authority_end = request.proxy.find_first_of("/?#", scheme_end);
  if (request.proxy.substr(scheme_end, authority_end - scheme_end).find('@') != std::string::npos) {
    return Usage("--proxy names a user already; give the user with --proxy-user alone");
  }
  request.proxy.insert(scheme_end, absl::StrCat(PercentEncoded(options.proxy_user), ":",
                                                PercentEncoded(*options.proxy_password), "@"));
  return absl::OkStatus();
}

// ApplyToolOption sets what an option of the run, typed as `name`, says.
absl::Status ApplyToolOption(absl::string_view option, absl::string_view name, const std::string& v,
                             ToolOptions& options) {
  // The long name in `option` picks the branch, while `name` keeps the user's spelling for the
  // messages of ParseCount: "-j 0" is answered with "-j wants a whole number from 1 to 256, not
  // '0'". An option that no branch knows is accepted without effect, so a new entry of
  // kToolOptions needs a branch here.
  if (option == "--help") {
    options.show_help = true;
  } else if (option == "--version") {
    options.show_version = true;
  } else if (option == "--json") {
    options.json = true;
  } else if (option == "--quiet") {
    options.quiet = true;
  } else if (option == "--fail-on-http-error") {
    options.fail_on_http_error = true;
  } else if (option == "--fail-on-js-error") {
    // The exceptions are in the console log, which is captured for the verdict alone.
    options.request.capture_console = true;
    options.fail_on_js_error = true;
  } else if (option == "--out") {
    if (v.empty()) return Usage("--out wants a folder");
    options.out_dir = v;
  } else if (option == "--jobs") {
    RETURN_IF_ERROR(ParseCount(name, v, 1, 256, &options.jobs));
  } else if (option == "--urls-from") {
    options.urls_from = v;
  } else if (option == "--helper") {
    options.helper = v;
  } else if (option == "--retries") {
    // Parsed into a local because options.retries is optional: "--retries 0" must stay distinct
    // from no --retries at all, which has a policy of its own.
    int retries = 0;
    RETURN_IF_ERROR(ParseCount(name, v, 0, 10, &retries));
    options.retries = retries;
  } else if (option == "--no-sandbox") {
    options.request.sandbox = false;
  } else if (option == "--prestart") {
    RETURN_IF_ERROR(ParseCount(name, v, 0, 256, &options.prestart));
  } else if (option == "--pages-per-helper") {
    RETURN_IF_ERROR(ParseCount(name, v, 1, 100000, &options.pages_per_helper));
  } else if (option == "--password-file" || option == "--password-env") {
    // Exactly one of the two arguments carries the value, which tells ReadSecret where to look.
    // The file or variable is read at once, and the last of these options given wins. Whether
    // --user fits is checked only in ApplySecrets, so the order on the command line is free.
    ASSIGN_OR_RETURN(options.password, ReadSecret(option, option == "--password-file" ? v : "",
                                                  option == "--password-env" ? v : ""));
  } else if (option == "--proxy-password-file" || option == "--proxy-password-env") {
    ASSIGN_OR_RETURN(options.proxy_password,
                     ReadSecret(option, option == "--proxy-password-file" ? v : "",
                                option == "--proxy-password-env" ? v : ""));
  } else if (option == "--proxy-user") {
    if (v.empty()) return Usage("--proxy-user wants a user name");
    options.proxy_user = v;
  }
  return absl::OkStatus();
}

}  // namespace

int DefaultJobs() {
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that, like a
  // single core, into 1 job. 12 cores give 6 jobs and 32 give 8.
  return static_cast<int>(std::clamp<unsigned>(cores / 2, 1, 8));
}

std::string HelpText() {
  // The raw text is printed as it stands, without the wrapping of HelpEntry, so its line lengths
  // have to be kept by hand.
  std::string help = R"(Usage: web-render [options] URL|FILE...
       web-render serve [options]     (an HTTP render service: web-render serve --help)
       web-render enqueue|worker|queue-status|results ...   (a batch shared through Redis)

Renders each page with a real browser engine (WebKitGTK) and saves, in the output folder,
NAME.html (the DOM as HTML), NAME.txt (the visible text), NAME.json (the response, timings and,
for a failure, its code and message), with --image NAME.png, .jpg or .webp (the page) and, with
--pdf, NAME.pdf (the page as printed).

A URL (http or https) is rendered as given. A FILE is served for the run from its own folder by
a read-only server on 127.0.0.1, so local pages render without any network. The settings of the
picture (--screens, --scale and those below them) also ask for the picture.

)";
  help += MemberFlagsHelp();
  // Unlike the members' flags, the options of the run are listed by hand, so one added to
  // kToolOptions needs an entry here too. The defaults of --out and --prestart are written out in
  // the text and must follow ToolOptions; those of --jobs and --pages-per-helper are computed.
  help += "The run:\n";
  help += HelpEntry("-o, --out DIR", "output folder (default web-render-out)");
  help += HelpEntry("-j, --jobs N", absl::StrCat("renders at once, 1 to 256 (default ",
                                                 DefaultJobs(), " on this machine)"));
  help += HelpEntry("--urls-from FILE",
                    "read more URLs or files from FILE, one a line ('-': standard input); '#' at "
                    "the start of a line or after a space starts a comment");
  help += HelpEntry("--prestart N",
                    "keep N helpers started ahead of their pages, when there are more pages than "
                    "jobs; faster, but each waiting helper holds its engine (default 1)");
  help += HelpEntry("--pages-per-helper N",
                    absl::StrCat("pages one helper renders in turn, each in a fresh web process "
                                 "and session, 1 to 100000; 1 starts a helper for every page "
                                 "(default ",
                                 ToolOptions().pages_per_helper, ")"));
  help += HelpEntry("--retries N",
                    "try a page up to N more times, 0 to 10, after 0.5 s and twice as long each "
                    "time up to 8 s, when the engine crashed, a helper failed to start or the "
                    "network failed (a connection refused or broken, a name that did not "
                    "resolve); without it a crash or a failed start is tried once more, nothing "
                    "else; never a page over --max-memory, a refused navigation or a time-out");
  help += HelpEntry("--no-sandbox",
                    "run the page's web process without the engine's sandbox, for a machine that "
                    "cannot start it (an engine a page exploits then runs as you)");
  help += HelpEntry("--json", "print one JSON line per page on standard output");
  help +=
      HelpEntry("--fail-on-http-error", "count a page whose server answered 400 or more as failed");
  help +=
      HelpEntry("--fail-on-js-error", "count a page that threw an uncaught exception as failed");
  help += HelpEntry("--password-file FILE", "the password of --user USER: the first line of FILE");
  help += HelpEntry("--password-env VAR", "the password of --user USER: the variable VAR");
  help += HelpEntry("--proxy-user USER",
                    "the proxy's user, with --proxy-password-file FILE or --proxy-password-env "
                    "VAR for its password");
  help += HelpEntry("--proxy-password-file FILE, --proxy-password-env VAR",
                    "the proxy's password, as for --user");
  help += HelpEntry("--helper PATH", "the web-render-helper program to use");
  help += HelpEntry("-q, --quiet", "no progress, only failures");
  help += HelpEntry("-h, --help", "this text");
  help += HelpEntry("--version", "the version");
  help += R"(
Exit status: 0 when every page rendered, 1 when some failed, 2 for a usage error, 130 when
interrupted (Ctrl-C stops starting pages, ends the running ones and keeps what was written).

Examples:
  web-render https://example.com/
  web-render --image --screens 3 examples/demo/index.html
  web-render -j 8 --json --urls-from urls.txt -o pages > pages.jsonl
  web-render -H 'Accept-Language: fr' --user-agent 'MyBot/1.0' --timeout 20 https://example.com/
)";
  return help;
}

absl::StatusOr<Input> ClassifyInput(const std::string& text) {
  std::string lower = absl::AsciiStrToLower(text);
  if (absl::StartsWith(lower, "http://") || absl::StartsWith(lower, "https://")) {
    return Input{text, false};
  }
  struct stat info;
  // stat follows symbolic links, so a link to a regular file is accepted, while a folder, a pipe
  // or a device is refused. A relative path counts from the working directory, also when it comes
  // from a list.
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
    // Counted before blank lines and comments are skipped, so the number in a message is the
    // line's number in the file, starting at 1.
    ++number;
    // This also removes the carriage return that a file with CRLF line ends leaves on each line.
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
    // The first bad line ends the reading, and the pages already collected are dropped with it;
    // the caller gets either the whole list or an error.
    if (!input.ok()) return at(input.status().message());
    // Only URLs are held to this: a file such as "my page.html" may have spaces in its name.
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
  // The conditional makes a temporary string that lives until the call returns, which is long
  // enough because ReadInputList copies the source into its messages and keeps no view of it.
  return ReadInputList(text, path == "-" ? "standard input" : path);
}

absl::StatusOr<ToolOptions> ParseCommandLine(int argc, const char* const* argv) {
  ASSIGN_OR_RETURN(ToolOptions options, ParseRenderOptions(argc, argv));
  // Help and version need no page, but they do not excuse other mistakes: all arguments have been
  // parsed by now, and any error has already been returned. Naming a list is enough here, as it is
  // not opened yet.
  if (!options.show_help && !options.show_version && options.inputs.empty() &&
      options.urls_from.empty()) {
    return Usage("no page to render (see web-render --help)");
  }
  return options;
}

absl::StatusOr<ToolOptions> ParseRenderOptions(int argc, const char* const* argv) {
  ToolOptions options;
  // Replaces the 1 that ToolOptions starts with; a later -j overrides it.
  options.jobs = DefaultJobs();
  // argv[0] is skipped, so argc must be at least 1.
  ASSIGN_OR_RETURN(std::vector<Argument> arguments,
                   SplitArguments(std::vector<std::string>(argv + 1, argv + argc), AllOptions(),
                                  "web-render --help"));
  // Arguments are applied in the order given, which matters after --steps: a wait or a script that
  // follows becomes one more step.
  for (const Argument& argument : arguments) {
    if (argument.spec == nullptr) {
      ASSIGN_OR_RETURN(Input input, ClassifyInput(argument.text));
      options.inputs.push_back(std::move(input));
      continue;
    }
    if (std::optional<FlagRef> ref = FindMemberFlag(argument.spec->long_name)) {
      // A file an option names for the run to read: no output may be written over it.
      if (ReadsFile(ref->flag->form) && *argument.value != "-") {
        options.files_read.emplace_back(std::string(ref->flag->name), *argument.value);
      }
      RETURN_IF_ERROR(ApplyMemberFlag(*ref, argument.text, argument.value, FlagSource::kCommandLine,
                                      options.request, options.flags));
    } else {
      RETURN_IF_ERROR(ApplyToolOption(std::string(argument.spec->long_name), argument.text,
                                      argument.value.value_or(""), options));
    }
  }
  // Runs after the loop because its rules join several flags, which may come in any order.
  RETURN_IF_ERROR(FinishMemberFlags(options.flags, FlagSource::kCommandLine, options.request));
  // Has to stand before ApplySecrets, which reads this field and clears it once a password was
  // supplied. Copied any later, it would ask for a password already given.
  options.ask_password = options.flags.wants_password;
  RETURN_IF_ERROR(ApplySecrets(options));
  options.steps_given = options.flags.steps_given;
  options.write_results = options.flags.Given("--save-result");
  options.screens_given = options.flags.screens_limited;
  options.write_network = options.flags.Given("--network");
  // --har-content alone also asks for the HAR file.
  options.write_har = options.flags.Given("--har") || options.flags.Given("--har-content");
  // Only --console writes the console file. --fail-on-js-error turns on the capture in the request
  // but leaves this false, so it adds no output.
  options.write_console = options.flags.Given("--console");
  return options;
}

}  // namespace k27::tools::web_render
