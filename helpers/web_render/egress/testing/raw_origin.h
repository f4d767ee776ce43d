// A scripted HTTP/1.1 server on 127.0.0.1 for the egress point's tests, at the level of bytes
// the egress point must get right. It records each request as it arrived (its head as sent, its
// body as framed, the connection it came on), answers each path with the bytes the test gives
// (by default a 200 whose body is the path), takes CONNECT (answered 200, then serves the
// tunnel's requests on the same connection) and absolute targets as a proxy does, switches
// protocols when asked (101, then echoes what comes), and speaks SOCKS 5 first when it is one.
//
//   RawOrigin origin;
//   origin.Reply("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
//   … EXPECT_EQ(origin.Requests().at(0).request_line, "GET /chunked HTTP/1.1");
//
// Thread-safety: it serves on threads of its own until destroyed; every member may be called
// from any thread.

#ifndef HELPERS_WEB_RENDER_EGRESS_TESTING_RAW_ORIGIN_H_
#define HELPERS_WEB_RENDER_EGRESS_TESTING_RAW_ORIGIN_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "k27/mutex.h"

namespace k27::web_render::egress::testing {

class RawOrigin {
 public:
  enum class Kind { kHttp, kSocks5 };

  // Received is one request as it arrived.
  struct Received {
    std::string request_line;  // "GET /path HTTP/1.1"
    std::string head;          // the whole head, as sent
    std::string body;          // the body as framed (chunked bodies with their chunk lines)
    int connection = 0;        // which connection, counted from 1
  };

  explicit RawOrigin(Kind kind = Kind::kHttp);
  RawOrigin(const RawOrigin&) = delete;
  RawOrigin& operator=(const RawOrigin&) = delete;
  // Closes every connection and waits for its threads.
  ~RawOrigin();

  uint16_t port() const { return port_; }

  // Reply answers requests for `path` (the path of an absolute target too) with `bytes`; with
  // `close`, the connection ends after them.
  void Reply(const std::string& path, std::string bytes, bool close = false)
      ABSL_LOCKS_EXCLUDED(mutex_);

  std::vector<Received> Requests() const ABSL_LOCKS_EXCLUDED(mutex_);
  // Connections counts the connections accepted so far.
  int Connections() const ABSL_LOCKS_EXCLUDED(mutex_);
  // SocksRequests are the places SOCKS clients asked for, "address:port" (with "user@" when
  // they gave one).
  std::vector<std::string> SocksRequests() const ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  struct Script {
    std::string bytes;
    bool close = false;
  };

  void Accept();
  void Serve(int fd, int connection);
  bool Socks(int fd, std::string* buffer);

  Kind kind_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable k27::Mutex mutex_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::set<int> open_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::thread> servers_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, Script> replies_ ABSL_GUARDED_BY(mutex_);
  std::vector<Received> received_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> socks_ ABSL_GUARDED_BY(mutex_);
  int connections_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace k27::web_render::egress::testing

#endif  // HELPERS_WEB_RENDER_EGRESS_TESTING_RAW_ORIGIN_H_
