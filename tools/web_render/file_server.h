// A read-only HTTP server on 127.0.0.1 and a random port that serves one folder, so that local
// HTML files render with no network at all.
//
//   ASSIGN_OR_RETURN(auto server, LocalFileServer::Start("/home/me/site", {"index.html"}));
//   std::string url = server->UrlFor("index.html");   // http://127.0.0.1:40123/index.html
//
// Anyone on the machine can reach the server while the run lasts, so it hands out only what a
// page of the folder could need: regular files under the folder's resolved path (a symbolic
// link may point anywhere inside it, nowhere outside), never a device, a fifo or a socket, and
// nothing under a name that starts with '.' (.env, .git/) but the pages the user named. Paths
// with ".." segments are refused. Only GET and HEAD; a folder serves its index.html. A file is
// streamed from its descriptor a block at a time, so the server's memory does not grow with the
// file; a single `Range: bytes=...` is answered 206 (or 416), several ranges with the whole file.
//
// Thread-safety: requests are served on the server's own threads; the object is started and
// destroyed by one thread.

#ifndef TOOLS_WEB_RENDER_FILE_SERVER_H_
#define TOOLS_WEB_RENDER_FILE_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace httplib {
class Server;
}

namespace k27::tools::web_render {

class LocalFileServer {
 public:
  // Start serves `root` (a folder) until the object is destroyed. `named` are paths inside it
  // (as UrlFor takes them) that are served even under a name starting with '.': the pages the
  // user asked for by name.
  static absl::StatusOr<std::unique_ptr<LocalFileServer>> Start(
      const std::string& root, const std::vector<std::string>& named = {});

  ~LocalFileServer();

  int port() const { return port_; }
  // root is the folder's resolved path.
  const std::string& root() const { return root_; }

  // UrlFor is the URL of `relative` (a path inside the folder, '/'-separated), percent-encoded.
  std::string UrlFor(absl::string_view relative) const;

 private:
  LocalFileServer() = default;

  std::string root_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// ResolveInside maps a decoded request path onto a file under `root` (a resolved folder path):
// the file's resolved path, or empty when the path leaves the folder, names nothing, is not a
// regular file, or has a segment starting with '.' on its way or once resolved, unless its
// resolved path is one of `named` (resolved paths too). A folder maps to its index.html.
std::string ResolveInside(const std::string& root, absl::string_view request_path,
                          const absl::flat_hash_set<std::string>& named = {});

// ByteRange is what a Range header asks of a file of `size` bytes.
struct ByteRange {
  enum Kind {
    kWhole,          // no range, or one the server may ignore (several, or not of bytes)
    kPart,           // bytes `first` to `last`, both included
    kUnsatisfiable,  // starts at or beyond the end: 416
  };
  Kind kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;
};

// RangeOf reads a Range header's value ("" when there is none) for a file of `size` bytes:
// "bytes=F-L", "bytes=F-" and "bytes=-N" (the last N bytes), the end clamped to the file's.
ByteRange RangeOf(absl::string_view header, uint64_t size);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_FILE_SERVER_H_
