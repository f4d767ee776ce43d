#include "tools/web_render/page_outcome.h"

#include <unistd.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "tools/web_render/har.h"
#include "tools/web_render/output.h"
#include "tools/web_render/page_activity.h"

namespace k27::tools::web_render {
namespace {

// WritePage stores what the render produced; only what arrived whole is written.
Json WritePage(const ToolOptions& options, const PageTarget& page,
               const render_client::RenderResult& result, absl::Status* write_status) {
  const std::string& out_dir = options.out_dir;
  Json files = Json::object();
  auto put = [&](absl::string_view key, const std::string& suffix, const std::string& bytes) {
    std::string name = page.name + suffix;
    absl::Status status = WriteFileAtomically(out_dir, name, bytes);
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
  if (result.cookies.has_value()) put("cookies", ".cookies.json", *result.cookies + "\n");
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
                                    {"cookies", ".cookies.json"}}) {
    if (!files.contains(key)) unlink(absl::StrCat(out_dir, "/", page.name, suffix).c_str());
  }
  files["json"] = absl::StrCat(out_dir, "/", page.name, ".json");
  return files;
}

}  // namespace

PageOutcome FinishPage(const ToolOptions& options, const PageTarget& page,
                       const render_client::RenderRequest& request, const Tries& tried) {
  const render_client::RenderResult& result = tried.result;
  PageOutcome outcome;
  PageVerdict verdict =
      JudgePage(result, request, options.fail_on_http_error, options.fail_on_js_error);
  absl::Status write_status;
  Json files = WritePage(options, page, result, &write_status);
  // A page whose files could not be written is a failure too.
  if (verdict.status.ok() && !write_status.ok()) verdict = PageVerdict{write_status, ""};
  Json record = PageRecord(page.input, page.url, page.name, result, verdict, files);
  AddActivity(CountActivity(result), &record);
  record["tries"] = tried.tries;
  if (request.ignore_tls_errors) record["tls"] = TlsRecord(result);
  absl::StatusOr<std::string> json = DumpJson(record, "a page record");
  // A record that does not print is a write that failed, not a page without a record.
  if (!json.ok() && write_status.ok()) write_status = json.status();
  if (json.ok()) {
    absl::Status status = WriteFileAtomically(options.out_dir, page.name + ".json", *json + "\n");
    if (write_status.ok()) write_status = status;
    outcome.record_text = *std::move(json);
  }
  if (verdict.status.ok() && !write_status.ok()) verdict = PageVerdict{write_status, ""};
  outcome.verdict = std::move(verdict);
  outcome.written = std::move(write_status);
  outcome.record = std::move(record);
  return outcome;
}

}  // namespace k27::tools::web_render
