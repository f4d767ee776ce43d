// A small HTTP server on 127.0.0.1 for end-to-end tests, on a port the OS chooses.
//
// A test registers what each path answers, points a helper (or a client) at `Url(path)`, and
// afterwards reads which requests arrived and with which header fields:
//
//   k27::testing::TestHttpServer server;
//   server.Serve("/page", {.body = "<p>hello</p>"});
//   server.Redirect("/old", "/page");
//   server.Hang("/slow");                 // sends the headers, then never finishes the body
//   server.Serve("/late.png", {.body = png, .delay = std::chrono::milliseconds(300)});
//   ... render server.Url("/old") ...
//   EXPECT_EQ(server.RequestsFor("/page").at(0).Header("user-agent"), "Agent/1");
//
// The server runs on its own threads from construction to destruction; hanging answers are
// released when it stops.
//
// Thread-safety: registering routes and reading the record may happen while requests are served;
// all members are safe to call from any thread.

#ifndef TESTS_SUPPORT_TEST_HTTP_SERVER_H_
#define TESTS_SUPPORT_TEST_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "k27/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace k27::testing {

// RecordedRequest is one request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  // body is what a POST carried (a form's fields, urlencoded), empty for a GET.
  std::string body;
  // headers as received, names as the client spelled them, in name order (case ignored).
  std::vector<std::pair<std::string, std::string>> headers;

  // Header returns the value of the first field `name` (case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // HeaderCount counts the fields called `name` (case ignored).
  size_t HeaderCount(std::string_view name) const;
};

// Reply is what a path answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // delay holds the answer back that long after the request came, as a slow server would (or
  // until the server stops).
  std::chrono::milliseconds delay{0};
};

// TlsIdentity names the PEM files of a certificate and its private key.
struct TlsIdentity {
  std::string certificate_path;
  std::string key_path;
};

class TestHttpServer {
 public:
  // Starts listening on 127.0.0.1 at a port chosen by the OS. Aborts the test binary when no
  // port can be had.
  TestHttpServer();
  // Starts an HTTPS server with `identity` the same way; `Url` then says https.
  explicit TestHttpServer(const TlsIdentity& identity);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  // Releases hanging answers and stops.
  ~TestHttpServer();

  int port() const { return port_; }
  // Url is "http://127.0.0.1:<port>" + `path` ("https://" for a server with a TlsIdentity).
  std::string Url(std::string_view path) const;

  // Serve answers GET `path` with `reply` every time.
  void Serve(const std::string& path, Reply reply);
  // Handle answers GET (and POST) `path` with what `handler` returns for each request.
  void Handle(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
  // Redirect answers GET `path` with `status` and a Location of `target`.
  void Redirect(const std::string& path, const std::string& target, int status = 302);
  // Hang answers GET `path` with 200, the headers and `first_bytes`, and then never finishes the
  // body (until the server stops). The bytes are padded to 1 KiB, so that a browser that sniffs
  // the content type has seen enough to go on with the response.
  void Hang(const std::string& path, std::string first_bytes = "<html><body>loading");

  // Requests returns every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  // RequestsFor returns the requests for `path`.
  std::vector<RecordedRequest> RequestsFor(std::string_view path) const;
  // Arrivals returns every request that reached the server so far, in order of arrival, whatever
  // its method or target and whether a route answers it or not: a proxy's absolute target
  // ("http://host:port/path", "ws://…") in `path` as it came, a CONNECT with its authority
  // ("127.0.0.1:443") there. A CONNECT is answered 403: the server opens no tunnel.
  std::vector<RecordedRequest> Arrivals() const;

 private:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

  void Record(RecordedRequest request) ABSL_LOCKS_EXCLUDED(mutex_);
  void AddRoute(const std::string& path, Route route) ABSL_LOCKS_EXCLUDED(mutex_);
  void Dispatch(const httplib::Request& request, httplib::Response& response);
  void Start();

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::thread thread_;
  int port_ = 0;

  // A std::mutex underneath (k27/mutex.h): the server's threads are plain threads, and the
  // sanitizer builds must see the lock.
  mutable k27::Mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<RecordedRequest> record_ ABSL_GUARDED_BY(mutex_);
  std::vector<RecordedRequest> arrivals_ ABSL_GUARDED_BY(mutex_);
  // Routes by exact path, added while the server runs. They live in this table, under mutex_,
  // rather than in httplib's own, which may not change while requests are served.
  std::map<std::string, Route> routes_ ABSL_GUARDED_BY(mutex_);
};

// MakeSelfSignedIdentity writes a fresh key and a certificate for 127.0.0.1 signed by that key
// alone (no authority vouches for it) into the folder `dir`, with the openssl command; nullopt
// when it failed.
std::optional<TlsIdentity> MakeSelfSignedIdentity(const std::string& dir);

// UnusedLocalPort returns a port of 127.0.0.1 on which nothing listens (bound, then released).
int UnusedLocalPort();

// SharedTestDisplay returns the DISPLAY value of the shared headless display of the test run, read
// from the file named by K27_TEST_DISPLAY_FILE, or nullopt when there is none.
std::optional<std::string> SharedTestDisplay();

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_TEST_HTTP_SERVER_H_
