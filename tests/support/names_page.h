// Names for the end-to-end tests of the refusal of private networks: a hosts file of the test's
// own, which the programs it starts see as /etc/hosts in a mount namespace of their own, and a
// page whose requests go to names that resolve inside, to a name that resolves nowhere, and to a
// name whose answer changes between two lookups.
//
// The namespace's /etc/nsswitch.conf has the system resolve names from that hosts file alone, so
// that no DNS query leaves the machine; every name inside resolves to a loopback address, so that
// even a program that let them through would send nothing off the machine. As with
// inside_page.h, the test's server is the programs' proxy (http_proxy and https_proxy) and the
// inside at once.
//
//   PrivateHosts hosts;
//   std::optional<std::vector<std::string>> launcher = hosts.Launcher();
//   if (!launcher) GTEST_SKIP() << "no private mount namespace here";
//   NamesPage page(server, hosts);
//   … run *launcher + the program, rendering page.url() and waiting for page.kSettled …
//   EXPECT_THAT(page.Reached(), IsEmpty());
//   EXPECT_TRUE(page.RebindingLedToTheFirstAnswer());
//
// Thread-safety: as the server's; the page is served, and the file written, from construction on.

#ifndef TESTS_SUPPORT_NAMES_PAGE_H_
#define TESTS_SUPPORT_NAMES_PAGE_H_

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_http_server.h"

namespace k27::testing {

class PrivateHosts {
 public:
  // Writes its files into a folder of its own under the temporary folder, gone with it.
  PrivateHosts();
  PrivateHosts(const PrivateHosts&) = delete;
  PrivateHosts& operator=(const PrivateHosts&) = delete;
  ~PrivateHosts();

  // Write replaces the hosts file's text in place: the mount shows the same file.
  void Write(const std::string& text) const;

  // Launcher is the command that runs a program (its path and arguments appended) with these
  // files in place; nullopt where this process may not make a mount namespace.
  std::optional<std::vector<std::string>> Launcher() const;

 private:
  std::string dir_;
  std::string hosts_;
  std::string nsswitch_;
};

class NamesPage {
 public:
  // kSettled holds once every request of the page's scripts has ended.
  static constexpr char kSettled[] = "window.settled === true";
  // The names: page.test and rebind.test (at first) answer documentation addresses, which only
  // the proxy answers; loop.test and loop6.test loopback, mixed.test both kinds; nowhere.test
  // nothing.
  //
  // Serves the page through `server` and writes the names into `hosts`; both must outlive it.
  NamesPage(TestHttpServer& server, const PrivateHosts& hosts);

  // url is "http://page.test/outside/names".
  std::string url() const;
  // InsideUrl is the URL of a page on loop.test, a name of loopback.
  std::string InsideUrl() const;

  // Reached are the requests for a place inside that reached the server, "METHOD target".
  std::vector<std::string> Reached() const;
  // RebindingLedToTheFirstAnswer: both requests for rebind.test, the second asked for after its
  // answer changed to loopback, reached the proxy as requests for its first address.
  bool RebindingLedToTheFirstAnswer() const;
  // Missing names the requests that, with nothing refused, the engine makes of the names inside
  // (handing the names to the proxy), and that have not reached the server.
  std::vector<std::string> Missing() const;

 private:
  TestHttpServer& server_;
};

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_NAMES_PAGE_H_
