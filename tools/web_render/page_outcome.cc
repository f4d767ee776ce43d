#include "tools/web_render/page_outcome.h"

#include <deque>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "k27/status_macros.h"
#include "k27/utf8.h"
#include "tools/web_render/har.h"
#include "tools/web_render/output.h"
#include "tools/web_render/page_activity.h"
#include "tools/web_render/page_files.h"

namespace k27::tools::web_render {
namespace {

namespace rc = ::k27::sdk::http::render_client;

// KindOf is the kind of page file of `key`.
PageFileKind KindOf(absl::string_view key) {
  for (PageFileKind kind : kPageFileKinds) {
    if (kind.key == key) return kind;
  }
  return kRecordKind;
}

// ArtifactFiles is what the render made that is to be written, in the order of writing; only
// what arrived whole is there. `owned` keeps the bytes made here; a HAR log that cannot be made
// sets `*har_status` and is left out.
std::vector<OutputFile> ArtifactFiles(const ToolOptions& options, const PageTarget& page,
                                      const rc::RenderResult& result,
                                      std::deque<std::string>& owned, absl::Status* har_status) {
  std::vector<OutputFile> files;
  auto put = [&](absl::string_view key, absl::string_view bytes) {
    files.push_back({KindOf(key), bytes});
  };
  if (result.html.has_value()) put("html", *result.html);
  if (result.text.has_value()) put("text", *result.text);
  if (result.snapshot.has_value()) {
    const std::string& type = result.snapshot->mimetype;
    put(type == "image/jpeg"   ? "jpeg"
        : type == "image/webp" ? "webp"
                               : "png",
        result.snapshot->png);
  }
  if (result.pdf.has_value()) put("pdf", *result.pdf);
  // What the page did.
  if (result.network.has_value() && options.write_network) put("network", *result.network);
  if (result.network.has_value() && options.write_har) {
    absl::StatusOr<Json> har = HarFromNetwork(
        Json::parse(*result.network, nullptr, /*allow_exceptions=*/false), page.url, K27_VERSION);
    absl::StatusOr<std::string> text =
        har.ok() ? DumpJson(*har, "a HAR log") : absl::StatusOr<std::string>(har.status());
    if (text.ok()) {
      put("har", owned.emplace_back(*text + "\n"));
    } else {
      *har_status = text.status();
    }
  }
  if (result.console.has_value() && options.write_console) put("console", *result.console);
  if (result.cookies.has_value()) put("cookies", owned.emplace_back(*result.cookies + "\n"));
  if (result.storage_state.has_value()) {
    put("storage_state", owned.emplace_back(*result.storage_state + "\n"));
  }
  if (result.script_results.has_value() && options.write_results) {
    put("result", owned.emplace_back(*result.script_results + "\n"));
  }
  return files;
}

// PageRecordWith is a page's record with the files that are there, the first write failure and
// the files missing. A page whose files could not be written is a failure too; one that failed
// already says why it could not be written beside its own failure.
Json PageRecordWith(const PageTarget& page, const rc::RenderRequest& request, const Tries& tried,
                    PageVerdict verdict, const absl::Status& write_status, const Json& files,
                    const std::vector<std::string>& missing) {
  const rc::RenderResult& result = tried.result;
  if (verdict.status.ok() && !write_status.ok()) {
    verdict = PageVerdict{write_status, WriteHint(write_status)};
  }
  Json record = PageRecord(page.input, page.url, page.name, result, verdict, files);
  if (!missing.empty()) record["missing"] = missing;
  if (!write_status.ok() && verdict.status != write_status) {
    record["write_error"] = {{"code", absl::StatusCodeToString(write_status.code())},
                             {"message", ReplaceInvalidUtf8(std::string(write_status.message()))}};
  }
  AddActivity(CountActivity(result), &record);
  record["tries"] = tried.tries;
  if (request.ignore_tls_errors) record["tls"] = TlsRecord(result);
  return record;
}

}  // namespace

std::string WriteHint(const absl::Status& write_status) {
  if (absl::IsResourceExhausted(write_status)) {
    return "make room on the output folder's file system, or give another folder with -o DIR, "
           "and run again";
  }
  if (absl::IsPermissionDenied(write_status)) {
    return "make the output folder writable, or give another with -o DIR, and run again";
  }
  return "";
}

PageOutcome FinishPage(const ToolOptions& options, const PageTarget& page,
                       const render_client::RenderRequest& request, const Tries& tried) {
  const rc::RenderResult& result = tried.result;
  const PageVerdict verdict =
      JudgePage(result, request, options.fail_on_http_error, options.fail_on_js_error);
  std::deque<std::string> owned;
  absl::Status har_status;
  const std::vector<OutputFile> files = ArtifactFiles(options, page, result, owned, &har_status);
  PageOutcome outcome;
  PageWrite written = WritePageFiles(
      options.out_dir, page.name, files,
      [&](const Json& there, const absl::Status& write_status,
          std::vector<std::string> missing) -> absl::StatusOr<std::string> {
        if (!har_status.ok()) missing.push_back("har");
        outcome.record =
            PageRecordWith(page, request, tried, verdict,
                           write_status.ok() ? har_status : write_status, there, missing);
        ASSIGN_OR_RETURN(std::string text, DumpJson(outcome.record, "a page record"));
        return text + "\n";
      });
  const absl::Status failure = written.status.ok() ? har_status : written.status;
  outcome.verdict = verdict;
  if (outcome.verdict.status.ok() && !failure.ok()) {
    outcome.verdict = PageVerdict{failure, WriteHint(failure)};
  }
  outcome.written = written.status;
  outcome.record_text = std::move(written.record);
  return outcome;
}

}  // namespace k27::tools::web_render
