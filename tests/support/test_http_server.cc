/*
 * Runs an httplib server on loopback that answers from a table of routes and keeps a record of
 * what came. Each request is first noted in `arrivals_` by the pre-routing handler; a GET or POST
 * then goes through Dispatch to the route stored for its exact path, which notes it in `record_`
 * and fills the response. Tests change routes and read both records while requests run, so these
 * share `mutex_`. The same mutex guards `stopping_`, which wakes delayed and hanging answers so
 * that the destructor can join the server's thread.
 */
#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "k27/logging.h"

namespace k27::testing {
namespace {

// The query is rebuilt from httplib's parsed parameters, which are decoded and sorted by name, so
// it is not the raw text: "?b=2&a=1" is recorded as "a=1&b=2".
RecordedRequest ToRecord(const httplib::Request& request) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  record.body = request.body;
  for (const auto& [name, value] : request.params) {
    absl::StrAppend(&record.query, record.query.empty() ? "" : "&", name, "=", value);
  }
  for (const auto& [name, value] : request.headers) {
    // httplib adds these itself; they are not what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  return record;
}

void Apply(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  // set_header adds a field rather than replacing one, so a name listed twice goes out twice.
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, std::string(name))) return value;
  }
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, std::string(name))) ++count;
  }
  return count;
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

TestHttpServer::TestHttpServer(const TlsIdentity& identity)
    : server_(std::make_unique<httplib::SSLServer>(identity.certificate_path.c_str(),
                                                   identity.key_path.c_str())),
      scheme_("https") {
  // Checked before Start, so that an unusable certificate or key is reported as such and not as a
  // failure to bind.
  CHECK(server_->is_valid()) << "the test HTTPS server cannot use " << identity.certificate_path;
  Start();
}

void TestHttpServer::Start() {
  // Enough threads for the renders a test runs at once, each with its several connections, all
  // held by slow answers.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Before any route, so that every request is seen, whatever its method.
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        {
          k27::MutexLock lock(&mutex_);
          arrivals_.push_back(ToRecord(request));
        }
        // Unhandled lets httplib go on to the catch-all routes below; a CONNECT ends here, already
        // noted as an arrival.
        if (request.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("no tunnels here", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  });
  // A form's POST goes to the same route, which reads `method` and `body` to tell.
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  });
  // Binding happens on the constructor's thread, so `port_` is set before a caller can ask for
  // Url.
  port_ = server_->bind_to_any_port("127.0.0.1");
  CHECK(port_ > 0) << "the test HTTP server cannot bind 127.0.0.1";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens: connections made before the thread runs wait in its backlog.
}

