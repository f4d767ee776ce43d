/*
 * Checks the HTTP/1.x text layer of a proxy: finding the end of a head, parsing it, deciding where
 * its body ends and writing the head anew for the next hop. The tests follow a message on its way,
 * from raw bytes to rewritten text, then turn to the scanner that finds the end of a chunked body.
 * Request builds parsed heads directly, so that targets, framing and rewriting are tested apart
 * from the parser.
 */
#include "helpers/web_render/egress/internal/http_head.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render::egress {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The result counts the bytes up to and including the empty line: 16 of request line, 9 of Host
// and 2 of empty line make 27, with or without a body behind them. Bare newlines count too, 16 + 5
// + 1 = 22. Zero means that the empty line is not complete yet.
TEST(FindHeadEnd, EndsAtTheEmptyLine) {
  struct Case {
    std::string buffer;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27}, {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"HTTP/1.0 200 OK\nA: b\n\nbody", 22},     {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},    {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    EXPECT_EQ(FindHeadEnd(c.buffer), c.end);
  }
}

TEST(ParseRequestHead, ReadsLineAndFields) {
  absl::StatusOr<RequestHead> head = ParseRequestHead(
      "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nX-Two:  v1 \r\nx-two: v2\r\n\r\n");
  ASSERT_TRUE(head.ok()) << head.status();
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "http://a.test/x");
  EXPECT_EQ(head->version, "HTTP/1.1");
  // Names match in either case, values lose the blanks around them, and repeated fields are joined
  // in order with a comma.
  EXPECT_EQ(FieldValue(head->fields, "x-two"), "v1, v2");
  EXPECT_EQ(FieldValue(head->fields, "missing"), std::nullopt);
}

// Each text ends in an empty line, so it is refused for its content and not for being cut short.
// The request line needs exactly three parts, and a line folded under the field before it is
// refused rather than joined to it.
TEST(ParseRequestHead, RefusesWhatIsNoHead) {
  for (const char* text : {
           "GET http://a/ HTTP/1.1 extra\r\n\r\n",
           "GET  HTTP/1.1\r\n\r\n",
           "GET http://a/\r\n\r\n",
           "GET http://a/ HTTP/2.0\r\n\r\n",
           "G(T http://a/ HTTP/1.1\r\n\r\n",
           "GET http://a/ HTTP/1.1\r\nNo-Colon\r\n\r\n",
           "GET http://a/ HTTP/1.1\r\n: empty name\r\n\r\n",
           "GET http://a/ HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
           "GET http://a/ HTTP/1.1\r\nA b: c\r\n\r\n",
           "\r\n",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseRequestHead(text).status().code(), absl::StatusCode::kInvalidArgument);
  }
}

