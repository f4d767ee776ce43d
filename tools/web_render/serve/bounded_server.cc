#include "tools/web_render/serve/bounded_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "k27/json_codec.h"
#include "thread/thread/fd_wait.h"
#include "tools/web_render/serve/request_framing.h"

namespace k27::tools::web_render {
namespace {

// kHeadBytes is what a request's line and header fields may take.
constexpr size_t kHeadBytes = 64 * 1024;
// kLingerTime is how long a refused client's further bytes are read and dropped.
constexpr absl::Duration kLingerTime = absl::Seconds(2);
// kRefusedMethod is the method a refused request is given: no route has it.
constexpr char kRefusedMethod[] = "K27-REFUSED";

// WaitFor tells whether `fd` became ready for `event` before `deadline`; with `stop_fd`, a stop
// (that descriptor readable) ends the wait too, as not ready. The server's connections are
// served on plain threads of its own pool, where this blocks in one poll.
bool WaitFor(int fd, thread::FdEvent event, absl::Time deadline, int stop_fd = -1) {
  return thread::WaitForDescriptor(fd, event, deadline, {.cancel_fd = stop_fd}) ==
         thread::FdWaitResult::kReady;
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address;
  socklen_t size = sizeof(address);
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// ConnectionStream is one connection as httplib reads and writes it, with a deadline for the
// current request's reading and one for its answer's writing, a byte budget for its head, and
// the measure of its body's framing.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {}

  // BeginRequest starts the clocks and the head's budget of the next request.
  void BeginRequest(absl::Time read_deadline) {
    read_deadline_ = read_deadline;
    write_deadline_ = absl::InfiniteFuture();
    writing_ = false;
    failed_ = false;
    in_body_ = false;
    head_budget_ = kHeadBytes;
    meter_.reset();
    in_request_line_ = true;
    questions_ = 0;
  }
  // BeginBody says that the head has been read and what follows is a body of `framing`; a
  // chunked one is measured as the library reads it.
  void BeginBody(const BodyFraming& framing) {
    in_body_ = true;
    if (framing.chunked) meter_.emplace(limits_.max_request_bytes);
  }
  // Refuse answers the request at once with the status `why` stands for (413 for
  // RESOURCE_EXHAUSTED, else 400) and its message, and closes the stream for the library: its
  // reads fail and its writes are dropped, so what it goes on to answer goes nowhere.
  void Refuse(const absl::Status& why) {
    if (refused_) return;
    const bool too_large = absl::IsResourceExhausted(why);
    const std::string body =
        Json({{"code", absl::StatusCodeToString(why.code())},
              {"message", std::string(why.message())},
              {"hint", too_large ? "send a smaller body, or start the service with a larger "
                                   "--max-request-bytes"
                                 : "send a body whose length its head tells once"}})
            .dump() +
        "\n";
    const std::string answer =
        absl::StrCat("HTTP/1.1 ", too_large ? "413 Payload Too Large" : "400 Bad Request",
                     "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     "Content-Length: ",
                     body.size(), "\r\n\r\n", body);
    write(answer.data(), answer.size());
    refused_ = true;
    failed_ = true;
  }

  bool buffered() const { return !pending_.empty() || offset_ < size_; }
  // failed tells whether a read of this request ran out of time or budget, or broke, or the
  // request was refused: whatever the library answered, the connection is not at the start of a
  // next request.
  bool failed() const { return failed_; }
  // refused tells whether `Refuse` answered, with the client perhaps still sending.
  bool refused() const { return refused_; }

  bool is_readable() const override {
    return !refused_ && (buffered() || WaitFor(fd_, thread::FdEvent::kReadable, read_deadline_));
  }
  bool is_writable() const override {
    return refused_ || WaitFor(fd_, thread::FdEvent::kWritable,
                               writing_ ? write_deadline_ : absl::Now() + limits_.write_timeout);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (size == 0) return 0;
    if (!pending_.empty()) {
      const size_t n = std::min(size, pending_.size());
      memcpy(ptr, pending_.data(), n);
      pending_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (offset_ >= size_) {
      // The head is bounded by its budget; a body by its framing, which the library follows.
      const size_t room = in_body_ ? sizeof(buffer_) : std::min(sizeof(buffer_), head_budget_);
      if (room == 0 || !WaitFor(fd_, thread::FdEvent::kReadable, read_deadline_)) {
        failed_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = recv(fd_, buffer_, room, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) failed_ = true;
      if (n <= 0) return n;
      offset_ = 0;
      size_ = static_cast<size_t>(n);
      if (!in_body_) head_budget_ -= size_;
    }
    if (in_request_line_) return ReadRequestLine(ptr, size);
    const size_t n = std::min(size, size_ - offset_);
    if (meter_.has_value()) {
      if (absl::Status s = meter_->Take(absl::string_view(buffer_ + offset_, n)); !s.ok()) {
        Refuse(s);
        return -1;
      }
    }
    memcpy(ptr, buffer_ + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (refused_) return static_cast<ssize_t>(size);
    if (!writing_) {
      writing_ = true;
      write_deadline_ = absl::Now() + limits_.write_timeout;
    }
    size_t written = 0;
    while (written < size) {
      if (!WaitFor(fd_, thread::FdEvent::kWritable, write_deadline_)) return -1;
      const ssize_t n = send(fd_, ptr + written, size - written, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return -1;
      written += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const ConnectionLimits& limits_;
  absl::Time read_deadline_ = absl::InfiniteFuture();
  absl::Time write_deadline_ = absl::InfiniteFuture();
  bool writing_ = false;
  bool failed_ = false;
  bool refused_ = false;
  bool in_body_ = false;
  size_t head_budget_ = 0;
  std::optional<ChunkedBodyMeter> meter_;
  // ReadRequestLine passes on the request line. The library refuses a target that holds a second
  // '?', which a client sends for a URL parameter with a query of its own (url=http://h/p?x=1);
  // escaped, that '?' reaches the parameter's value as it was sent.
  ssize_t ReadRequestLine(char* ptr, size_t size) {
    size_t n = 0;
    while (n < size && offset_ < size_ && in_request_line_) {
      const char c = buffer_[offset_++];
      if (c == '\n') in_request_line_ = false;
      if (c == '?' && in_request_line_ && ++questions_ > 1) {
        ptr[n++] = '%';
        pending_ = "3F";
        break;
      }
      ptr[n++] = c;
    }
    return static_cast<ssize_t>(n);
  }

  char buffer_[16 * 1024];
  size_t offset_ = 0;
  size_t size_ = 0;
  // While the request line is read: the '?' seen in it, and the rest of an escape under way.
  bool in_request_line_ = true;
  int questions_ = 0;
  std::string pending_;
};

// TakeFraming is the library's hook between a request's head and its routing: a request whose
// framing is refused is answered at once, before its body is read, and given a method no route
// has, so that nothing behind the server sees it; a request with a body that names no length
// gets the length HTTP/1.1 gives it, 0, so that the library does not read until the client
// closes.
void TakeFraming(httplib::Request& req, ConnectionStream& stream, size_t max_request_bytes) {
  absl::StatusOr<BodyFraming> framing = FramingOf(req.headers, max_request_bytes);
  if (!framing.ok()) {
    stream.Refuse(framing.status());
    req.method = kRefusedMethod;
    return;
  }
  const bool may_have_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (may_have_body && !framing->chunked && !req.has_header("Content-Length")) {
    req.set_header("Content-Length", "0");
  }
  stream.BeginBody(*framing);
}

// Linger reads and drops what a refused client still sends, for a short while, before the
// connection closes: closing with unread bytes would reset the connection, and the client, still
// sending, could lose the answer it was sent.
void Linger(int fd, int stop_fd) {
  shutdown(fd, SHUT_WR);
  const absl::Time until = absl::Now() + kLingerTime;
  char buffer[16 * 1024];
  while (WaitFor(fd, thread::FdEvent::kReadable, until, stop_fd)) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// kTooManyConnections is the whole answer to a connection beyond the limit.
constexpr absl::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 122\r\n\r\n"
    "{\"code\":\"UNAVAILABLE\",\"message\":\"too many connections, try again\",\"hint\":"
    "\"try again in a second, or on another instance\"}\n";

}  // namespace

BoundedServer::BoundedServer(const ConnectionLimits& limits)
    : limits_(limits), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A few threads more than connections, so that a connection beyond the limit is answered at
  // once by a free thread instead of waiting behind the ones served.
  const size_t threads = static_cast<size_t>(limits.max_connections) + 4;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  set_payload_max_length(limits.max_request_bytes);
  set_read_timeout(std::chrono::milliseconds(absl::ToInt64Milliseconds(limits.read_timeout)));
  set_write_timeout(std::chrono::milliseconds(absl::ToInt64Milliseconds(limits.write_timeout)));
}

BoundedServer::~BoundedServer() {
  if (stop_fd_ >= 0) close(stop_fd_);
}

void BoundedServer::BeginStop() {
  const uint64_t one = 1;
  while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  stop();
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  if (connections_.fetch_add(1, std::memory_order_relaxed) >= limits_.max_connections) {
    send(sock, kTooManyConnections.data(), kTooManyConnections.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    ConnectionStream stream(sock, limits_);
    absl::Time start = absl::Now() + limits_.read_timeout;
    for (int left = limits_.keep_alive_requests; left > 0; --left) {
      // The first request has the read time-out to arrive; the next ones the keep-alive time, and
      // none once the server stops.
      const bool first = left == limits_.keep_alive_requests;
      if (!stream.buffered() &&
          !WaitFor(sock, thread::FdEvent::kReadable,
                   first ? start : absl::Now() + limits_.keep_alive, stop_fd_)) {
        break;
      }
      stream.BeginRequest(absl::Now() + limits_.read_timeout);
      bool closed = false;
      const bool served = process_request(
          stream, /*close_connection=*/left == 1, closed,
          [&](httplib::Request& req) { TakeFraming(req, stream, limits_.max_request_bytes); });
      if (!served || closed || stream.failed()) break;
    }
    if (stream.refused()) Linger(sock, stop_fd_);
  }
  connections_.fetch_sub(1, std::memory_order_relaxed);
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return true;
}

}  // namespace k27::tools::web_render
