#include "tools/web_render/output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "k27/utf8.h"

namespace k27::tools::web_render {
namespace {

constexpr size_t kMaxStem = 120;

Json Millis(const std::optional<absl::Duration>& d) {
  if (!d.has_value()) return nullptr;
  return absl::ToDoubleMilliseconds(*d);
}

// Debian's Abseil has a string_view of its own, which std::string_view does not convert to.
std::string_view StdView(absl::string_view text) { return {text.data(), text.size()}; }

}  // namespace

std::string SafeName(absl::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
    if (out.size() >= kMaxStem) break;
  }
  size_t start = out.find_first_not_of(".-_");
  out = start == std::string::npos ? std::string() : out.substr(start);
  while (!out.empty() && (out.back() == '.' || out.back() == '_')) out.pop_back();
  return out.empty() ? "page" : out;
}

std::string StemForUrl(absl::string_view url) {
  if (size_t scheme = url.find("://"); scheme != absl::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  if (size_t hash = url.find('#'); hash != absl::string_view::npos) url = url.substr(0, hash);
  // user:password@ belongs in no file name.
  size_t path_start = url.find_first_of("/?");
  absl::string_view authority = url.substr(0, path_start);
  if (size_t at = authority.rfind('@'); at != absl::string_view::npos) {
    url.remove_prefix(at + 1);
  }
  std::string stem = absl::AsciiStrToLower(url.substr(0, url.find_first_of("/?")));
  absl::StrAppend(&stem, url.substr(std::min(url.size(), url.find_first_of("/?"))));
  return stem;
}

std::string PageNamer::Name(absl::string_view stem) {
  std::string base = SafeName(stem);
  std::string name = base;
  for (int i = 2; !used_.insert(absl::AsciiStrToLower(name)).second; ++i) {
    name = absl::StrCat(base, "-", i);
  }
  return name;
}

absl::Status WriteFileAtomically(const std::string& dir, const std::string& name,
                                 absl::string_view bytes) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return absl::InvalidArgumentError(absl::StrCat("not a plain file name: ", name));
  }
  std::string temp = absl::StrCat(dir, "/.", name, ".tmp-XXXXXX");
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("cannot create a file in ", dir, ": ", strerror(errno)));
  }
  fchmod(fd, 0644);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      close(fd);
      unlink(temp.c_str());
      return absl::InternalError(
          absl::StrCat("cannot write ", dir, "/", name, ": ", strerror(error)));
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(temp.c_str(), absl::StrCat(dir, "/", name).c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    return absl::InternalError(
        absl::StrCat("cannot write ", dir, "/", name, ": ", strerror(error)));
  }
  return absl::OkStatus();
}

Json PageRecord(absl::string_view input, absl::string_view url, absl::string_view name,
                const render_client::RenderResult& result, const Json& files) {
  Json record = {
      {"input", ReplaceInvalidUtf8(StdView(input))},
      {"url", ReplaceInvalidUtf8(StdView(url))},
      {"name", std::string(name)},
      {"ok", result.status.ok()},
      {"code", absl::StatusCodeToString(result.status.code())},
      {"message", ReplaceInvalidUtf8(StdView(result.status.message()))},
      {"files", files},
  };
  if (result.response.has_value()) {
    Json headers = Json::array();
    for (const auto& [n, v] : result.response->headers) {
      headers.push_back(Json::array({ReplaceInvalidUtf8(n), ReplaceInvalidUtf8(v)}));
    }
    record["response"] = {{"final_url", ReplaceInvalidUtf8(result.response->final_url)},
                          {"status_code", result.response->status_code},
                          {"redirect_count", result.response->redirect_count},
                          {"headers", std::move(headers)}};
  } else {
    record["response"] = nullptr;
  }
  if (result.snapshot.has_value()) {
    record["image"] = {{"width", result.snapshot->width},
                       {"height", result.snapshot->height},
                       {"tile_count", result.snapshot->tile_count},
                       {"pixel_scale", result.snapshot->pixel_scale},
                       {"bytes", result.snapshot->png.size()}};
  }
  const render_client::PhaseTimes& t = result.times;
  record["times_ms"] = {{"hello", Millis(t.hello)},       {"response", Millis(t.response)},
                        {"html", Millis(t.html)},         {"text", Millis(t.text)},
                        {"snapshot", Millis(t.snapshot)}, {"complete", Millis(t.complete)},
                        {"exit", Millis(t.exit)}};
  if (result.hello.has_value()) {
    record["engine"] = {{"implementation", ReplaceInvalidUtf8(result.hello->implementation)},
                        {"engine_version", ReplaceInvalidUtf8(result.hello->engine_version)}};
  }
  record["helper"] = {{"exit_code", result.exit.exit_code},
                      {"signal", result.exit.signal},
                      {"killed", result.exit.killed_by_client}};
  if (!result.status.ok()) record["stderr_tail"] = ReplaceInvalidUtf8(result.stderr_tail);
  if (!result.retried_because.ok()) {
    record["retried_because"] = {
        {"code", absl::StatusCodeToString(result.retried_because.code())},
        {"message", ReplaceInvalidUtf8(StdView(result.retried_because.message()))}};
  }
  return record;
}

}  // namespace k27::tools::web_render
