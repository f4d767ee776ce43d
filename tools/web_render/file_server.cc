#include "tools/web_render/file_server.h"

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace k27::tools::web_render {
namespace {

// kBlock is how much of a file is read and sent at a time: what the server holds of it.
constexpr size_t kBlock = 64 * 1024;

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

// HasDotSegment tells whether a '/'-separated path has a segment that starts with '.'.
bool HasDotSegment(absl::string_view path) {
  for (absl::string_view segment : absl::StrSplit(path, '/', absl::SkipEmpty())) {
    if (absl::StartsWith(segment, ".")) return true;
  }
  return false;
}

// PathOfDescriptor is the path the kernel has for an open descriptor: where the file really is,
// whatever was renamed or linked on the way to it.
std::string PathOfDescriptor(int fd) {
  char buffer[PATH_MAX];
  const ssize_t n =
      readlink(absl::StrCat("/proc/self/fd/", fd).c_str(), buffer, sizeof(buffer) - 1);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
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

// OpenFile is a descriptor that the answer streaming from it shares, closed with the last copy.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

void NotFound(httplib::Response& response) {
  response.status = 404;
  response.set_content("not found\n", "text/plain");
}

// Served is what the server's handler knows: the root and the files named to it.
struct Served {
  std::string root;
  absl::flat_hash_set<std::string> named;
};

void ServeFile(const Served& served, const httplib::Request& request, httplib::Response& response) {
  const std::string path = ResolveInside(served.root, request.path, served.named);
  if (path.empty()) return NotFound(response);
  // Not followed, not waited on (a fifo put in the file's place since it was resolved would
  // block the open), and checked once open: what is read is what was resolved.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return NotFound(response);
  auto file = std::make_shared<OpenFile>(fd);
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || PathOfDescriptor(fd) != path) {
    return NotFound(response);
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  response.set_header("Cache-Control", "no-store");
  response.set_header("Accept-Ranges", "bytes");
  const ByteRange range = RangeOf(request.get_header_value("Range"), size);
  // The library would apply the Range to this answer a second time, and it reckons suffix and
  // overlong ranges wrongly (cpp-httplib 0.11.4); the answer below is the range already. The
  // request is the library's own object, not a constant one.
  const_cast<httplib::Request&>(request).ranges.clear();
  uint64_t first = 0;
  uint64_t count = size;
  if (range.kind == ByteRange::kUnsatisfiable) {
    response.status = 416;
    response.set_header("Content-Range", absl::StrCat("bytes */", size));
    return;
  }
  if (range.kind == ByteRange::kPart) {
    response.status = 206;
    response.set_header("Content-Range",
                        absl::StrCat("bytes ", range.first, "-", range.last, "/", size));
    first = range.first;
    count = range.last - range.first + 1;
  } else {
    response.status = 200;
  }
  if (count == 0) {
    response.set_content("", MimeType(path));
    return;
  }
  response.set_content_provider(
      static_cast<size_t>(count), MimeType(path),
      [file, first](size_t offset, size_t length, httplib::DataSink& sink) {
        char block[kBlock];
        ssize_t n;
        do {
          n = pread(file->fd(), block, std::min(length, kBlock),
                    static_cast<off_t>(first + offset));
        } while (n < 0 && errno == EINTR);
        // A file cut shorter while it is sent ends the answer short: the client sees the
        // connection close before the length it was promised.
        if (n <= 0) return false;
        return sink.write(block, static_cast<size_t>(n));
      });
}

}  // namespace

std::string ResolveInside(const std::string& root, absl::string_view request_path,
                          const absl::flat_hash_set<std::string>& named) {
  std::string relative;
  for (absl::string_view segment : absl::StrSplit(request_path, '/', absl::SkipEmpty())) {
    if (segment == "..") return "";
    if (segment == ".") continue;
    if (segment.find('\0') != absl::string_view::npos) return "";
    absl::StrAppend(&relative, "/", segment);
  }
  std::string resolved = RealPath(root + relative);
  if (resolved.empty() || !Inside(root, resolved)) return "";
  struct stat info;
  if (stat(resolved.c_str(), &info) != 0) return "";
  if (S_ISDIR(info.st_mode)) {
    resolved = RealPath(resolved + "/index.html");
    if (resolved.empty() || !Inside(root, resolved) || stat(resolved.c_str(), &info) != 0) {
      return "";
    }
  }
  if (!S_ISREG(info.st_mode)) return "";
  if (named.contains(resolved)) return resolved;
  // Neither the way asked for nor the file it leads to may be hidden.
  if (HasDotSegment(relative) || HasDotSegment(absl::string_view(resolved).substr(root.size()))) {
    return "";
  }
  return resolved;
}

ByteRange RangeOf(absl::string_view header, uint64_t size) {
  ByteRange range;
  absl::string_view spec = absl::StripAsciiWhitespace(header);
  if (!absl::StartsWithIgnoreCase(spec, "bytes=")) return range;
  spec.remove_prefix(6);
  // Several ranges may be answered with the whole file, which is what they add up to for a page.
  if (absl::StrContains(spec, ',')) return range;
  const size_t dash = spec.find('-');
  if (dash == absl::string_view::npos) return range;
  const absl::string_view first_text = absl::StripAsciiWhitespace(spec.substr(0, dash));
  const absl::string_view last_text = absl::StripAsciiWhitespace(spec.substr(dash + 1));
  auto number = [](absl::string_view text, uint64_t* out) {
    return !text.empty() && std::all_of(text.begin(), text.end(), absl::ascii_isdigit) &&
           absl::SimpleAtoi(text, out);
  };
  uint64_t first = 0;
  uint64_t last = 0;
  if (first_text.empty()) {
    // The last N bytes.
    uint64_t suffix = 0;
    if (!number(last_text, &suffix)) return range;
    if (suffix == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    return {ByteRange::kPart, size - std::min(suffix, size), size - 1};
  }
  if (!number(first_text, &first)) return range;
  if (last_text.empty()) {
    last = UINT64_MAX;
  } else if (!number(last_text, &last) || last < first) {
    return range;
  }
  if (first >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kPart, first, std::min(last, size - 1)};
}

absl::StatusOr<std::unique_ptr<LocalFileServer>> LocalFileServer::Start(
    const std::string& root, const std::vector<std::string>& named) {
  std::unique_ptr<LocalFileServer> server(new LocalFileServer());
  server->root_ = RealPath(root);
  if (server->root_.empty()) {
    return absl::NotFoundError(absl::StrCat("cannot serve ", root, ": no such folder"));
  }
  auto served = std::make_shared<Served>();
  served->root = server->root_;
  for (const std::string& relative : named) {
    std::string resolved = RealPath(absl::StrCat(server->root_, "/", relative));
    if (!resolved.empty() && Inside(server->root_, resolved)) served->named.insert(resolved);
  }
  server->server_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *server->server_;
  http.Get(".*", [served](const httplib::Request& request, httplib::Response& response) {
    ServeFile(*served, request, response);
  });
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