// The reason may be missing or hold spaces. The code must have three digits and not start with 0,
// and a bad field refuses the head even after a good status line.
TEST(ParseResponseHead, StatusLines) {
  struct Case {
    const char* head;
    int status;  // 0: refused
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
      {"HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n", 404, "Not Found"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 101, "Switching Protocols"},
      {"HTTP/1.1 20 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 099 Low\r\n\r\n", 0, ""},
      {"ICY 200 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    absl::StatusOr<ResponseHead> head = ParseResponseHead(c.head);
    if (c.status == 0) {
      EXPECT_EQ(head.status().code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(head.ok()) << head.status();
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->reason, c.reason);
  }
}

RequestHead Request(std::string method, std::string target, HeaderFields fields = {}) {
  return RequestHead{.method = std::move(method),
                     .target = std::move(target),
                     .version = "HTTP/1.1",
                     .fields = std::move(fields)};
}

TEST(ParseProxyTarget, TunnelsAndAbsoluteForms) {
  struct Case {
    const char* method;
    const char* target;
    bool tunnel;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"CONNECT", "example.com:443", true, "", "example.com", 443, ""},
      {"CONNECT", "[::1]:8443", true, "", "::1", 8443, ""},
      {"CONNECT", "WSS.Example.COM.:443", true, "", "wss.example.com", 443, ""},
      {"GET", "http://Example.COM./a?b#frag", false, "http", "example.com", 80, "/a?b"},
      {"GET", "HTTP://h:8080", false, "http", "h", 8080, "/"},
      {"POST", "http://h?x=1", false, "http", "h", 80, "/?x=1"},
      {"GET", "ws://ws.test/socket", false, "ws", "ws.test", 80, "/socket"},
      {"GET", "http://[::ffff:127.0.0.1]:81/", false, "http", "::ffff:127.0.0.1", 81, "/"},
      {"GET", "http://10.0.0.1/", false, "http", "10.0.0.1", 80, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    absl::StatusOr<ProxyTarget> target = ParseProxyTarget(Request(c.method, c.target));
    ASSERT_TRUE(target.ok()) << target.status();
    EXPECT_EQ(target->tunnel, c.tunnel);
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

// CONNECT needs an explicit port from 1 to 65535. Other methods need an absolute URL, since a bare
// path names no origin. Brackets must hold an IPv6 address, which [h] is not.
TEST(ParseProxyTarget, RefusesWhatSuchAProxyIsNeverAsked) {
  const std::pair<const char*, const char*> cases[] = {
      {"CONNECT", "example.com"},
      {"CONNECT", "example.com:0"},
      {"CONNECT", "example.com:65536"},
      {"CONNECT", "example.com:44x"},
      {"GET", "https://h/"},
      {"GET", "/path"},
      {"GET", "http://user:pw@h/"},
      {"GET", "http://[h]/"},
      {"GET", "http://[::1/"},
      {"GET", "http://[::1]x/"},
      {"GET", "http://h%41/"},
      {"GET", "http://:80/"},
      {"GET", "http:///"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ParseProxyTarget(Request(method, target)).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

// ExpectFraming checks a framing against a case: refused, or that body and length.
void ExpectFraming(const absl::StatusOr<Framing>& framing, bool ok, Body body, uint64_t length) {
  if (!ok) {
    EXPECT_EQ(framing.status().code(), absl::StatusCode::kInvalidArgument);
    return;
  }
  // A fatal assertion returns from this helper only, so the caller's loop goes on to its next
  // case.
  ASSERT_TRUE(framing.ok()) << framing.status();
  EXPECT_EQ(framing->body, body);
  EXPECT_EQ(framing->length, length);
}

// Without either field a request has no body, and a length of 0 is reported the same way. Equal
// lengths count as one, so "5, 5" is 5 while "5, 6" is refused. Chunked must be the last coding,
// and a length must be plain digits that fit 64 bits.
TEST(RequestFraming, WhereTheBodyEnds) {
  struct Case {
    HeaderFields fields;
    bool ok;
    Body body;
    uint64_t length;
  } cases[] = {
      {{}, true, Body::kNone, 0},
      {{{"Content-Length", "5"}}, true, Body::kLength, 5},
      {{{"Content-Length", "0"}}, true, Body::kNone, 0},
      {{{"Content-Length", "5, 5"}}, true, Body::kLength, 5},
      {{{"Content-Length", "5"}, {"content-length", "5"}}, true, Body::kLength, 5},
      {{{"Transfer-Encoding", "chunked"}}, true, Body::kChunked, 0},
      {{{"Transfer-Encoding", "gzip, Chunked"}}, true, Body::kChunked, 0},
      // Ambiguous ends, the stuff of request smuggling.
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, false, Body::kNone, 0},
      {{{"Transfer-Encoding", "chunked, gzip"}}, false, Body::kNone, 0},
      {{{"Content-Length", "5, 6"}}, false, Body::kNone, 0},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, false, Body::kNone, 0},
      {{{"Content-Length", "-1"}}, false, Body::kNone, 0},
      {{{"Content-Length", "0x10"}}, false, Body::kNone, 0},
      {{{"Content-Length", ""}}, false, Body::kNone, 0},
      {{{"Content-Length", "99999999999999999999999"}}, false, Body::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.empty() ? "" : c.fields[0].first + ": " + c.fields[0].second);
    ExpectFraming(RequestFraming(Request("POST", "http://h/", c.fields)), c.ok, c.body, c.length);
  }
}

// Method and status come before the fields: an answer to HEAD or a 304 may state a length of 7 and
// carry no body, and waiting for 7 bytes would swallow the next response. Chunked wins over a
// length here, where a request with both is refused.
TEST(ResponseFraming, WhereTheBodyEnds) {
  struct Case {
    const char* method;
    int status;
    HeaderFields fields;
    bool ok;
    Body body;
    uint64_t length;
  } cases[] = {
      {"GET", 200, {{"Content-Length", "7"}}, true, Body::kLength, 7},
      {"HEAD", 200, {{"Content-Length", "7"}}, true, Body::kNone, 0},
      {"GET", 204, {}, true, Body::kNone, 0},
      {"GET", 304, {{"Content-Length", "7"}}, true, Body::kNone, 0},
      {"GET", 100, {}, true, Body::kNone, 0},
      {"GET", 200, {{"Transfer-Encoding", "chunked"}}, true, Body::kChunked, 0},
      {"GET",
       200,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       true,
       Body::kChunked,
       0},
      {"GET", 200, {{"Transfer-Encoding", "gzip"}}, true, Body::kUntilClose, 0},
      {"GET", 200, {}, true, Body::kUntilClose, 0},
      {"GET", 200, {{"Content-Length", "x"}}, false, Body::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.status);
    ResponseHead head{.version = "HTTP/1.1", .status = c.status, .reason = "", .fields = c.fields};
    ExpectFraming(ResponseFraming(head, c.method), c.ok, c.body, c.length);
  }
}

// HTTP/1.1 stays open unless told to close, HTTP/1.0 the other way round. In a list that holds
// both options, close wins.
TEST(KeepsAlive, ByVersionAndConnection) {
  struct Case {
    const char* version;
    HeaderFields fields;
    bool keeps_alive;
  } cases[] = {
      {"HTTP/1.1", {}, true},
      {"HTTP/1.1", {{"Connection", "Close"}}, false},
      {"HTTP/1.1", {{"Connection", "keep-alive, close"}}, false},
      {"HTTP/1.0", {}, false},
      {"HTTP/1.0", {{"Connection", "Keep-Alive"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(KeepsAlive(c.version, c.fields), c.keeps_alive);
  }
}

// Both the usual fields of one hop and those that Connection names, here X-Hop, are dropped. The
// request line shrinks to path and query, while Host keeps its port.
TEST(OriginRequestHead, DropsTheFieldsOfThisHop) {
  RequestHead head = Request("GET", "http://a.test:8080/p?q",
                             {{"Host", "a.test:8080"},
                              {"Connection", "keep-alive, X-Hop"},
                              {"Proxy-Connection", "keep-alive"},
                              {"Proxy-Authorization", "Basic c2VjcmV0"},
                              {"Keep-Alive", "300"},
                              {"TE", "trailers"},
                              {"X-Hop", "1"},
                              {"Upgrade", "h2c"},
                              {"Accept", "*/*"}});
  ProxyTarget target = *ParseProxyTarget(head);
  EXPECT_EQ(OriginRequestHead(head, target, "", {}),
            "GET /p?q HTTP/1.1\r\nHost: a.test:8080\r\nAccept: */*\r\n\r\n");
  // Through an HTTP proxy: the absolute form names the address that was checked.
  EXPECT_EQ(OriginRequestHead(head, target, "203.0.113.5:8080", {{"Proxy-Authorization", "X"}}),
            "GET http://203.0.113.5:8080/p?q HTTP/1.1\r\nHost: a.test:8080\r\nAccept: */*\r\n"
            "Proxy-Authorization: X\r\n\r\n");
}

// Connection may name fields to drop, but not Host or those that frame the body. Without
// Content-Length the five bytes of this body would still follow, and the origin would read them as
// the start of another request.
TEST(OriginRequestHead, ConnectionCannotTakeAwayTheFraming) {
  RequestHead head = Request("POST", "http://a.test/",
                             {{"Host", "a.test"},
                              {"Connection", "host, content-length, transfer-encoding, x-hop"},
                              {"Content-Length", "5"},
                              {"X-Hop", "1"}});
  EXPECT_EQ(OriginRequestHead(head, *ParseProxyTarget(head), "", {}),
            "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\n");
  ResponseHead response{
      .version = "HTTP/1.1",
      .status = 200,
      .reason = "OK",
      .fields = {{"Connection", "Transfer-Encoding"}, {"Transfer-Encoding", "chunked"}}};
  EXPECT_EQ(ClientResponseHead(response, true),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// A missing Host is made from the target: port 80 is left out, and an IPv6 address gets back the
// brackets that ParseProxyTarget took off.
TEST(OriginRequestHead, HostWhenMissingAndUpgrades) {
  struct Case {
    const char* target;
    const char* host_line;
  } cases[] = {
      {"http://a.test/", "Host: a.test\r\n"},
      {"http://a.test:81/", "Host: a.test:81\r\n"},
      {"http://[2001:db8::1]/", "Host: [2001:db8::1]\r\n"},
      {"http://[2001:db8::1]:81/", "Host: [2001:db8::1]:81\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestHead head = Request("GET", c.target);
    EXPECT_THAT(OriginRequestHead(head, *ParseProxyTarget(head), "", {}), HasSubstr(c.host_line));
  }
  RequestHead socket = Request("GET", "ws://ws.test/s",
                               {{"Host", "ws.test"},
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Key", "k"}});
  const std::string head = OriginRequestHead(socket, *ParseProxyTarget(socket), "", {});
  EXPECT_EQ(head,
            "GET /s HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"
            "Connection: Upgrade\r\n\r\n");
}

// The version written is HTTP/1.1 even for an origin of 1.0. The second argument, not the origin's
// Connection field, decides about the client's end: true adds nothing, as HTTP/1.1 stays open by
// default, and false adds close.
TEST(ClientResponseHead, ConnectionOfThisHop) {
  ResponseHead ok{.version = "HTTP/1.0",
                  .status = 200,
                  .reason = "OK",
                  .fields = {{"Content-Length", "2"},
                             {"Connection", "keep-alive"},
                             {"Keep-Alive", "timeout=5"},
                             {"Proxy-Authenticate", "Basic"}}};
  EXPECT_EQ(ClientResponseHead(ok, true), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(ClientResponseHead(ok, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  // A 101 is the exception: its Connection must name Upgrade for the switch to hold, so false does
  // not write close.
  ResponseHead switching{.version = "HTTP/1.1",
                         .status = 101,
                         .reason = "Switching Protocols",
                         .fields = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}};
  EXPECT_EQ(
      ClientResponseHead(switching, false),
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
}

// The scanner reports how many bytes it used and must leave the status line behind the body alone.
// One chunk consists of three bytes that are themselves line ends and must not pass for the end;
// 1a is hexadecimal for 26.
TEST(ChunkedScanner, FindsTheEndInEverySplit) {
  struct Case {
    std::string body;  // the chunked body alone
  } cases[] = {
      {"0\r\n\r\n"},
      {"5\r\nhello\r\n0\r\n\r\n"},
      {"5;name=value\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n"},
      {"1a \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
      {"3\r\n\r\n\n\r\n0\r\nExpires: never\r\nX: y\r\n\r\n"},
  };
  const std::string next = "HTTP/1.1 200 OK\r\n";  // what follows on the connection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string stream = c.body + next;
    // Each position is tried, so breaks fall inside sizes, data, line ends and trailers. For the
    // five bytes of the first case, a split at 2 parts a carriage return from its newline, which
    // the scanner must remember between calls.
    for (size_t split = 0; split <= stream.size(); ++split) {
      ChunkedScanner scanner;
      absl::StatusOr<size_t> first = scanner.Scan(std::string_view(stream).substr(0, split));
      ASSERT_TRUE(first.ok()) << first.status();
      size_t used = *first;
      // If the first part held the whole body, the rest belongs to the next message and is not
      // scanned.
      if (!scanner.done()) {
        absl::StatusOr<size_t> rest = scanner.Scan(std::string_view(stream).substr(split));
        ASSERT_TRUE(rest.ok()) << rest.status();
        used += *rest;
      }
      EXPECT_TRUE(scanner.done()) << split;
      EXPECT_EQ(used, c.body.size()) << split;
    }
    // Byte by byte, as slow connections deliver it.
    ChunkedScanner scanner;
    size_t used = 0;
    for (size_t i = 0; i < stream.size() && !scanner.done(); ++i) {
      used += *scanner.Scan(std::string_view(stream).substr(i, 1));
    }
    EXPECT_EQ(used, c.body.size());
  }
}

// Line ends must be carriage return and newline, which is stricter than FindHeadEnd. The size
// written as 1 and sixteen zeros is 2^64, one more than 64 bits hold.
TEST(ChunkedScanner, RefusesWhatIsNoChunkedBody) {
  for (const char* body : {"x\r\n", "\r\n", "5\r\nhelloX", "5\nhello\r\n", "5\r\nhello\n",
                           "10000000000000000\r\n", "0\r\nA: b\n", "0\r\n\rX", "5;ext\n"}) {
    SCOPED_TRACE(body);
    ChunkedScanner scanner;
    EXPECT_EQ(scanner.Scan(body).status().code(), absl::StatusCode::kInvalidArgument);
  }
  // Three of five bytes is no error, only unfinished, so callers must ask done as well as check
  // the status.
  ChunkedScanner partial;
  ASSERT_TRUE(partial.Scan("5\r\nhel").ok());
  EXPECT_FALSE(partial.done());
}

// Authority writes the port at all times; UrlAuthority leaves out 80. Without brackets the colons
// of an IPv6 address would run into the port.
TEST(Authority, BracketsIpv6) {
  EXPECT_EQ(Authority("a.test", 443), "a.test:443");
  EXPECT_EQ(Authority("2001:db8::1", 80), "[2001:db8::1]:80");
  EXPECT_THAT(Authority("10.0.0.1", 8080), Not(HasSubstr("[")));
  EXPECT_EQ(UrlAuthority("a.test", 80), "a.test");
  EXPECT_EQ(UrlAuthority("2001:db8::1", 80), "[2001:db8::1]");
  EXPECT_EQ(UrlAuthority("a.test", 8080), "a.test:8080");
}

}  // namespace
}  // namespace k27::web_render::egress
