/*
 * Answers GET requests on the loopback address with the files of one folder. Start resolves the
 * folder once, gives the request handler its own copy of that path, binds a port and only then
 * starts the thread that accepts connections. The handler passes each request path through
 * ResolveInside, reads the resulting file whole into memory and picks its type by suffix.
 * Destruction stops the server and waits for the thread.
 */
#include "tools/web_render/file_server.h"

#include <httplib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace k27::tools::web_render {
namespace {

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) == nullptr ? std::string() : std::string(buffer);
}

// The slash added to the root keeps siblings out: with root /srv/site, the path /srv/site2/a does
// not start with "/srv/site/". The root "/" already ends in one, and "//" would match no resolved
// path.
bool Inside(const std::string& root, const std::string& path) {
  return path == root || absl::StartsWith(path, root == "/" ? root : absl::StrCat(root, "/"));
}

std::string MimeType(absl::string_view path) {
  std::string lower = absl::AsciiStrToLower(path);
  static const std::pair<absl::string_view, absl::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (absl::EndsWith(lower, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

// Works on bytes, so a two-byte UTF-8 letter becomes two escapes. '%' is escaped too, so the input
// must be a plain path: "a%20b" would come out as "a%2520b".
std::string PercentEncode(absl::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      absl::StrAppend(&out, "%", absl::Hex(c, absl::kZeroPad2));
    }
  }
  return out;
}

}  // namespace

std::string ResolveInside(const std::string& root, absl::string_view request_path) {
  std::string relative;
  for (absl::string_view segment : absl::StrSplit(request_path, '/', absl::SkipEmpty())) {
    if (segment == "..") return "";
    if (segment == ".") continue;
    // realpath takes a C string, so a NUL would cut the path short and a different file would be
    // looked up.
    if (segment.find('\0') != absl::string_view::npos) return "";
    absl::StrAppend(&relative, "/", segment);
  }
  std::string resolved = RealPath(root + relative);
  // Tested after links are followed: a link that leads out fails here, one that leads to another
  // file inside passes.
  if (resolved.empty() || !Inside(root, resolved)) return "";
  struct stat info;
  if (stat(resolved.c_str(), &info) != 0) return "";
  if (S_ISDIR(info.st_mode)) {
    // index.html may itself be a link out, so it is resolved and tested again. The repeated stat
    // also refreshes `info`, which the last line reads.
    resolved = RealPath(resolved + "/index.html");
    if (resolved.empty() || !Inside(root, resolved) || stat(resolved.c_str(), &info) != 0) {
      return "";
    }
  }
  return S_ISREG(info.st_mode) ? resolved : "";
}

absl::StatusOr<std::unique_ptr<LocalFileServer>> LocalFileServer::Start(const std::string& root) {
  std::unique_ptr<LocalFileServer> server(new LocalFileServer());
  server->root_ = RealPath(root);
  if (server->root_.empty()) {
    return absl::NotFoundError(absl::StrCat("cannot serve ", root, ": no such folder"));
  }
  server->server_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *server->server_;
  const std::string served = server->root_;
  auto handler = [served](const httplib::Request& request, httplib::Response& response) {
    std::string path = ResolveInside(served, request.path);
    if (path.empty()) {
      response.status = 404;
      response.set_content("not found\n", "text/plain");
      return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    // Tests `in`, where a failed open shows, and not `body`: an empty file sets failbit on `body`
    // alone and is still served, with an empty body.
    if (!in) {
      response.status = 403;
      response.set_content("cannot read\n", "text/plain");
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.str(), MimeType(path));
  };
  // httplib sends HEAD requests to the Get handlers too.
  http.Get(".*", handler);
  // Anything that is not a read is refused: the server exists to hand out files.
  auto refuse = [](const httplib::Request&, httplib::Response& response) { response.status = 405; };
  http.Post(".*", refuse);
  http.Put(".*", refuse);
  http.Delete(".*", refuse);
  http.Patch(".*", refuse);
  server->port_ = http.bind_to_any_port("127.0.0.1");
  if (server->port_ <= 0) {
    return absl::UnavailableError("cannot listen on 127.0.0.1 for the local file server");
  }
  // The reference stays good when the unique_ptr is returned, as the httplib server lives on the
  // heap and does not move.
  server->thread_ = std::thread([&http] { http.listen_after_bind(); });
  return server;
}

LocalFileServer::~LocalFileServer() {
  // A failed Start destroys a half-built object, with no server or no running thread, hence both
  // tests. Joining here comes before the members are destroyed.
  if (server_ != nullptr) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LocalFileServer::UrlFor(absl::string_view relative) const {
  while (!relative.empty() && relative[0] == '/') relative.remove_prefix(1);
  return absl::StrCat("http://127.0.0.1:", port_, "/", PercentEncode(relative));
}

}  // namespace k27::tools::web_render
