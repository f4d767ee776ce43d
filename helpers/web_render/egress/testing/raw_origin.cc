/*
 * Serves scripted HTTP over plain blocking sockets, with one thread accepting and one more for
 * each connection. Serve first runs the SOCKS handshake if the kind asks for it, then loops: it
 * reads a head, reads the body, records the request and sends the scripted reply. A buffer per
 * connection carries bytes read too far into the next step. The scripts, records and set of open
 * sockets are shared under mutex_, and the destructor shuts the sockets down to wake blocked
 * threads before it joins them.
 */
#include "helpers/web_render/egress/testing/raw_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "k27/logging.h"

namespace k27::web_render::egress::testing {
namespace {

// ReadMore appends what comes next on `fd`; false at its end.
bool ReadMore(int fd, std::string* buffer) {
  char chunk[16 * 1024];
  const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
  if (got <= 0) return false;
  buffer->append(chunk, static_cast<size_t>(got));
  return true;
}

// ReadExactly takes `count` bytes from the start of `buffer`, reading more as needed.
bool ReadExactly(int fd, std::string* buffer, size_t count, std::string* out) {
  // Bytes past `count` stay in `buffer` for the next reader. On failure `out` is left untouched
  // and what did arrive stays in `buffer`.
  while (buffer->size() < count) {
    if (!ReadMore(fd, buffer)) return false;
  }
  *out = buffer->substr(0, count);
  buffer->erase(0, count);
  return true;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<size_t>(put);
  }
}

// Field is the value of the field `name` in `head`, lower case; "" when absent.
std::string Field(const std::string& head, const std::string& name) {
  for (absl::string_view line : absl::StrSplit(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon == absl::string_view::npos) continue;
    if (absl::EqualsIgnoreCase(line.substr(0, colon), name)) {
      return absl::AsciiStrToLower(absl::StripAsciiWhitespace(line.substr(colon + 1)));
    }
  }
  return "";
}

// PathOf is the path of a request target, absolute or not.
std::string PathOf(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  const size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

}  // namespace

RawOrigin::RawOrigin(Kind kind) : kind_(kind) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
  CHECK(listen(listener_, 64) == 0);
  // The address was bound with port 0, so the kernel chose a free port, and getsockname reads it
  // back. The socket is already listening, so clients may connect as soon as the constructor
  // returns.
  socklen_t size = sizeof(address);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RawOrigin::~RawOrigin() {
  std::vector<std::thread> servers;
  {
    k27::MutexLock lock(&mutex_);
    stopping_ = true;
    // Shutdown wakes a thread blocked in recv but leaves the descriptor open; closing it is left
    // to Serve.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no thread can be added to servers_, so the list taken below is
  // complete.
  acceptor_.join();
  {
    k27::MutexLock lock(&mutex_);
    servers = std::move(servers_);
  }
  // Joined without the lock, because Serve takes mutex_ before it ends and would otherwise
  // deadlock with this thread.
  for (std::thread& server : servers) server.join();
  close(listener_);
}

void RawOrigin::Reply(const std::string& path, std::string bytes, bool close) {
  k27::MutexLock lock(&mutex_);
  replies_[path] = Script{std::move(bytes), close};
}

std::vector<RawOrigin::Received> RawOrigin::Requests() const {
  k27::MutexLock lock(&mutex_);
  return received_;
}

int RawOrigin::Connections() const {
  k27::MutexLock lock(&mutex_);
  return connections_;
}

std::vector<std::string> RawOrigin::SocksRequests() const {
  k27::MutexLock lock(&mutex_);
  return socks_;
}

void RawOrigin::Accept() {
  while (true) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    k27::MutexLock lock(&mutex_);
    // Checked under the lock: a connection is either in open_ before the destructor goes through
    // the set, or it sees stopping_ here and is closed at once.
    if (fd < 0 || stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    open_.insert(fd);
    const int connection = ++connections_;
    servers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// Plays the server's side of the SOCKS 5 handshake and records the place asked for. It opens no
// onward connection: after the success reply, Serve answers the tunnel's requests itself, starting
// with whatever is left in `buffer`.
bool RawOrigin::Socks(int fd, std::string* buffer) {
  std::string greeting;
  if (!ReadExactly(fd, buffer, 2, &greeting) || greeting[0] != 5) return false;
  std::string methods;
  // The cast matters where char is signed: a count of 200 would otherwise turn negative and then
  // into a huge size_t.
  if (!ReadExactly(fd, buffer, static_cast<uint8_t>(greeting[1]), &methods)) return false;
  std::string user;
  // Username and password are preferred whenever the client offers them, so that the user can be
  // recorded. Any password is accepted.
  if (methods.find('\x02') != std::string::npos) {
    SendAll(fd, std::string("\x05\x02", 2));
    std::string version, length, password_length, password;
    if (!ReadExactly(fd, buffer, 1, &version) || !ReadExactly(fd, buffer, 1, &length) ||
        !ReadExactly(fd, buffer, static_cast<uint8_t>(length[0]), &user) ||
        !ReadExactly(fd, buffer, 1, &password_length) ||
        !ReadExactly(fd, buffer, static_cast<uint8_t>(password_length[0]), &password)) {
      return false;
    }
    SendAll(fd, std::string("\x01\x00", 2));
  } else {
    SendAll(fd, std::string("\x05\x00", 2));
  }
  std::string request;
  if (!ReadExactly(fd, buffer, 4, &request)) return false;
  std::string place;
  if (request[3] == 1 || request[3] == 4) {
    const bool v6 = request[3] == 4;
    std::string raw;
    if (!ReadExactly(fd, buffer, v6 ? 16 : 4, &raw)) return false;
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(v6 ? AF_INET6 : AF_INET, raw.data(), text, sizeof(text));
    place = v6 ? absl::StrCat("[", text, "]") : text;
  } else if (request[3] == 3) {
    std::string length;
    if (!ReadExactly(fd, buffer, 1, &length) ||
        !ReadExactly(fd, buffer, static_cast<uint8_t>(length[0]), &place)) {
      return false;
    }
  } else {
    return false;
  }
  std::string port;
  if (!ReadExactly(fd, buffer, 2, &port)) return false;
  // The port comes high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
  const int number = (static_cast<uint8_t>(port[0]) << 8) | static_cast<uint8_t>(port[1]);
  {
    k27::MutexLock lock(&mutex_);
    socks_.push_back(absl::StrCat(user.empty() ? "" : user + "@", place, ":", number));
  }
  // The explicit length is needed because the reply contains zero bytes, at the first of which a
  // plain C string would end.
  SendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  return true;
}

void RawOrigin::Serve(int fd, int connection) {
  std::string buffer;
  // A failed handshake skips the loop and goes straight to the cleanup at the end.
  bool serving = kind_ != Kind::kSocks5 || Socks(fd, &buffer);
  while (serving) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, &buffer)) {
        serving = false;
        break;
      }
    }
    if (!serving) break;
    Received request;
    request.connection = connection;
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    request.request_line = request.head.substr(0, request.head.find("\r\n"));
    size_t length = 0;
    if (Field(request.head, "transfer-encoding") == "chunked") {
      size_t last;
      while ((last = buffer.find("0\r\n\r\n")) == std::string::npos ||
             (last != 0 && buffer.compare(last - 2, 2, "\r\n") != 0)) {
        if (!ReadMore(fd, &buffer)) break;
      }
      // The 5 covers "0\r\n\r\n". For "3\r\nabc\r\n0\r\n\r\n", `last` is 8 and the recorded body
      // is all 13 bytes, chunk lines included.
      if (last != std::string::npos) ReadExactly(fd, &buffer, last + 5, &request.body);
    } else if (absl::SimpleAtoi(Field(request.head, "content-length"), &length)) {
      ReadExactly(fd, &buffer, length, &request.body);
    }
    const std::string method = request.request_line.substr(0, request.request_line.find(' '));
    const size_t first = request.request_line.find(' ');
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, which gives the 2 characters "/a".
    const std::string target =
        request.request_line.substr(first + 1, request.request_line.rfind(' ') - first - 1);
    Script script;
    {
      k27::MutexLock lock(&mutex_);
      // Recorded before anything is sent, so a test that has received the reply will find the
      // request. The script is copied so that sending happens without the lock.
      received_.push_back(request);
      const auto found = replies_.find(PathOf(target));
      const std::string path = PathOf(target);
      script = found != replies_.end()
                   ? found->second
                   : Script{absl::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", path.size(),
                                         "\r\n\r\n", path)};
    }
    // The loop simply goes on, so the tunnel's requests are read from the same socket and carry
    // the same connection number.
    if (method == "CONNECT") {
      SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      continue;
    }
    if (Field(request.head, "upgrade") == "websocket") {
      SendAll(
          fd,
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      // Bytes that arrived together with the head are echoed first, since the loop below clears
      // the buffer.
      if (!buffer.empty()) SendAll(fd, buffer);
      while (true) {
        buffer.clear();
        if (!ReadMore(fd, &buffer)) break;
        SendAll(fd, buffer);
      }
      break;
    }
    SendAll(fd, script.bytes);
    if (script.close) break;
  }
  // Erasing and closing under one lock keeps the descriptors in open_ valid; otherwise the
  // destructor could shut down a number already reused by another socket.
  k27::MutexLock lock(&mutex_);
  open_.erase(fd);
  close(fd);
}

}  // namespace k27::web_render::egress::testing