// The order matters: join waits for the workers, and a worker in a hanging answer returns only
// once `stopping_` is set and signalled. Setting it under the mutex keeps a waiter from missing
// the signal between its test and its wait.
TestHttpServer::~TestHttpServer() {
  {
    k27::MutexLock lock(&mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestHttpServer::Url(std::string_view path) const {
  return absl::StrCat(scheme_, "://127.0.0.1:", port_, std::string(path));
}

void TestHttpServer::Record(RecordedRequest request) {
  k27::MutexLock lock(&mutex_);
  record_.push_back(std::move(request));
}

void TestHttpServer::AddRoute(const std::string& path, Route route) {
  k27::MutexLock lock(&mutex_);
  // A second registration of a path replaces the first; a request already dispatched keeps its
  // copy of the old route.
  routes_[path] = std::move(route);
}

// The route is copied out and called without the lock, because routes take `mutex_` themselves (in
// Record, and while waiting) and it is not recursive. An empty Route means that no path matched.
void TestHttpServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  Route route;
  {
    k27::MutexLock lock(&mutex_);
    auto it = routes_.find(request.path);
    if (it != routes_.end()) route = it->second;
  }
  if (route) {
    route(request, response);
    return;
  }
  response.status = 404;
  response.set_content("not found", "text/plain");
}

void TestHttpServer::Serve(const std::string& path, Reply reply) {
  Handle(path, [reply](const RecordedRequest&) { return reply; });
}

void TestHttpServer::Handle(const std::string& path,
                            std::function<Reply(const RecordedRequest&)> handler) {
  AddRoute(path, [this, handler](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record = ToRecord(request);
    // Recorded before the handler and the delay, so a test can see the request while its answer is
    // still held back. The handler runs without the lock and may run on several threads at once.
    Record(record);
    Reply reply = handler(record);
    if (reply.delay > std::chrono::milliseconds(0)) {
      const auto until = std::chrono::steady_clock::now() + reply.delay;
      k27::MutexLock lock(&mutex_);
      // The loop absorbs spurious wake-ups: it ends at the fixed deadline or when the server
      // stops, and the wait releases the mutex so other requests proceed.
      while (!stopping_ && mutex_.WaitUntil(stopping_cv_, until) != std::cv_status::timeout) {
      }
    }
    Apply(reply, response);
  });
}

void TestHttpServer::Redirect(const std::string& path, const std::string& target, int status) {
  Handle(path, [target, status](const RecordedRequest&) {
    return Reply{.status = status,
                 .body = "",
                 .content_type = "text/plain",
                 .headers = {{"Location", target}}};
  });
}

void TestHttpServer::Hang(const std::string& path, std::string first_bytes) {
  // The default 19 bytes gain 1005 spaces; longer text is sent as it is, and the test keeps the
  // unsigned subtraction from wrapping.
  if (first_bytes.size() < 1024) first_bytes.append(1024 - first_bytes.size(), ' ');
  AddRoute(path, [this, first_bytes](const httplib::Request& request, httplib::Response& response) {
    Record(ToRecord(request));
    // httplib compresses text/* answers for clients that accept it, and its compressor holds the
    // bytes back until the body ends, which is never; media types are case-insensitive to the
    // browser but not to that test, so the type is spelt in a way it does not match.
    response.set_chunked_content_provider(
        "Text/html; charset=utf-8", [this, first_bytes](size_t offset, httplib::DataSink& sink) {
          // httplib calls the provider again with the count of bytes sent so far: 0 sends the
          // opening, and the next call, at 1024 or more, blocks its worker thread until the server
          // stops.
          if (offset == 0) return sink.write(first_bytes.data(), first_bytes.size());
          k27::MutexLock lock(&mutex_);
          while (!stopping_) mutex_.Wait(stopping_cv_);
          // False abandons the body without the final chunk, so the client never sees a complete
          // answer.
          return false;
        });
  });
}

// Holds only requests that a route took; a 404 or a CONNECT shows in Arrivals alone.
std::vector<RecordedRequest> TestHttpServer::Requests() const {
  k27::MutexLock lock(&mutex_);
  return record_;
}

std::vector<RecordedRequest> TestHttpServer::RequestsFor(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  // Requests returns a copy, which lives as long as the loop, so moving out of it leaves `record_`
  // intact.
  for (RecordedRequest& request : Requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<RecordedRequest> TestHttpServer::Arrivals() const {
  k27::MutexLock lock(&mutex_);
  return arrivals_;
}

// The address is also given as subjectAltName, where clients look for an IP address, and -nodes
// leaves the key without a passphrase so that the server can load it unattended.
std::optional<TlsIdentity> MakeSelfSignedIdentity(const std::string& dir) {
  TlsIdentity identity{.certificate_path = dir + "/certificate.pem", .key_path = dir + "/key.pem"};
  const std::string command = absl::StrCat(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '",
      identity.key_path, "' -out '", identity.certificate_path, "' 2>/dev/null");
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return identity;
}

int UnusedLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CHECK(fd >= 0) << "socket";
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel choose a free port, which getsockname then reads back.
  address.sin_port = 0;
  CHECK(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) << "bind";
  socklen_t length = sizeof address;
  CHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) << "getsockname";
  close(fd);
  // The port is in network byte order: on a little-endian machine 8080 would read as 36895
  // unconverted.
  return ntohs(address.sin_port);
}

// Only the first line counts, so a file holding ":99" and a newline gives ":99". An unset or empty
// variable, an unreadable file and an empty first line all give nullopt.
std::optional<std::string> SharedTestDisplay() {
  const char* file = std::getenv("K27_TEST_DISPLAY_FILE");
  if (file == nullptr || file[0] == '\0') return std::nullopt;
  std::ifstream in(file);
  std::string display;
  if (!std::getline(in, display) || display.empty()) return std::nullopt;
  return std::string(absl::StripAsciiWhitespace(display));
}

}  // namespace k27::testing
