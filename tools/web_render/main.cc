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
#include "tools/web_render/file_server.h"
#include "tools/web_render/har.h"
#include "tools/web_render/options.h"
#include "tools/web_render/output.h"
#include "tools/web_render/page_activity.h"
#include "tools/web_render/password_prompt.h"
#include "tools/web_render/progress.h"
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

// WritePage stores what the render produced; only what arrived whole is written.
Json WritePage(const ToolOptions& options, const Page& page, const rc::RenderResult& result,
               absl::Status* write_status) {
  const std::string& out_dir = options.out_dir;
  Json files = Json::object();
  auto put = [&](absl::string_view key, const std::string& suffix, const std::string& bytes,
                 mode_t mode = 0644) {
    std::string name = page.name + suffix;
    absl::Status status = WriteFileAtomically(out_dir, name, bytes, mode);
    if (status.ok()) {
      files[std::string(key)] = absl::StrCat(out_dir, "/", name);
    } else if (write_status->ok()) {
      *write_status = status;
    }
  };
  if (result.html.has_value()) put("html", ".html", *result.html);
  if (result.text.has_value()) put("text", ".txt", *result.text);
  if (result.snapshot.has_value()) {
    if (result.snapshot->mimetype == "image/jpeg") {
      put("jpeg", ".jpg", result.snapshot->png);
    } else if (result.snapshot->mimetype == "image/webp") {
      put("webp", ".webp", result.snapshot->png);
    } else {
      put("png", ".png", result.snapshot->png);
    }
  }
  if (result.pdf.has_value()) put("pdf", ".pdf", *result.pdf);
  // What the page did.
  if (result.network.has_value() && options.write_network) {
    put("network", ".network.json", *result.network);
  }
  if (result.network.has_value() && options.write_har) {
    absl::StatusOr<Json> har = HarFromNetwork(
        Json::parse(*result.network, nullptr, /*allow_exceptions=*/false), page.url, K27_VERSION);
    absl::StatusOr<std::string> text =
        har.ok() ? DumpJson(*har, "a HAR log") : absl::StatusOr<std::string>(har.status());
    if (text.ok()) {
      put("har", ".har", *text + "\n");
    } else if (write_status->ok()) {
      *write_status = text.status();
    }
  }
  if (result.console.has_value() && options.write_console) {
    put("console", ".console.json", *result.console);
  }
  // Cookies are secrets: the files are the user's alone.
  if (result.cookies.has_value()) put("cookies", ".cookies.json", *result.cookies + "\n", 0600);
  if (result.storage_state.has_value()) {
    put("storage_state", ".storage-state.json", *result.storage_state + "\n", 0600);
  }
  if (result.script_results.has_value() && options.write_results) {
    put("result", ".result.json", *result.script_results + "\n");
  }
  // A file of an earlier run that this one did not write would sit beside the new record as if
  // it were the page's (an old PNG beside a failure): it goes, so one page's files are one run's.
  for (const auto& [key, suffix] : {std::pair<const char*, const char*>{"html", ".html"},
                                    {"text", ".txt"},
                                    {"png", ".png"},
                                    {"jpeg", ".jpg"},
                                    {"webp", ".webp"},
                                    {"pdf", ".pdf"},
                                    {"network", ".network.json"},
                                    {"har", ".har"},
                                    {"console", ".console.json"},
                                    {"cookies", ".cookies.json"},
                                    {"result", ".result.json"},
                                    {"storage_state", ".storage-state.json"}}) {
    if (!files.contains(key)) unlink(absl::StrCat(out_dir, "/", page.name, suffix).c_str());
  }
  files["json"] = absl::StrCat(out_dir, "/", page.name, ".json");
  return files;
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
  rc::ClientOptions client_options;
  client_options.helper_path = *helper;
  client_options.display = (*display)->display();
  // With more pages than jobs, the pages after the first `jobs` would each wait for a helper's
  // start; helpers started ahead save that wait, at the price of the memory of their engines while
  // they wait (one by default). With no more pages than jobs all start at once, and helpers
  // started ahead would only be ended unused.
  if (pages.size() > static_cast<size_t>(options.jobs)) {
    client_options.prestarted_helpers = static_cast<size_t>(options.prestart);
  }
  const rc::RenderClient client(client_options);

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
    PageVerdict verdict =
        JudgePage(result, request, options.fail_on_http_error, options.fail_on_js_error);
    absl::Status write_status;
    Json files = WritePage(options, page, result, &write_status);
    // A page whose files could not be written is a failure too.
    if (verdict.status.ok() && !write_status.ok()) verdict = PageVerdict{write_status, ""};
    Json record = PageRecord(page.input.text, page.url, page.name, result, verdict, files);
    AddActivity(CountActivity(result), &record);
    record["tries"] = tried.tries;
    if (request.ignore_tls_errors) record["tls"] = TlsRecord(result);
    absl::StatusOr<std::string> json = DumpJson(record, "a page record");
    // A record that does not print is a write that failed, not a page without a record.
    if (!json.ok() && write_status.ok()) write_status = json.status();
    if (json.ok()) {
      absl::Status status = WriteFileAtomically(options.out_dir, page.name + ".json", *json + "\n");
      if (write_status.ok()) write_status = status;
      if (options.json) {
        thread::MutexLock lock(&stdout_mu);
        fputs((*json + "\n").c_str(), stdout);
        fflush(stdout);
      }
    }
    if (verdict.status.ok() && !write_status.ok()) verdict = PageVerdict{write_status, ""};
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
  return k27::tools::web_render::Main(argc, argv);
}
