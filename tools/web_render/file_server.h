// A read-only HTTP server on 127.0.0.1 and a random port that serves one folder, so that local
// HTML files render with no network at all.
//
//   ASSIGN_OR_RETURN(auto server, LocalFileServer::Start("/home/me/site"));
//   std::string url = server->UrlFor("index.html");   // http://127.0.0.1:40123/index.html
//
// Nothing outside the folder is served: paths with ".." segments are refused, and every path is
// resolved (symbolic links included) and must stay inside the folder's own resolved path. Only
// GET and HEAD of regular files; a folder serves its index.html.
//
// Thread-safety: requests are served on the server's own threads; the object is started and
// destroyed by one thread.

#ifndef TOOLS_WEB_RENDER_FILE_SERVER_H_
#define TOOLS_WEB_RENDER_FILE_SERVER_H_

#include <memory>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace httplib {
class Server;
}

namespace k27::tools::web_render {

class LocalFileServer {
 public:
  // Start serves `root` (a folder) until the object is destroyed.
  static absl::StatusOr<std::unique_ptr<LocalFileServer>> Start(const std::string& root);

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
// the file's resolved path, or empty when the path leaves the folder, names nothing, or is not a
// regular file. A folder maps to its index.html.
std::string ResolveInside(const std::string& root, absl::string_view request_path);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_FILE_SERVER_H_
