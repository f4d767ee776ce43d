// The egress point against a real local origin, with a network of the test's own below it: the
// names resolve to what each case says (documentation addresses for the outside, private and
// loopback ones for the inside), and the connections to those addresses go to servers on
// 127.0.0.1. The inside is served too, by `inside_`, so that a request let through by mistake
// would arrive there: each refusal is shown by the request that never came.

#include "helpers/web_render/egress/egress_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/egress/internal/peer_owner.h"
#include "helpers/web_render/egress/testing/fake_network.h"
#include "helpers/web_render/egress/testing/raw_origin.h"
#include "tests/support/test_util.h"

namespace k27::web_render::egress {
namespace {

using ::k27::testing::WaitFor;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeNetwork;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RawOrigin;

// LoopThread runs a GLib loop of its own, as the helper's main thread does.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    Run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Run runs `task` in the loop and returns when it has.
  template <typename Task>
  auto Run(Task task) -> decltype(task()) {
    using Result = decltype(task());
    std::packaged_task<Result()> packaged(std::move(task));
    std::future<Result> result = packaged.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) {
          (*static_cast<std::packaged_task<Result()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        &packaged);
    return result.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Client is the engine's side: a blocking connection to the egress point.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval bound = {.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // ReadResponse reads one response: its head, then the body its Content-Length or chunked coding
  // delimits, else what comes until the end. A 1xx, 204 or 304 has none, nor has a 2xx with
  // `bodiless` (the answer to a HEAD or a CONNECT). "" when the connection ended before any byte
  // of it.
  std::string ReadResponse(bool bodiless = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return std::exchange(buffer_, "");
    }
    const std::string head = buffer_.substr(0, end + 4);
    const std::string status = head.substr(9, 3);
    size_t length = 0;
    size_t total = end + 4;
    if (status[0] == '1' || status == "204" || status == "304" || (bodiless && status[0] == '2')) {
    } else if (absl::StrContains(head, "Transfer-Encoding: chunked")) {
      // The last chunk, then the trailer section up to its empty line.
      size_t last = std::string::npos;
      size_t trailers_end = std::string::npos;
      while ((last = buffer_.find("\r\n0\r\n", end)) == std::string::npos ||
             (trailers_end = buffer_.find("\r\n\r\n", last + 2)) == std::string::npos) {
        if (!ReadMore()) break;
      }
      total = trailers_end == std::string::npos ? buffer_.size() : trailers_end + 4;
    } else if (const size_t field = head.find("Content-Length: "); field != std::string::npos) {
      EXPECT_TRUE(
          absl::SimpleAtoi(head.substr(field + 16, head.find("\r\n", field) - field - 16), &length))
          << head;
      while (buffer_.size() < end + 4 + length && ReadMore()) {
      }
      total = std::min(buffer_.size(), end + 4 + length);
    } else {
      while (ReadMore()) {
      }
      total = buffer_.size();
    }
    std::string response = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return response;
  }
  // ReadExactly reads `count` bytes.
  std::string ReadExactly(size_t count) {
    while (buffer_.size() < count && ReadMore()) {
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, bytes.size());
    return bytes;
  }
  // Ended says whether the other end closed with nothing more sent.
  bool Ended() { return buffer_.empty() && !ReadMore() && buffer_.empty(); }

