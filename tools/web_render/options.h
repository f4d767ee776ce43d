// The command line of `web-render`: the options of the run, the flags of the render members (made
// from the member table, member_flags.h), and the inputs it names.
//
//   absl::StatusOr<ToolOptions> options = ParseCommandLine(argc, argv);
//   if (!options.ok()) { std::cerr << options.status().message(); return 2; }
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_OPTIONS_H_
#define TOOLS_WEB_RENDER_OPTIONS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sdk/http/render_client/client.h"
#include "tools/web_render/member_flags.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// Input is one page to render as the user named it.
struct Input {
  // text is the argument or the line as given.
  std::string text;
  // is_file: `text` names a local HTML file, served for the run; otherwise it is an http(s) URL.
  bool is_file = false;
};

struct ToolOptions {
  // show_help / show_version: print the text and exit 0; nothing else is done.
  bool show_help = false;
  bool show_version = false;
  // request holds every member but the URL, which comes from each input; flags is what the member
  // flags given said besides.
  render_client::RenderRequest request;
  FlagUse flags;
  std::string out_dir = "web-render-out";
  int jobs = 1;
  // urls_from is a file of inputs, one a line ("-" for standard input), read after the arguments.
  std::string urls_from;
  bool json = false;
  bool quiet = false;
  // fail_on_http_error counts a page whose main response has a status of 400 or more as failed.
  bool fail_on_http_error = false;
  std::string helper;
  // retries is how many more times a page is tried whose failure another try may cure, as given
  // with --retries: a crash, a failed start-up or a network failure. Not given: a crash or a
  // failed start-up is tried once more, a network failure not at all (RetryPolicyFor).
  std::optional<int> retries;
  // prestart is how many helpers are kept started ahead of their pages when there are more pages
  // than jobs; each holds its engine's memory while it waits. One by default: a helper started
  // ahead, with its web process, hides most of a page's start (at -j 1, 1.26 -> 1.84 pages per
  // second) for one engine's memory.
  int prestart = 1;
  // pages_per_helper is the most pages one helper renders, one after the other, each in a view, a
  // session and a web process of its own; 1 starts a helper per page.
  int pages_per_helper = static_cast<int>(render_client::kPagesPerKeptHelper);
  std::vector<Input> inputs;
  // files_read are the files options named for the run to read (--cookies, --script, --style;
  // standard input aside), as {option, path}: no output may be written over them.
  std::vector<std::pair<std::string, std::string>> files_read;
  // screens_given: --screens limits the picture to that many screens; without it the picture is
  // the whole page.
  bool screens_given = false;

  // What the page did: the files written from the artifacts (NAME.network.json, NAME.har,
  // NAME.console.json), and whether an uncaught exception fails the page.
  bool write_network = false;
  bool write_har = false;
  bool write_console = false;
  bool fail_on_js_error = false;
  // ask_password: --user named a user without a password, which is to be asked for on the
  // terminal (`AskPassword`) and put into `request.http_credentials` before anything renders.
  bool ask_password = false;
  // password is the password of --user USER read from --password-file or --password-env; the
  // proxy's user and password (--proxy-user, --proxy-password-file or --proxy-password-env) go
  // into the proxy's URL. Never printed.
  std::optional<std::string> password;
  std::string proxy_user;
  std::optional<std::string> proxy_password;
  // Acting on the page: steps_given once --steps was read, after which a wait or a script is one
  // more step; write_results writes NAME.result.json, what the scripts gave.
  bool steps_given = false;
  bool write_results = false;
};

// DefaultJobs is the number of renders at once when -j is not given: one per two cores (each
// render runs several engine processes), at least 1 and at most 8.
int DefaultJobs();

// ParseCommandLine reads the arguments (argv[0] is the program). It reads the files of `--cookies`
// at once; the cookies of `--cookie` and `--cookies` go into `request.cookies` in order. Short
// options bundle ("-qo DIR",
// "-j4"); long ones take "--name VALUE" or "--name=VALUE" and are never abbreviated; "--" ends
// the options. INVALID_ARGUMENT with a message for the user on any usage error. Inputs are
// classified, not yet read: `--urls-from` is read by `ReadInputList`.
absl::StatusOr<ToolOptions> ParseCommandLine(int argc, const char* const* argv);

// ParseRenderOptions reads the arguments as `ParseCommandLine` does, but a run that names no page
// is no error: for the commands that take their pages from elsewhere (the queue's worker).
absl::StatusOr<ToolOptions> ParseRenderOptions(int argc, const char* const* argv);

// ClassifyInput turns one argument or line into an input: an http(s) URL as it is, else an
// existing regular file. INVALID_ARGUMENT for anything else.
absl::StatusOr<Input> ClassifyInput(const std::string& text);

// ReadInputList reads inputs from `text`, one a line: a leading UTF-8 byte-order mark, blank
// lines and lines starting with '#' are skipped, and a '#' after white space starts a comment (a
// URL holds no raw white space; a '#' with none before it is the URL's fragment). A line that
// names no page is INVALID_ARGUMENT with "SOURCE:LINE: " before the reason.
absl::StatusOr<std::vector<Input>> ReadInputList(absl::string_view text,
                                                 absl::string_view source = "input list");

// ReadInputFile reads the file at `path` ("-": standard input) with `ReadInputList`.
// INVALID_ARGUMENT with the system's reason when it cannot be read.
absl::StatusOr<std::vector<Input>> ReadInputFile(const std::string& path);

// HelpText is the text of --help.
std::string HelpText();

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_OPTIONS_H_
