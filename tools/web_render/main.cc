// web-render: renders web pages and local HTML files with the web-render helper, many at once,
// into a folder of HTML, text, PNG and JSON files. See `web-render --help` and docs/web-render.md.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_display/client_display.h"
#include "thread/thread/boost_primitives.h"
#include "tools/web_render/client_options.h"
#include "tools/web_render/file_server.h"
#include "tools/web_render/options.h"
#include "tools/web_render/output.h"
#include "tools/web_render/page_outcome.h"
#include "tools/web_render/password_prompt.h"
#include "tools/web_render/progress.h"
#include "tools/web_render/queue/queue_main.h"
#include "tools/web_render/retry.h"
#include "tools/web_render/runner.h"
#include "tools/web_render/serve/serve_main.h"
#include "tools/web_render/verdict.h"

namespace k27::tools::web_render {
namespace {

namespace rc = ::k27::sdk::http::render_client;

constexpr int kExitFailures = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

struct Page {
  Input input;
  std::string url;
  std::string name;
};

int UsageError(absl::string_view message) {
  fprintf(stderr, "web-render: %.*s\n", static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

absl::Status MakeDirectories(const std::string& path) {
  std::string prefix;
  for (absl::string_view part : absl::StrSplit(path, '/')) {
    absl::StrAppend(&prefix, part, "/");
    if (part.empty() || part == ".") continue;
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return absl::InvalidArgumentError(
          absl::StrCat("cannot create the output folder ", path, ": ", strerror(errno)));
    }
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return absl::InvalidArgumentError(absl::StrCat("not a folder: ", path));
  }
  return absl::OkStatus();
}

int Main(int argc, char** argv) {
  absl::StatusOr<ToolOptions> parsed = ParseCommandLine(argc, argv);
  if (!parsed.ok()) return UsageError(parsed.status().message());
  ToolOptions& options = *parsed;
  if (options.show_help) {
    fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    printf("web-render %s (protocol k27.web-render-helper/v1)\n", K27_VERSION);
    return 0;
  }
  if (options.ask_password) {
    // Asked before anything starts, so that the prompt is alone on the terminal.
    if (isatty(0) != 1) {
      return UsageError(
          "--user USER asks for the password on the terminal, and standard input is not one; "
          "give --user USER:PASSWORD");
    }
    Json& credentials = options.request.http_credentials;
    absl::StatusOr<std::string> password = AskPassword(
        0, 2, absl::StrCat("Password for ", credentials["username"].get<std::string>(), ": "));
    if (absl::IsCancelled(password.status())) return kExitInterrupted;
    if (!password.ok()) return UsageError(password.status().message());
    credentials["password"] = *std::move(password);
  }
  if (!options.urls_from.empty()) {
    absl::StatusOr<std::vector<Input>> more = ReadInputFile(options.urls_from);
    if (!more.ok()) return UsageError(more.status().message());
    options.inputs.insert(options.inputs.end(), more->begin(), more->end());
  }
  if (options.inputs.empty()) return UsageError("no page to render (see web-render --help)");
  if (absl::Status status = MakeDirectories(options.out_dir); !status.ok()) {
    return UsageError(status.message());
  }
  absl::StatusOr<std::string> helper = rc::FindHelper(options.helper);
  if (!helper.ok()) return UsageError(helper.status().message());

  // One server per folder of local files, each rooted at that folder.
  std::map<std::string, std::unique_ptr<LocalFileServer>> servers;
  std::vector<Page> pages;
  PageNamer namer;
  for (const Input& input : options.inputs) {
    Page page{input, input.text, ""};
    if (input.is_file) {
      size_t slash = input.text.rfind('/');
      std::string dir = slash == std::string::npos ? "." : input.text.substr(0, slash + 1);
      std::string base = input.text.substr(slash == std::string::npos ? 0 : slash + 1);
      std::unique_ptr<LocalFileServer>& server = servers[dir];
      if (server == nullptr) {
        absl::StatusOr<std::unique_ptr<LocalFileServer>> started = LocalFileServer::Start(dir);
        if (!started.ok()) return UsageError(started.status().message());
        server = *std::move(started);
      }
      page.url = server->UrlFor(base);
      page.name = namer.Name(StemForFile(input.text));
    } else {
      page.name = namer.Name(StemForUrl(input.text));
    }
    pages.push_back(std::move(page));
  }

  absl::StatusOr<std::unique_ptr<rc::HeadlessDisplay>> display = rc::HeadlessDisplay::UseOrStart();
  if (!display.ok()) {
    fprintf(stderr, "web-render: %s\n", std::string(display.status().message()).c_str());
    return kExitFailures;
  }
  const rc::RenderClient client(
      ClientOptionsFor(options, *helper, (*display)->display(), pages.size()));

  Progress progress(stderr, pages.size(), isatty(2) == 1, options.quiet);
  // The live line counts the seconds while every render is still in flight.
  progress.StartTicking(absl::Seconds(1));
  thread::Mutex stdout_mu;
  Runner runner(options.jobs);
  bool interrupted = runner.Run(pages.size(), [&](size_t i) {
    const Page& page = pages[i];
    rc::RenderRequest request = options.request;
    request.url = page.url;
    progress.PageStarted();
    RetryPolicy retry;
    retry.retries = options.retries;
    Tries tried = RenderWithRetries(client, request, retry);
    const rc::RenderResult& result = tried.result;
    // A page cut short by the interruption was not rendered: nothing is written for it.
    if (runner.interrupted() && !result.status.ok()) return;
    PageOutcome outcome =
        FinishPage(options, {page.input.text, page.url, page.name}, request, tried);
    if (options.json && !outcome.record_text.empty()) {
      thread::MutexLock lock(&stdout_mu);
      fputs((outcome.record_text + "\n").c_str(), stdout);
      fflush(stdout);
    }
    const PageVerdict& verdict = outcome.verdict;
    progress.PageDone(page.name, page.url, verdict.status, verdict.hint,
                      result.response.has_value() ? result.response->status_code : 0,
                      result.times.exit.value_or(absl::ZeroDuration()));
  });
  progress.Summary(options.out_dir, interrupted);
  if (interrupted) return kExitInterrupted;
  return progress.failures() == 0 ? 0 : kExitFailures;
}

}  // namespace
}  // namespace k27::tools::web_render

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves these signals to the runner.
  k27::tools::web_render::BlockInterrupts();
  // Renders and interruptions are handled by the runner; a broken pipe on standard output (say,
  // `web-render --json ... | head`) must not end the run before the files are written.
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "serve") {
    return k27::tools::web_render::ServeMain(argc - 1, argv + 1);
  }
  if (argc > 1 && k27::tools::web_render::queue::IsQueueCommand(argv[1])) {
    return k27::tools::web_render::queue::QueueMain(argc - 1, argv + 1);
  }
  return k27::tools::web_render::Main(argc, argv);
}
