// What `web-render` leaves behind for each page: safe, unique file names derived from the URL,
// files written whole or not at all, and the JSON record of a render.
//
//   PageNamer namer;
//   std::string name = namer.Name("https://example.com/a/b?q=1");   // "example.com_a_b_q_1"
//   RETURN_IF_ERROR(WriteFileAtomically(out_dir, name + ".html", html));
//
// Thread-safety: `PageNamer` is not thread-safe; the free functions are.

#ifndef TOOLS_WEB_RENDER_OUTPUT_H_
#define TOOLS_WEB_RENDER_OUTPUT_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"
#include "sdk/http/render_client/client.h"
#include "tools/web_render/verdict.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// SafeName turns any text into a file-name stem of UTF-8: ASCII letters and digits, '.', '-',
// '_', letters and symbols of other scripts, and a bracketed IPv6 address as it is spelled
// ("[::1]"); runs of anything else (controls, spaces, invisible format characters, '/', bytes
// that are not UTF-8) become one '_'. No leading '.' or '-', at most 120 bytes and never a cut
// sequence; "page" when nothing is left. It never yields "", "." or "..", nor a '/'.
std::string SafeName(absl::string_view text);

// StemForUrl is the host (and port) and path of `url`, query included, without the scheme,
// user and fragment, before `SafeName`. A host label of an internationalized name
// ("xn--bcher-kva") and escapes that spell UTF-8 in the path are decoded, so the name keeps its
// letters; the path's own extension, when it is one the tool writes or another
// spelling of HTML (".html", ".htm", ".xhtml", ".txt", ".png", ".pdf", ".json") and no query
// follows, is left out, so that "fixed.html" gives fixed.html and fixed.json.
std::string StemForUrl(absl::string_view url);

// kShownUrlBytes is the most of a URL that a message or a line of progress shows: a page's URL
// may be a megabyte long, and a person reads its start. The request and the record's "url"
// always carry it whole.
inline constexpr size_t kShownUrlBytes = 200;

// ShownUrl is `url` as messages show it: whole up to kShownUrlBytes, else its start (never a cut
// UTF-8 sequence) and "… (N bytes)".
std::string ShownUrl(absl::string_view url);

// StemForFile is the stem of a local file's name: "pages/index.html" gives "index".
std::string StemForFile(absl::string_view path);

// PageNamer hands out names unique within one run (compared without regard to case, so the files
// stay distinct on any file system): the second "a" becomes "a-2".
class PageNamer {
 public:
  std::string Name(absl::string_view stem);

 private:
  absl::flat_hash_set<std::string> used_;
};

// FileError is the status of a file operation on `context` that failed with `error` (an errno),
// with the system's words after the context: RESOURCE_EXHAUSTED when the file system has no room
// for it (full, over quota, a file size limit) or takes no writes (read-only), PERMISSION_DENIED
// when it is not ours to write, INTERNAL otherwise.
absl::Status FileError(absl::string_view context, int error);

// WriteFileAtomically writes `bytes` to `dir`/`name` through a temporary file in `dir` and a
// rename, so a reader (or an interruption) sees the whole file or none; a failure leaves no
// temporary file and is a `FileError`. `name` must be a plain file name. `mode` is the file's:
// 0600 for one that holds secrets (cookies, a storage state), which no one else may read even for
// the moment before a chmod.
absl::Status WriteFileAtomically(const std::string& dir, const std::string& name,
                                 absl::string_view bytes, mode_t mode = 0644);

// PageRecord is the JSON description of one page's render: NAME.json and the --json line. `ok`,
// `code` and `message` are the verdict's (the render's own status, unless the tool counts the
// page as failed for another reason), with the verdict's `hint` when there is one and the
// render's own message as `helper_message` when the verdict tells it otherwise, and `timed_out`
// true for a page read as it was at its time-out (`--capture-on-timeout`). Every text in
// it that came from the page, the command line or the helper is made valid UTF-8 (each byte that
// is not becomes U+FFFD, k27/utf8.h), so that the record always prints as JSON.
Json PageRecord(absl::string_view input, absl::string_view url, absl::string_view name,
                const render_client::RenderResult& result, const PageVerdict& verdict,
                const Json& files);

// NotRenderedRecord is the record of a page the run never started, for its --json line:
// `input`, `url`, `name`, not ok with the code and message of `why` and `hint`, no files.
Json NotRenderedRecord(absl::string_view input, absl::string_view url, absl::string_view name,
                       const absl::Status& why, absl::string_view hint);

// TlsRecord is the record's "tls" member for a render with certificate errors ignored (--insecure):
// {"errors_ignored": true, "certificate_errors": [...]}, the errors that the main resource's
// certificate in fact had (empty: it passed), or null when the render ended before saying.
Json TlsRecord(const render_client::RenderResult& result);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_OUTPUT_H_
