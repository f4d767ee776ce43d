// The bounded server on loopback, spoken to byte by byte: requests whose head shows that their
// body is too large or cannot be trusted are answered at once, before the body; a chunked body is
// measured as decoded.

#include "tools/web_render/serve/bounded_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/test_util.h"
#include "tools/web_render/serve/loopback_test_util.h"

namespace k27::tools::web_render {
namespace {

using testing::Connect;
using ::testing::HasSubstr;
using testing::ReadAll;

constexpr size_t kMaxBody = 1000;

class BoundedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The read time-out is far longer than a test waits for an answer (ReadAll gives up after
    // 30 s): an answer that came only at the read deadline is no answer here.
    server_ = std::make_unique<BoundedServer>(ConnectionLimits{
        .max_connections = 4,
        .read_timeout = absl::Minutes(5),
        .write_timeout = absl::Seconds(30),
        .max_request_bytes = kMaxBody,
    });
    server_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled_;
      res.set_content(absl::StrCat("got ", req.body.size()), "text/plain");
    });
    server_->Get("/echo", [this](const httplib::Request&, httplib::Response& res) {
      ++handled_;
      res.set_content("got a GET", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(::k27::testing::WaitFor([&] { return server_->is_running(); }));
  }
  void TearDown() override {
    server_->BeginStop();
    serving_.join();
  }

  // Exchange sends `request` on a connection of its own and returns all that came back.
  std::string Exchange(const std::string& request) {
    const int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may stop reading once it has answered
      sent += static_cast<size_t>(n);
    }
    std::string answer = ReadAll(fd);
    close(fd);
    return answer;
  }

  std::unique_ptr<BoundedServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<int> handled_{0};
};

// Chunked spells a chunked body of `sizes` chunks of 'x'.
std::string Chunked(const std::vector<size_t>& sizes) {
  std::string body;
  for (size_t size : sizes)
    absl::StrAppend(&body, absl::Hex(size), "\r\n", std::string(size, 'x'), "\r\n");
  return body + "0\r\n\r\n";
}

TEST_F(BoundedServerTest, BodiesAreBoundedBeforeTheyAreRead) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;  // only a head, for those refused before their body
    std::string status;
    std::string body;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"a body", post + "Content-Length: 10\r\n\r\n" + std::string(10, 'x'), "200 OK", "got 10",
       true},
      {"a body at the limit", post + "Content-Length: 1000\r\n\r\n" + std::string(kMaxBody, 'x'),
       "200 OK", "got 1000", true},
      {"no length: no body, at once", post + "\r\n", "200 OK", "got 0", true},
      {"an announced body over the limit", post + "Content-Length: 1001\r\n\r\n",
       "413 Payload Too Large", "--max-request-bytes", false},
      {"an announced body far over the limit", post + "Content-Length: 3000000000\r\n\r\n",
       "413 Payload Too Large", "\"code\":\"RESOURCE_EXHAUSTED\"", false},
      {"over the limit, waiting for 100-continue",
       post + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n", "413 Payload Too Large",
       "--max-request-bytes", false},
      {"a GET with a body over the limit",
       "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n",
       "413 Payload Too Large", "--max-request-bytes", false},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", "400 Bad Request",
       "\"code\":\"INVALID_ARGUMENT\"", false},
      {"a length that is not a number", post + "Content-Length: 12abc\r\n\r\n", "400 Bad Request",
       "Content-Length", false},
      {"two lengths", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nxxxxx",
       "400 Bad Request", "two different", false},
      {"a length beside chunked",
       post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked({4}),
       "400 Bad Request", "Transfer-Encoding", false},
      {"chunked within the limit", chunked + Chunked({300, 300, 400}), "200 OK", "got 1000", true},
      {"chunked, one byte over the limit", chunked + Chunked({300, 300, 400, 1}),
       "413 Payload Too Large", "--max-request-bytes", false},
      {"chunked, a chunk announced over the limit", chunked + "3E9\r\n", "413 Payload Too Large",
       "--max-request-bytes", false},
      {"chunked, far over the limit", chunked + Chunked(std::vector<size_t>(200, 1000)),
       "413 Payload Too Large", "--max-request-bytes", false},
      {"chunked, a framing line too long",
       chunked + "1;" + std::string(8000, 'e') + "\r\nx\r\n0\r\n\r\n", "400 Bad Request",
       "too long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int handled_before = handled_.load();
    const std::string answer = Exchange(c.request);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + c.status)) << answer;
    EXPECT_THAT(answer, HasSubstr(c.body));
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_EQ(handled_.load() - handled_before, c.handled ? 1 : 0);
  }
}

// A refused request ends its connection; the next one on a new connection is served as before.
TEST_F(BoundedServerTest, ARefusalClosesOnlyItsConnection) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string refused =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\n\r\n"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, refused.data(), refused.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(refused.size()));
  const std::string answer = ReadAll(fd);
  close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413"));
  // What followed the refused head is never read as a request of its own.
  EXPECT_EQ(answer.find("got a GET"), std::string::npos) << answer;
  EXPECT_THAT(Exchange("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("got a GET"));
}

}  // namespace
}  // namespace k27::tools::web_render
