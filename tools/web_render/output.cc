#include "tools/web_render/output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "k27/utf8.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::tools::web_render {
namespace {

namespace render_failure = ::k27::sdk::http::render_failure;

constexpr size_t kMaxStem = 120;

Json Millis(const std::optional<absl::Duration>& d) {
  if (!d.has_value()) return nullptr;
  return absl::ToDoubleMilliseconds(*d);
}

// PixelScale is the scale as the helper wrote it: a whole number as one.
Json PixelScale(double scale) {
  if (scale == std::floor(scale) && std::abs(scale) < 1e15) return static_cast<int64_t>(scale);
  return scale;
}

// Debian's Abseil has a string_view of its own, which std::string_view does not convert to.
std::string_view StdView(absl::string_view text) { return {text.data(), text.size()}; }

// The extensions of the files the tool writes, and the other spellings of an HTML page.
constexpr absl::string_view kOutputExtensions[] = {".html", ".htm",  ".xhtml", ".txt", ".png",
                                                   ".jpg",  ".webp", ".pdf",   ".json"};

absl::string_view StripOutputExtension(absl::string_view path) {
  for (absl::string_view extension : kOutputExtensions) {
    if (path.size() > extension.size() && absl::EndsWithIgnoreCase(path, extension)) {
      return path.substr(0, path.size() - extension.size());
    }
  }
  return path;
}

// IsNameLetter tells whether a code point beyond ASCII may stand in a file name: letters, marks
// and symbols of any script may; spaces, invisible format characters (which could hide or
// reorder what a name shows), controls, the specials and look-alikes of '/' may not.
bool IsNameLetter(char32_t c) {
  if (c < 0xA0 || c == 0xAD) return false;  // C1 controls, soft hyphen
  if (c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160) return false;
  if (c == 0x1680 || (c >= 0x180B && c <= 0x180E)) return false;  // spaces, Mongolian formats
  if (c >= 0x2000 && c <= 0x200F) return false;                   // spaces, zero widths, marks
  if (c >= 0x2028 && c <= 0x202F) return false;                   // separators, embeddings
  if (c >= 0x205F && c <= 0x206F) return false;                   // space, invisible operators
  if (c == 0x2044 || c == 0x2215 || c == 0x29F8 || c == 0xFF0F) return false;  // slashes
  if (c == 0x3000 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;    // non-characters
  if (c >= 0xFE00 && c <= 0xFE0F) return false;    // variation selectors
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;    // specials, U+FFFD among them
  if ((c & 0xFFFE) == 0xFFFE) return false;        // non-characters
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;  // tags, selectors
  return true;
}

// DecodeUtf8Escapes decodes the percent escapes of bytes beyond ASCII where they spell
// well-formed UTF-8 ("%C3%A9" is "é"), so that a name keeps the letters of the path; escapes of
// ASCII bytes ("%2F") and any that do not spell UTF-8 stay as they are.
std::string DecodeUtf8Escapes(absl::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    std::string bytes;
    size_t j = i;
    while (j + 2 < text.size() && text[j] == '%' && absl::ascii_isxdigit(text[j + 1]) &&
           absl::ascii_isxdigit(text[j + 2])) {
      int value = 0;
      // Two hex digits always convert; a value below 0x80 is ASCII and stays escaped.
      if (!absl::SimpleHexAtoi(text.substr(j + 1, 2), &value) || value < 0x80) break;
      bytes.push_back(static_cast<char>(value));
      j += 3;
    }
    if (!bytes.empty() && IsWellFormedUtf8(bytes)) {
      out += bytes;
      i = j;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

// DecodePunycodeLabel decodes one label of an internationalized host name ("xn--bcher-kva" is
// "bücher", RFC 3492) to UTF-8; nullopt when `label` is no such label or does not decode.
std::optional<std::string> DecodePunycodeLabel(absl::string_view label) {
  constexpr uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr uint64_t kLimit = 0x10FFFF;
  if (label.size() <= 4 || !absl::StartsWithIgnoreCase(label, "xn--")) return std::nullopt;
  label.remove_prefix(4);
  std::vector<uint64_t> points;
  size_t delimiter = label.rfind('-');
  size_t pos = 0;
  if (delimiter != absl::string_view::npos) {
    for (char c : label.substr(0, delimiter)) points.push_back(static_cast<unsigned char>(c));
    pos = delimiter + 1;
  }
  auto adapt = [&](uint64_t delta, uint64_t count, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / count;
    uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  uint64_t n = 128, i = 0, bias = 72;
  while (pos < label.size()) {
    const uint64_t old_i = i;
    uint64_t w = 1;
    for (uint64_t k = kBase;; k += kBase) {
      if (pos >= label.size()) return std::nullopt;
      const char c = label[pos++];
      uint64_t digit = absl::ascii_isdigit(c) ? static_cast<uint64_t>(c - '0') + 26
                       : absl::ascii_isalpha(c)
                           ? static_cast<uint64_t>(absl::ascii_tolower(c) - 'a')
                           : kBase;
      if (digit >= kBase) return std::nullopt;
      i += digit * w;
      const uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      // Anything this large is far beyond the last code point: not a real label.
      if (i > (kLimit + 1) * 64 || w > (kLimit + 1) * 64) return std::nullopt;
    }
    const uint64_t count = points.size() + 1;
    bias = adapt(i - old_i, count, old_i == 0);
    n += i / count;
    i %= count;
    if (n > kLimit || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    points.insert(points.begin() + static_cast<ptrdiff_t>(i), n);
    ++i;
  }
  std::string out;
  for (uint64_t c : points) AppendUtf8(static_cast<char32_t>(c), &out);
  return out;
}

// HostLetters is `host` with each label of an internationalized name in its own letters.
std::string HostLetters(absl::string_view host) {
  std::string out;
  for (absl::string_view label : absl::StrSplit(host, '.')) {
    if (!out.empty() || label.data() != host.data()) out.push_back('.');
    std::optional<std::string> letters = DecodePunycodeLabel(label);
    absl::StrAppend(&out, letters.has_value() ? *letters : label);
  }
  return out;
}

}  // namespace

std::string SafeName(absl::string_view text) {
  std::string out;
  bool gap = false;
  // Appends `piece` whole, or nothing once the bound is reached, so that no UTF-8 sequence is cut.
  auto keep = [&](absl::string_view piece) {
    size_t separator = gap && !out.empty() ? 1 : 0;
    if (out.size() + separator + piece.size() > kMaxStem) return false;
    if (separator != 0) out.push_back('_');
    gap = false;
    absl::StrAppend(&out, piece);
    return true;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '[') {
      // A bracketed IPv6 address ("[::1]") keeps its spelling: colons and brackets are plain
      // bytes in a POSIX file name, and "1" alone would say nothing of the host.
      size_t close = text.find(']', i);
      absl::string_view inside =
          close == absl::string_view::npos ? "" : text.substr(i + 1, close - i - 1);
      if (inside.size() >= 2 && absl::StrContains(inside, ':') &&
          inside.find_first_not_of("0123456789abcdefABCDEF:.") == absl::string_view::npos) {
        if (!keep(text.substr(i, close - i + 1))) break;
        i = close + 1;
        continue;
      }
    }
    if (absl::ascii_isalnum(c) || c == '.' || c == '-' || c == '_') {
      if (!keep(text.substr(i, 1))) break;
      ++i;
      continue;
    }
    char32_t code_point = 0;
    if (size_t n = DecodeUtf8(StdView(text.substr(i)), &code_point); n > 1) {
      if (IsNameLetter(code_point)) {
        if (!keep(text.substr(i, n))) break;
      } else {
        gap = true;
      }
      i += n;
      continue;
    }
    gap = true;
    ++i;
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
  path_start = url.find_first_of("/?");
  std::string stem = HostLetters(absl::AsciiStrToLower(url.substr(0, path_start)));
  if (path_start == absl::string_view::npos) return stem;
  absl::string_view rest = url.substr(path_start);
  // The last segment's own extension would come before the tool's: "fixed.html" stays the stem
  // "fixed", so that the files are fixed.html and fixed.json, not fixed.html.html.
  if (!absl::StrContains(rest, '?')) rest = StripOutputExtension(rest);
  absl::StrAppend(&stem, DecodeUtf8Escapes(rest));
  return stem;
}

std::string StemForFile(absl::string_view path) {
  if (size_t slash = path.rfind('/'); slash != absl::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(StripOutputExtension(path));
}

std::string PageNamer::Name(absl::string_view stem) {
  std::string base = SafeName(stem);
  std::string name = base;
  for (int i = 2; !used_.insert(absl::AsciiStrToLower(name)).second; ++i) {
    name = absl::StrCat(base, "-", i);
  }
  return name;
}

absl::Status FileError(absl::string_view context, int error) {
  const std::string message = absl::StrCat(context, ": ", strerror(error));
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
      return absl::ResourceExhaustedError(message);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(message);
    default:
      return absl::InternalError(message);
  }
}

absl::Status WriteFileAtomically(const std::string& dir, const std::string& name,
                                 absl::string_view bytes, mode_t mode) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return absl::InvalidArgumentError(absl::StrCat("not a plain file name: ", name));
  }
  const std::string path = absl::StrCat(dir, "/", name);
  std::string temp = absl::StrCat(dir, "/.", name, ".tmp-XXXXXX");
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FileError(absl::StrCat("cannot create a file in ", dir), errno);
  // mkostemp makes the file 0600: a secret is never readable by others, not even for a moment.
  if (mode != 0600) fchmod(fd, mode);
  auto fail = [&](int error) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return FileError(absl::StrCat("cannot write ", path), error);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing where bytes were due is a full disk that did not say so.
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    written += static_cast<size_t>(n);
  }
  // A file system may report a full disk only when the file is closed.
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return absl::OkStatus();
}

std::string ShownUrl(absl::string_view url) {
  if (url.size() <= kShownUrlBytes) return std::string(url);
  size_t end = kShownUrlBytes;
  // Back to the start of a sequence: a continuation byte is 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
  return absl::StrCat(url.substr(0, end), "… (", url.size(), " bytes)");
}

Json PageRecord(absl::string_view input, absl::string_view url, absl::string_view name,
                const render_client::RenderResult& result, const PageVerdict& verdict,
                const Json& files) {
  Json record = {
      // The URL goes into the record once, whole; an input that only repeats it is cut.
      {"input", ReplaceInvalidUtf8(StdView(input == url ? ShownUrl(input) : std::string(input)))},
      {"url", ReplaceInvalidUtf8(StdView(url))},
      {"name", std::string(name)},
      {"ok", verdict.status.ok()},
      {"code", absl::StatusCodeToString(verdict.status.code())},
      {"message", ReplaceInvalidUtf8(StdView(verdict.status.message()))},
      {"files", files},
  };
  if (!verdict.hint.empty()) record["hint"] = ReplaceInvalidUtf8(verdict.hint);
  // What kind of end a failed render had: the part of the record that says whether another try
  // could have helped (a crash) or not (the memory cap, a refusal, the deadline).
  if (!result.status.ok()) {
    record["failure"] = std::string(render_failure::FailureKindName(result.failure_kind));
  }
  // A page read at its time-out is a page like any other, but one that may be incomplete.
  if (result.timed_out) record["timed_out"] = true;
  // The evidence of a failed page: the files of these artifacts hold what it did until it failed.
  if (!result.incomplete_artifacts.empty()) record["incomplete"] = result.incomplete_artifacts;
  // Where the tool tells the failure in its own words, the helper's or client's stay beside them.
  if (!result.status.ok() && verdict.status != result.status) {
    record["helper_message"] = ReplaceInvalidUtf8(StdView(result.status.message()));
  }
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
  // The document read, which a script or a meta refresh may have moved on from the response.
  if (result.document_url.has_value()) {
    record["document_url"] = ReplaceInvalidUtf8(*result.document_url);
  }
  if (result.still_navigating) record["still_navigating"] = true;
  if (result.pdf.has_value()) record["pdf"] = {{"bytes", result.pdf->size()}};
  if (result.snapshot.has_value()) {
    record["image"] = {{"width", result.snapshot->width},
                       {"height", result.snapshot->height},
                       {"tile_count", result.snapshot->tile_count},
                       {"pixel_scale", PixelScale(result.snapshot->pixel_scale)},
                       {"mimetype", result.snapshot->mimetype},
                       {"bytes", result.snapshot->png.size()}};
  }
  const render_client::PhaseTimes& t = result.times;
  record["times_ms"] = {{"hello", Millis(t.hello)},       {"response", Millis(t.response)},
                        {"html", Millis(t.html)},         {"text", Millis(t.text)},
                        {"snapshot", Millis(t.snapshot)}, {"complete", Millis(t.complete)},
                        {"exit", Millis(t.exit)}};
  if (t.pdf.has_value()) record["times_ms"]["pdf"] = Millis(t.pdf);
  if (result.hello.has_value()) {
    record["engine"] = {{"implementation", ReplaceInvalidUtf8(result.hello->implementation)},
                        {"engine_version", ReplaceInvalidUtf8(result.hello->engine_version)}};
  }
  record["helper"] = {{"exit_code", result.exit.exit_code},
                      {"signal", result.exit.signal},
                      {"killed", result.exit.killed_by_client}};
  if (!verdict.status.ok()) record["stderr_tail"] = ReplaceInvalidUtf8(result.stderr_tail);
  if (!result.retried_because.ok()) {
    record["retried_because"] = {
        {"code", absl::StatusCodeToString(result.retried_because.code())},
        {"message", ReplaceInvalidUtf8(StdView(result.retried_because.message()))}};
  }
  return record;
}

Json NotRenderedRecord(absl::string_view input, absl::string_view url, absl::string_view name,
                       const absl::Status& why, absl::string_view hint) {
  Json record = {
      {"input", ReplaceInvalidUtf8(StdView(input))},
      {"url", ReplaceInvalidUtf8(StdView(url))},
      {"name", std::string(name)},
      {"ok", false},
      {"code", absl::StatusCodeToString(why.code())},
      {"message", ReplaceInvalidUtf8(StdView(why.message()))},
      {"files", Json::object()},
      {"rendered", false},
  };
  if (!hint.empty()) record["hint"] = ReplaceInvalidUtf8(StdView(hint));
  return record;
}

Json TlsRecord(const render_client::RenderResult& result) {
  Json errors = nullptr;
  if (result.certificate_errors.has_value()) {
    errors = Json::array();
    for (const std::string& error : *result.certificate_errors) {
      errors.push_back(ReplaceInvalidUtf8(error));
    }
  }
  return {{"errors_ignored", true}, {"certificate_errors", std::move(errors)}};
}

}  // namespace k27::tools::web_render
