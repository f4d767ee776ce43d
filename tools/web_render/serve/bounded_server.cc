#include "tools/web_render/serve/bounded_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace k27::tools::web_render {
namespace {

// kHeadBytes is what a request's line and header fields may take beyond its body.
constexpr size_t kHeadBytes = 64 * 1024;

// WaitFor polls `fd` for `events` until `deadline`; with `stop_fd`, also returns (false) once that
// is readable. True when `fd` is ready.
bool WaitFor(int fd, short events, absl::Time deadline, int stop_fd = -1) {
  for (;;) {
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) return false;
    pollfd entries[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int timeout =
        static_cast<int>(std::min<int64_t>(absl::ToInt64Milliseconds(left) + 1, 60 * 60 * 1000));
    const int n = poll(entries, stop_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (stop_fd >= 0 && entries[1].revents != 0) return false;
    if (entries[0].revents != 0) return true;
  }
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
// current request's reading and one for its answer's writing, and a byte budget per request.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {}

  // BeginRequest starts the clocks and the budget of the next request.
  void BeginRequest(absl::Time read_deadline) {
    read_deadline_ = read_deadline;
    write_deadline_ = absl::InfiniteFuture();
    writing_ = false;
    failed_ = false;
    budget_ = kHeadBytes + limits_.max_request_bytes;
    in_request_line_ = true;
    questions_ = 0;
  }
  bool buffered() const { return !pending_.empty() || offset_ < size_; }
  // failed tells whether a read of this request ran out of time or budget, or broke: whatever
  // the library answered, the connection is not at the start of a next request.
  bool failed() const { return failed_; }

  bool is_readable() const override { return buffered() || WaitFor(fd_, POLLIN, read_deadline_); }
  bool is_writable() const override {
    return WaitFor(fd_, POLLOUT, writing_ ? write_deadline_ : absl::Now() + limits_.write_timeout);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!pending_.empty()) {
      const size_t n = std::min(size, pending_.size());
      memcpy(ptr, pending_.data(), n);
      pending_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (offset_ >= size_) {
      if (budget_ == 0 || !WaitFor(fd_, POLLIN, read_deadline_)) {
        failed_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = recv(fd_, buffer_, std::min(sizeof(buffer_), budget_), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) failed_ = true;
      if (n <= 0) return n;
      offset_ = 0;
      size_ = static_cast<size_t>(n);
      budget_ -= size_;
    }
    if (!in_request_line_) {
      const size_t n = std::min(size, size_ - offset_);
      memcpy(ptr, buffer_ + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    // The library refuses a request line whose target holds a second '?', which a client sends
    // for a URL parameter with a query of its own (url=http://h/p?x=1); escaped, the '?' reaches
    // the parameter's value as it was sent.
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
  ssize_t write(const char* ptr, size_t size) override {
    if (!writing_) {
      writing_ = true;
      write_deadline_ = absl::Now() + limits_.write_timeout;
    }
    size_t written = 0;
    while (written < size) {
      if (!WaitFor(fd_, POLLOUT, write_deadline_)) return -1;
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
  size_t budget_ = 0;
  char buffer_[16 * 1024];
  size_t offset_ = 0;
  size_t size_ = 0;
  // While the request line is read: the '?' seen in it, and the rest of an escape under way.
  bool in_request_line_ = true;
  int questions_ = 0;
  std::string pending_;
};

// kTooManyConnections is the whole answer to a connection beyond the limit.
constexpr absl::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 67\r\n\r\n"
    "{\"code\":\"UNAVAILABLE\",\"message\":\"too many connections, try again\"}\n";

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
          !WaitFor(sock, POLLIN, first ? start : absl::Now() + limits_.keep_alive, stop_fd_)) {
        break;
      }
      stream.BeginRequest(absl::Now() + limits_.read_timeout);
      bool closed = false;
      if (!process_request(stream, /*close_connection=*/left == 1, closed, nullptr) || closed ||
          stream.failed()) {
        break;
      }
    }
  }
  connections_.fetch_sub(1, std::memory_order_relaxed);
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return true;
}

}  // namespace k27::tools::web_render
