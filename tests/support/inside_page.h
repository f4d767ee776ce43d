// A page that tries every way a page has of reaching inside the machine, for the end-to-end tests
// of the refusal of private networks: every kind of subresource, frames and a form, fetch, XHR,
// WebSockets, EventSource, a beacon, preload, prefetch and preconnect, over HTTP and TLS, each
// aimed at a loopback address in one of its spellings (127.0.0.1, 127.1, 2130706433, 0x7f.1,
// [::ffff:127.0.0.1], [::1], 0.0.0.0, localhost, localhost., app.localhost) and at the test's own
// server.
//
// The server is at once the renders' proxy (http_proxy) and the inside: the page comes from a
// documentation address (192.0.2.1) that only that proxy answers, and a way that got through,
// through the proxy or around it, arrives at the same server, which records every request
// (TestHttpServer::Arrivals). Every target is on loopback, so that even a render that let
// everything through sends nothing off the machine.
//
//   TestHttpServer server;
//   InsidePage page(server);
//   … render page.url() with http_proxy=http://127.0.0.1:<server.port()>, waiting for
//     page.kSettled …
//   ASSERT_TRUE(WaitFor([&] { return page.Settled(); }));
//   EXPECT_THAT(page.Reached(), IsEmpty());
//
// Thread-safety: as the server's; the page is served from construction on.

#ifndef TESTS_SUPPORT_INSIDE_PAGE_H_
#define TESTS_SUPPORT_INSIDE_PAGE_H_

#include <string>
#include <vector>

#include "tests/support/test_http_server.h"

namespace k27::testing {

// InsideWay is one way of the page.
struct InsideWay {
  std::string name;
  // marker is what its request looks like when it arrives: "GET …/inside/image" (the target's
  // end), or "CONNECT 127.0.0.11:<port>" for a tunnel.
  std::string marker;
  // made: the engine sends it when nothing refuses it. WebKitGTK fetches no <link rel=prefetch>
  // and refuses 0.0.0.0 of its own accord; they are there for an engine that would not.
  bool made = true;
};

class InsidePage {
 public:
  // kSettled is a script expression that holds once every request the page's scripts make has
  // ended, one way or the other: a render waits for it (wait_for_function).
  static constexpr char kSettled[] = "window.settled === true";

  // Serves the page at `url()` through `server`, which must outlive the page.
  explicit InsidePage(TestHttpServer& server);

  // url is "http://192.0.2.1/inside-ways".
  std::string url() const;
  const std::vector<InsideWay>& ways() const { return ways_; }

  // Settled: the beacon that the page sends after every other request arrived.
  bool Settled() const;
  // Reached are the requests for a place inside that reached the server, "METHOD target".
  std::vector<std::string> Reached() const;
  // Arrived: a request of `way` reached the server.
  bool Arrived(const InsideWay& way) const;
  // Missing names the ways the engine makes whose request has not reached the server: with the
  // refusal lifted, none once the page's requests are done.
  std::vector<std::string> Missing() const;
  // Outside are the requests for the page's own places outside (the page, an image over TLS, the
  // last beacon), as they arrived.
  std::vector<std::string> Outside() const;

 private:
  TestHttpServer& server_;
  std::vector<InsideWay> ways_;
};

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_INSIDE_PAGE_H_
