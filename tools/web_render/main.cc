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
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"
#include "k27/status_macros.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/helper_folders.h"
#include "sdk/http/render_display/client_display.h"
#include "thread/thread/boost_primitives.h"
#include "tools/web_render/client_options.h"
#include "tools/web_render/engine_check.h"
#include "tools/web_render/file_server.h"
#include "tools/web_render/options.h"
#include "tools/web_render/output.h"
#include "tools/web_render/page_files.h"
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

// PrepareRun does what comes before any page: --help and --version, the password asked for on
// the terminal, the inputs of --urls-from and the output folder. nullopt to go on, else the
// exit status.
std::optional<int> PrepareRun(ToolOptions& options) {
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
  // A local page is served from 127.0.0.1, which the refusal refuses: said now, not once a page.
  if (options.request.block_private_networks) {
    for (const Input& input : options.inputs) {
      if (!input.is_file) continue;
      return UsageError(absl::StrCat(
          "--block-private-networks refuses local files, which web-render serves from 127.0.0.1: ",
          input.text, " (render it without the option, or by a URL)"));
    }
  }
  if (absl::Status status = MakeDirectories(options.out_dir); !status.ok()) {
    return UsageError(status.message());
  }
  // A folder that takes no file would fail every page, each after its render.
  if (absl::Status status = CheckFolderWritable(options.out_dir); !status.ok()) {
    return UsageError(absl::StrCat(status.message(), " (-o DIR names another)"));
  }
  return std::nullopt;
}

// FileServers holds one server per folder of local files, each rooted at that folder.
using FileServers = std::map<std::string, std::unique_ptr<LocalFileServer>>;

// NamePages gives every input its name, unique within the run, and a URL's its URL.
std::vector<Page> NamePages(const std::vector<Input>& inputs) {
  std::vector<Page> pages;
  PageNamer namer;
  for (const Input& input : inputs) {
    pages.push_back({input, input.is_file ? "" : input.text,
                     namer.Name(input.is_file ? StemForFile(input.text) : StemForUrl(input.text))});
  }
  return pages;
}

// FilesRead is every file the run reads: the local pages, the --urls-from list and the files of
// --cookies, --script and --style.
std::vector<FileRead> FilesRead(const ToolOptions& options) {
  std::vector<FileRead> files;
  for (const Input& input : options.inputs) {
    if (input.is_file) files.push_back({input.text, "the page"});
  }
  if (!options.urls_from.empty() && options.urls_from != "-") {
    files.push_back({options.urls_from, "the --urls-from list"});
  }
  for (const auto& [option, path] : options.files_read) {
    files.push_back({path, absl::StrCat("the ", option, " file")});
  }
  return files;
}

// ServeLocalFiles starts a server for each folder of local pages, rooted at that folder, and
// gives those pages their URLs. The pages are named to their server, which serves them even
// under names it keeps hidden otherwise (".draft.html").
absl::Status ServeLocalFiles(std::vector<Page>& pages, FileServers& servers) {
  // The folder and the name in it of each local page.
  auto split = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return std::make_pair(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                          path.substr(slash == std::string::npos ? 0 : slash + 1));
  };
  std::map<std::string, std::vector<std::string>> named;
  for (const Page& page : pages) {
    if (page.input.is_file) {
      auto [dir, base] = split(page.input.text);
      named[dir].push_back(base);
    }
  }
  for (const auto& [dir, bases] : named) {
    ASSIGN_OR_RETURN(servers[dir], LocalFileServer::Start(dir, bases));
  }
  for (Page& page : pages) {
    if (!page.input.is_file) continue;
    auto [dir, base] = split(page.input.text);
    page.url = servers[dir]->UrlFor(base);
  }
  return absl::OkStatus();
}

// Batch is what the renders of one run share.
class Batch {
 public:
  Batch(const ToolOptions& options, const rc::RenderClient& client, Progress& progress,
        Runner& runner)
      : options_(options), client_(client), progress_(progress), runner_(runner) {}

  const ToolOptions& options() const { return options_; }
  const rc::RenderClient& client() const { return client_; }
  Progress& progress() { return progress_; }
  const Runner& runner() const { return runner_; }

  // PrintJsonLine writes one --json line whole.
  void PrintJsonLine(const std::string& line) {
    thread::MutexLock lock(&stdout_mu_);
    fputs(line.c_str(), stdout);
    fflush(stdout);
  }
  // Stop starts no further page, for `why` (the first reason is kept); pages in flight finish.
  void Stop(const absl::Status& why) {
    {
      thread::MutexLock lock(&stop_mu_);
      if (stopped_because_.ok()) stopped_because_ = why;
    }
    runner_.Stop();
  }
  absl::Status stopped_because() const {
    thread::MutexLock lock(&stop_mu_);
    return stopped_because_;
  }

 private:
  const ToolOptions& options_;
  const rc::RenderClient& client_;
  Progress& progress_;
  Runner& runner_;
  // stdout_mu_ keeps the --json lines whole.
  thread::Mutex stdout_mu_;
  mutable thread::Mutex stop_mu_;
  absl::Status stopped_because_ ABSL_GUARDED_BY(stop_mu_);
};

