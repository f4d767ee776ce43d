// Speaking to a server on loopback byte by byte, for requests no HTTP client would send: a
// connection, and everything the server answers on it until it closes.
//
//   int fd = Connect(port);
//   send(fd, head.data(), head.size(), MSG_NOSIGNAL);
//   std::string answer = ReadAll(fd);
//
// Thread-safety: plain functions.

#ifndef TOOLS_WEB_RENDER_SERVE_LOOPBACK_TEST_UTIL_H_
#define TOOLS_WEB_RENDER_SERVE_LOOPBACK_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace k27::tools::web_render::testing {

// Connect opens a plain TCP connection to 127.0.0.1:`port`, or -1.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ReadAll reads until the peer closes (or 30 s pass).
inline std::string ReadAll(int fd) {
  timeval bound = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace k27::tools::web_render::testing

#endif  // TOOLS_WEB_RENDER_SERVE_LOOPBACK_TEST_UTIL_H_