 private:
  bool ReadMore() {
    char chunk[16 * 1024];
    const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::string Get(const std::string& url, const std::string& host) {
  return absl::StrCat("GET ", url, " HTTP/1.1\r\nHost: ", host, "\r\n\r\n");
}

std::string Body(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

EgressOptions WithProxy(std::string proxy, std::vector<std::string> bypass = {}) {
  EgressOptions options;
  options.proxy = std::move(proxy);
  options.proxy_bypass = std::move(bypass);
  return options;
}

constexpr char kOutside[] = "203.0.113.10";
constexpr char kOutsideV6[] = "2001:db8::10";
constexpr char kInside[] = "10.0.0.7";

class EgressProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = std::make_shared<FakeNetwork>();
    for (uint16_t port : {80, 443, 8080}) {
      network_->Route(kOutside, port, origin_.port());
      network_->Route(kOutsideV6, port, origin_.port());
      for (const char* inside : {kInside, "127.0.0.1", "::ffff:10.0.0.7", "64:ff9b::a00:7",
                                 "2002:a00:7::", "0.0.0.0", "169.254.169.254"}) {
        network_->Route(inside, port, inside_.port());
      }
    }
    network_->Answer("public.test", {EgressNetwork::Addresses{kOutside}});
    network_->Answer("v6.test", {EgressNetwork::Addresses{kOutsideV6}});
    network_->Answer("both.test", {EgressNetwork::Addresses{kOutsideV6, kOutside}});
    network_->Answer("inside.test", {EgressNetwork::Addresses{kInside}});
    network_->Answer("mixed.test", {EgressNetwork::Addresses{kOutside, kInside}});
    network_->Answer("mapped.test", {EgressNetwork::Addresses{"::ffff:10.0.0.7"}});
    network_->Answer("nat64.test", {EgressNetwork::Addresses{"64:ff9b::a00:7"}});
    network_->Answer("sixtofour.test", {EgressNetwork::Addresses{"2002:a00:7::"}});
    network_->Answer("dark.test", {EgressNetwork::Addresses{"203.0.113.99"}});
  }

  void TearDown() override {
    loop_.Run([this] { egress_.reset(); });
    // Every connection has ended and let go of the network: nothing is left behind.
    EXPECT_TRUE(WaitFor([this] { return network_.use_count() == 1; }));
  }

  void Start(EgressOptions options = {}) {
    absl::StatusOr<std::unique_ptr<EgressProxy>> started =
        loop_.Run([&] { return EgressProxy::Start(std::move(options), network_); });
    ASSERT_TRUE(started.ok()) << started.status();
    egress_ = *std::move(started);
  }

  std::optional<absl::Status> FailureFor(const std::string& host) {
    return loop_.Run([&] { return egress_->FailureFor(host); });
  }

  // Exchange sends one request on a connection of its own and reads the response.
  std::string Exchange(const std::string& request) {
    Client client(egress_->port());
    EXPECT_TRUE(client.connected());
    client.Send(request);
    return client.ReadResponse(absl::StartsWith(request, "CONNECT") ||
                               absl::StartsWith(request, "HEAD"));
  }

  RawOrigin origin_;
  RawOrigin inside_;
  std::shared_ptr<FakeNetwork> network_;
  LoopThread loop_;
  std::unique_ptr<EgressProxy> egress_;
};

TEST_F(EgressProxyTest, PlainRequestsByVerdict) {
  Start();
  struct Case {
    std::string url;
    std::string host;     // as the URL has it
    std::string refusal;  // empty: served by the origin
  } cases[] = {
      {"http://public.test/a", "public.test", ""},
      {"http://Public.TEST./b", "public.test", ""},
      {"http://203.0.113.10:8080/c", "203.0.113.10", ""},
      {"http://[2001:db8::10]/d", "2001:db8::10", ""},
      {"http://v6.test/e", "v6.test", ""},
      {"http://both.test/f", "both.test", ""},
      {"http://inside.test/", "inside.test", "inside.test (10.0.0.7), a private address"},
      {"http://mixed.test/", "mixed.test", "mixed.test (10.0.0.7), a private address"},
      {"http://mapped.test/", "mapped.test", "(::ffff:10.0.0.7), a private address"},
      {"http://nat64.test/", "nat64.test", "(64:ff9b::a00:7), a private address"},
      {"http://sixtofour.test/", "sixtofour.test", "(2002:a00:7::), a private address"},
      {"http://nowhere.test/", "nowhere.test",
       "nowhere.test: the name does not resolve (Name or service not known)"},
      {"http://10.0.0.7/", "10.0.0.7", "10.0.0.7, a private address"},
      {"http://127.0.0.1/", "127.0.0.1", "127.0.0.1, a loopback address"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", "a loopback address"},
      {"http://0.0.0.0/", "0.0.0.0", "0.0.0.0, an unspecified address"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254", "a link-local address"},
      {"http://app.localhost/", "app.localhost", "app.localhost (127.0.0.1), a loopback address"},
      {"http://localhost./", "localhost", "a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string response = Exchange(Get(c.url, c.host));
    const std::optional<absl::Status> failure = FailureFor(c.host);
    if (c.refusal.empty()) {
      EXPECT_THAT(response, HasSubstr("HTTP/1.1 200 OK\r\n"));
      EXPECT_EQ(Body(response), c.url.substr(c.url.find('/', 7)));
      EXPECT_EQ(failure, std::nullopt);
      continue;
    }
    // No answer at all: the engine sees a network error, never a page.
    EXPECT_EQ(response, "");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), absl::StatusCode::kPermissionDenied);
    EXPECT_THAT(std::string(failure->message()), HasSubstr(c.refusal));
  }
  EXPECT_EQ(inside_.Connections(), 0);
  // The origin got each request in origin form with its own Host.
  ASSERT_EQ(origin_.Requests().size(), 6u);
  EXPECT_EQ(origin_.Requests()[0].head, "GET /a HTTP/1.1\r\nHost: public.test\r\n\r\n");
  // Names under localhost are loopback by definition: nobody was asked.
  EXPECT_THAT(network_->Lookups(), Not(Contains(HasSubstr("localhost"))));
}

TEST_F(EgressProxyTest, RebindingReachesTheCheckedAddressOnly) {
  network_->Answer("rebind.test",
                   {EgressNetwork::Addresses{kOutside}, EgressNetwork::Addresses{"127.0.0.1"}});
  network_->Answer("rebind-first.test",
                   {EgressNetwork::Addresses{"127.0.0.1"}, EgressNetwork::Addresses{kOutside}});
  Start();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(Exchange(Get("http://rebind.test/r", "rebind.test")), HasSubstr(" 200 OK"));
    EXPECT_EQ(Exchange(Get("http://rebind-first.test/r", "rebind-first.test")), "");
    EXPECT_EQ(Exchange("CONNECT rebind-first.test:443 HTTP/1.1\r\n\r\n"), "");
  }
  // Each name was asked once; every connection went to the address of that one answer.
  EXPECT_THAT(network_->Lookups(), ElementsAre("rebind.test", "rebind-first.test"));
  EXPECT_EQ(inside_.Connections(), 0);
  EXPECT_EQ(origin_.Requests().size(), 3u);
}

TEST_F(EgressProxyTest, TunnelsByVerdict) {
  Start();
  {
    Client client(egress_->port());
    client.Send("CONNECT public.test:443 HTTP/1.1\r\nHost: public.test:443\r\n\r\n");
    EXPECT_EQ(client.ReadResponse(/*bodiless=*/true),
              "HTTP/1.1 200 Connection established\r\n\r\n");
    // Whatever goes through is the engine's own (TLS in life): here a request to the origin.
    client.Send(Get("/through", "public.test"));
    EXPECT_EQ(Body(client.ReadResponse()), "/through");
  }
  // A tunnel that cannot be had gets no answer (an engine would take one for the origin's): the
  // connection closes, and the egress point keeps why.
  struct Case {
    std::string authority;
    absl::StatusCode code;
    std::string failure;
  } cases[] = {
      {"inside.test:443", absl::StatusCode::kPermissionDenied,
       "inside.test (10.0.0.7), a private address"},
      {"[::1]:443", absl::StatusCode::kPermissionDenied, "::1, a loopback address"},
      {"nowhere.test:443", absl::StatusCode::kPermissionDenied, "the name does not resolve"},
      {"dark.test:443", absl::StatusCode::kUnavailable,
       "web-render cannot connect to dark.test (203.0.113.99): connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(Exchange(absl::StrCat("CONNECT ", c.authority, " HTTP/1.1\r\n\r\n")), "");
    const std::string host = c.authority.substr(0, c.authority.rfind(':'));
    std::optional<absl::Status> failure = FailureFor(host);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_THAT(std::string(failure->message()), HasSubstr(c.failure));
  }
  EXPECT_EQ(inside_.Connections(), 0);
}

TEST_F(EgressProxyTest, KeepsConnectionsForTheNextRequest) {
  Start();
  Client client(egress_->port());
  for (const char* path : {"/one", "/two"}) {
    client.Send(Get(absl::StrCat("http://public.test", path), "public.test"));
    EXPECT_EQ(Body(client.ReadResponse()), path);
  }
  client.Send(Get("http://v6.test/three", "v6.test"));
  EXPECT_EQ(Body(client.ReadResponse()), "/three");
  // One connection to the origin for the two requests to one place, another for the next place.
  EXPECT_THAT(network_->Connects(), ElementsAre("203.0.113.10:80", "[2001:db8::10]:80"));
  EXPECT_EQ(origin_.Connections(), 2);
}

TEST_F(EgressProxyTest, AnAddressThatNeverAnswersGivesWayToTheNext) {
  network_->Stall("2001:db8::99", 80);
  network_->Answer("dropped-v6.test", {EgressNetwork::Addresses{"2001:db8::99", kOutside}});
  Start();
  EXPECT_EQ(Body(Exchange(Get("http://dropped-v6.test/next", "dropped-v6.test"))), "/next");
  EXPECT_THAT(network_->Connects(), ElementsAre("[2001:db8::99]:80", "203.0.113.10:80"));
}

TEST_F(EgressProxyTest, BodiesPassWhole) {
  origin_.Reply("/chunked",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: t\r\n\r\n");
  origin_.Reply("/length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  origin_.Reply("/nocontent", "HTTP/1.1 204 No Content\r\n\r\n");
  origin_.Reply("/notmodified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n");
  origin_.Reply("/continue",
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  origin_.Reply("/untilclose", "HTTP/1.1 200 OK\r\n\r\nto the end", /*close=*/true);
  Start();
  struct Case {
    std::string request;
    std::string sent_body;  // as the origin must see it
    std::string response;   // as the engine must see it
    bool bodiless;
  } cases[] = {
      {"POST http://public.test/length HTTP/1.1\r\nHost: public.test\r\nContent-Length: 5\r\n\r\n"
       "12345",
       "12345", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST http://public.test/length HTTP/1.1\r\nHost: public.test\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false},
      {Get("http://public.test/chunked", "public.test"), "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n"
       "0\r\nTrailer: t\r\n\r\n",
       false},
      {"HEAD http://public.test/length HTTP/1.1\r\nHost: public.test\r\n\r\n", "",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true},
      {Get("http://public.test/nocontent", "public.test"), "", "HTTP/1.1 204 No Content\r\n\r\n",
       true},
      {Get("http://public.test/notmodified", "public.test"), "",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", true},
      {Get("http://public.test/continue", "public.test"), "",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
  };
  // All on one connection: each body must end exactly where it does for the next to be read.
  Client client(egress_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = origin_.Requests().size();
    client.Send(c.request);
    std::string response = client.ReadResponse(c.bodiless);
    if (absl::StartsWith(response, "HTTP/1.1 100")) response += client.ReadResponse();
    EXPECT_EQ(response, c.response);
    ASSERT_EQ(origin_.Requests().size(), before + 1);
    EXPECT_EQ(origin_.Requests().back().body, c.sent_body);
  }
  // A body that ends with its connection ends the engine's too.
  client.Send(Get("http://public.test/untilclose", "public.test"));
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end");
  EXPECT_TRUE(client.Ended());
}

TEST_F(EgressProxyTest, WebSocketSwitchesAndSplices) {
  Start();
  Client client(egress_->port());
  client.Send(
      "GET ws://public.test/socket HTTP/1.1\r\nHost: public.test\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(
      client.ReadResponse(/*bodiless=*/true),
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  client.Send("frames either way");
  EXPECT_EQ(client.ReadExactly(17), "frames either way");
  ASSERT_EQ(origin_.Requests().size(), 1u);
  EXPECT_EQ(origin_.Requests()[0].head,
            "GET /socket HTTP/1.1\r\nHost: public.test\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\nConnection: Upgrade\r\n\r\n");
}

TEST_F(EgressProxyTest, WhatIsNoProxyRequestGets400) {
  Start();
  for (const char* request : {
           "GET /origin-form HTTP/1.1\r\nHost: public.test\r\n\r\n",
           "GET https://public.test/ HTTP/1.1\r\n\r\n",
           "POST http://public.test/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: "
           "chunked\r\n\r\n",
           "GET http://user@public.test/ HTTP/1.1\r\n\r\n",
           "CONNECT public.test HTTP/1.1\r\n\r\n",
           "NOT A REQUEST\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    EXPECT_THAT(Exchange(request), ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
  EXPECT_THAT(network_->Lookups(), IsEmpty());
  EXPECT_THAT(network_->Connects(), IsEmpty());
}

TEST_F(EgressProxyTest, RequestProxyGetsTheCheckedAddress) {
  RawOrigin upstream;
  network_->Answer("proxy.test", {EgressNetwork::Addresses{"198.51.100.7"}});
  network_->Answer("direct.test", {EgressNetwork::Addresses{kOutside}});
  network_->Route("198.51.100.7", 3128, upstream.port());
  Start(WithProxy("http://user:p%40ss@proxy.test:3128", {"direct.test"}));
  EXPECT_EQ(Body(Exchange(Get("http://public.test:8080/x", "public.test:8080"))), "/x");
  EXPECT_EQ(Exchange("CONNECT public.test:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(Exchange(Get("http://inside.test/", "inside.test")), "");
  EXPECT_EQ(Body(Exchange(Get("http://direct.test/d", "direct.test"))), "/d");
  // The proxy is named the address checked, never the name, with its credentials.
  const std::string credentials = "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n";
  ASSERT_EQ(upstream.Requests().size(), 2u);
  EXPECT_EQ(upstream.Requests()[0].head,
            absl::StrCat("GET http://203.0.113.10:8080/x HTTP/1.1\r\nHost: public.test:8080\r\n",
                         credentials, "\r\n"));
  EXPECT_EQ(upstream.Requests()[1].head,
            absl::StrCat("CONNECT 203.0.113.10:443 HTTP/1.1\r\nHost: 203.0.113.10:443\r\n",
                         credentials, "\r\n"));
  // The host to bypass it went straight to the origin.
  ASSERT_EQ(origin_.Requests().size(), 1u);
  EXPECT_EQ(origin_.Requests()[0].request_line, "GET /d HTTP/1.1");
  EXPECT_EQ(inside_.Connections(), 0);
}

TEST_F(EgressProxyTest, RequestProxyInsideIsRefused) {
  RawOrigin upstream;
  network_->Answer("inside-proxy.test", {EgressNetwork::Addresses{"10.0.0.9"}});
  network_->Route("10.0.0.9", 3128, upstream.port());
  network_->Route("127.0.0.1", upstream.port(), upstream.port());
  struct Case {
    std::string proxy;
    std::string refusal;
  } cases[] = {
      {absl::StrCat("http://127.0.0.1:", upstream.port()), "127.0.0.1, a loopback address"},
      {"socks5://inside-proxy.test:3128", "inside-proxy.test (10.0.0.9), a private address"},
      {"http://localhost:3128", "localhost (127.0.0.1), a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    Start(WithProxy(c.proxy));
    EXPECT_EQ(Exchange(Get("http://public.test/", "public.test")), "");
    EXPECT_EQ(Exchange("CONNECT public.test:443 HTTP/1.1\r\n\r\n"), "");
    std::optional<absl::Status> failure = FailureFor("public.test");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), absl::StatusCode::kPermissionDenied);
    EXPECT_THAT(std::string(failure->message()), HasSubstr("the request's proxy: "));
    EXPECT_THAT(std::string(failure->message()), HasSubstr(c.refusal));
    loop_.Run([this] { egress_.reset(); });
  }
  EXPECT_EQ(upstream.Connections(), 0);
  EXPECT_EQ(origin_.Connections(), 0);
}

TEST_F(EgressProxyTest, SystemProxyIsTheOperatorsAndTargetsAreStillChecked) {
  RawOrigin upstream;
  network_->Route("127.0.0.1", upstream.port(), upstream.port());
  network_->SetSystemProxies(
      {"https://unspoken.test:443", absl::StrCat("http://127.0.0.1:", upstream.port())});
  Start();
  EXPECT_EQ(Body(Exchange(Get("http://public.test/s", "public.test"))), "/s");
  EXPECT_EQ(Exchange(Get("http://inside.test/", "inside.test")), "");
  ASSERT_EQ(upstream.Requests().size(), 1u);
  EXPECT_EQ(upstream.Requests()[0].request_line, "GET http://203.0.113.10/s HTTP/1.1");
  EXPECT_THAT(network_->ProxyLookups(), Contains("http://public.test:80"));
  EXPECT_EQ(inside_.Connections(), 0);
}

TEST_F(EgressProxyTest, SocksProxyGetsTheCheckedAddress) {
  RawOrigin socks(RawOrigin::Kind::kSocks5);
  network_->Answer("socks.test", {EgressNetwork::Addresses{"198.51.100.8"}});
  network_->Route("198.51.100.8", 1080, socks.port());
  Start(WithProxy("socks5://who:pw@socks.test"));
  EXPECT_EQ(Body(Exchange(Get("http://public.test/p", "public.test"))), "/p");
  EXPECT_EQ(Body(Exchange(Get("http://v6.test/q", "v6.test"))), "/q");
  EXPECT_EQ(Exchange(Get("http://inside.test/", "inside.test")), "");
  EXPECT_THAT(socks.SocksRequests(), ElementsAre("who@203.0.113.10:80", "who@[2001:db8::10]:80"));
  ASSERT_EQ(socks.Requests().size(), 2u);
  EXPECT_EQ(socks.Requests()[0].request_line, "GET /p HTTP/1.1");
}

TEST_F(EgressProxyTest, ServesOnlyTheEnginesUser) {
  EgressOptions options;
  options.engine_uid = getuid() + 1;
  Start(options);
  Client client(egress_->port());
  ASSERT_TRUE(client.connected());
  client.Send(Get("http://public.test/", "public.test"));
  EXPECT_TRUE(client.Ended());
  EXPECT_THAT(network_->Lookups(), IsEmpty());
}

TEST_F(EgressProxyTest, EndsEveryConnectionWhenDestroyed) {
  Start();
  Client idle(egress_->port());
  idle.Send(Get("http://public.test/idle", "public.test"));
  EXPECT_EQ(Body(idle.ReadResponse()), "/idle");
  Client tunnel(egress_->port());
  tunnel.Send("CONNECT public.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(tunnel.ReadResponse(/*bodiless=*/true), "HTTP/1.1 200 Connection established\r\n\r\n");
  loop_.Run([this] { egress_.reset(); });
  EXPECT_TRUE(idle.Ended());
  EXPECT_TRUE(tunnel.Ended());
}

TEST(LoopbackPeerOwner, IsThisProcesssUser) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  for (auto owner : {LoopbackPeerOwner, PeerOwnerFromNetlink, PeerOwnerFromProc}) {
    absl::StatusOr<uid_t> uid = owner(accepted);
    ASSERT_TRUE(uid.ok()) << uid.status();
    EXPECT_EQ(*uid, getuid());
  }
  // The listener has no peer to ask about.
  EXPECT_FALSE(LoopbackPeerOwner(listener).ok());
  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace k27::web_render::egress