// RenderPage renders one page on a fiber of the runner, writes its files and record, and reports
// it.
void RenderPage(Batch& batch, const Page& page) {
  const ToolOptions& options = batch.options();
  rc::RenderRequest request = options.request;
  request.url = page.url;
  batch.progress().PageStarted();
  Tries tried = RenderWithRetries(batch.client(), request, RetryPolicyFor(options.retries));
  const rc::RenderResult& result = tried.result;
  // A page cut short by the interruption was not rendered: nothing is written for it.
  if (batch.runner().interrupted() && !result.status.ok()) return;
  PageOutcome outcome = FinishPage(options, {page.input.text, page.url, page.name}, request, tried);
  // The folder will take no other page's files either: the pages not started stay so.
  if (StopsTheRun(outcome.written)) batch.Stop(outcome.written);
  if (options.json && !outcome.record_text.empty()) batch.PrintJsonLine(outcome.record_text);
  batch.progress().PageDone(page.name, page.url, outcome.verdict.status, outcome.verdict.hint,
                            result.response.has_value() ? result.response->status_code : 0,
                            result.times.exit.value_or(absl::ZeroDuration()));
}

// ReportNotStarted tells of the pages from `first` on, which a stop left unstarted: a --json
// line each, and their count in the summary.
void ReportNotStarted(Batch& batch, const std::vector<Page>& pages, size_t first) {
  if (first >= pages.size()) return;
  const absl::Status why = batch.stopped_because();
  const absl::Status status(why.code(),
                            absl::StrCat("not rendered: the run stopped at a page that could not "
                                         "be written (",
                                         why.message(), ")"));
  for (size_t i = first; i < pages.size() && batch.options().json; ++i) {
    const Page& page = pages[i];
    Json record = NotRenderedRecord(page.input.text, page.url, page.name, status, WriteHint(why));
    absl::StatusOr<std::string> text = DumpJson(record, "a page record");
    if (text.ok()) batch.PrintJsonLine(*text + "\n");
  }
  batch.progress().NotStarted(pages.size() - first, why, WriteHint(why));
}

int Main(int argc, char** argv) {
  absl::StatusOr<ToolOptions> parsed = ParseCommandLine(argc, argv);
  if (!parsed.ok()) return UsageError(parsed.status().message());
  ToolOptions& options = *parsed;
  if (std::optional<int> exit_status = PrepareRun(options); exit_status.has_value()) {
    return *exit_status;
  }
  absl::StatusOr<std::string> helper = rc::FindHelper(options.helper);
  if (!helper.ok()) return UsageError(helper.status().message());
  // What runs that were killed left behind: the folders of helpers whose owners no longer run.
  rc::RemoveStaleHelperFolders();
  std::vector<Page> pages = NamePages(options.inputs);
  std::vector<std::string> names;
  for (const Page& page : pages) names.push_back(page.name);
  // Before anything renders: a run that would write over what it reads is refused whole.
  if (absl::Status status = RefuseOverwrites(options.out_dir, names, FilesRead(options));
      !status.ok()) {
    return UsageError(status.message());
  }
  FileServers servers;
  if (absl::Status status = ServeLocalFiles(pages, servers); !status.ok()) {
    return UsageError(status.message());
  }

  absl::StatusOr<std::unique_ptr<rc::HeadlessDisplay>> display = rc::HeadlessDisplay::UseOrStart();
  if (!display.ok()) {
    fprintf(stderr, "web-render: %s\n", std::string(display.status().message()).c_str());
    return kExitFailures;
  }
  const rc::RenderClient client(
      ClientOptionsFor(options, *helper, (*display)->display(), pages.size()));
  // A selector or a script the engine cannot parse is the flag's usage error, before any page.
  if (absl::Status status = CheckInEngine(client, options.request, options.flags); !status.ok()) {
    return UsageError(status.message());
  }

  Progress progress(stderr, pages.size(), isatty(2) == 1, options.quiet);
  // The live line counts the seconds while every render is still in flight.
  progress.StartTicking(absl::Seconds(1));
  Runner runner(options.jobs);
  Batch batch(options, client, progress, runner);
  bool interrupted = runner.Run(pages.size(), [&](size_t i) { RenderPage(batch, pages[i]); });
  if (!interrupted) ReportNotStarted(batch, pages, runner.started());
  progress.Summary(options.out_dir, interrupted);
  if (interrupted) return kExitInterrupted;
  return progress.failures() == 0 && batch.stopped_because().ok() ? 0 : kExitFailures;
}

}  // namespace
}  // namespace k27::tools::web_render

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves these signals to the runner.
  k27::tools::web_render::BlockInterrupts();
  // Renders and interruptions are handled by the runner; a broken pipe on standard output (say,
  // `web-render --json ... | head`) must not end the run before the files are written.
  signal(SIGPIPE, SIG_IGN);
  // Under a file size limit, a page's file that would pass it fails to be written (EFBIG) like
  // one on a full disk, instead of ending the run.
  signal(SIGXFSZ, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "serve") {
    return k27::tools::web_render::ServeMain(argc - 1, argv + 1);
  }
  if (argc > 1 && k27::tools::web_render::queue::IsQueueCommand(argv[1])) {
    return k27::tools::web_render::queue::QueueMain(argc - 1, argv + 1);
  }
  return k27::tools::web_render::Main(argc, argv);
}
