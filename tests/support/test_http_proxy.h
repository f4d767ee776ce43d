// A forwarding HTTP proxy on 127.0.0.1 for end-to-end tests: it takes requests in the absolute form
// a client sends to a proxy ("GET http://host:port/path HTTP/1.1"), remembers each request line,
// and forwards the request to the origin it names, which must be on 127.0.0.1.
//
//   k27::testing::TestHttpProxy proxy;
//   … render http://127.0.0.1:<port>/page with proxy.Url() as the proxy …
//   EXPECT_THAT(proxy.RequestLines(), Contains("GET http://127.0.0.1:<port>/page"));
//
// There is no CONNECT: https goes through no proxy of this kind. A request for another host is
// refused with 403 and never forwarded, so that no test reaches beyond the machine.
//
// Thread-safety: every member may be called from any thread while requests are served.

#ifndef TESTS_SUPPORT_TEST_HTTP_PROXY_H_
#define TESTS_SUPPORT_TEST_HTTP_PROXY_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "k27/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace k27::testing {

class TestHttpProxy {
 public:
  // Starts listening on 127.0.0.1 at a port chosen by the OS.
  TestHttpProxy();
  TestHttpProxy(const TestHttpProxy&) = delete;
  TestHttpProxy& operator=(const TestHttpProxy&) = delete;
  ~TestHttpProxy();

  // Url is "http://127.0.0.1:<port>", the proxy's URL for a client.
  std::string Url() const;

  // RequestLines are the method and target of each request, "GET http://…/path", in order.
  std::vector<std::string> RequestLines() const ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  void Forward(const httplib::Request& request, httplib::Response& response)
      ABSL_LOCKS_EXCLUDED(mutex_);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable k27::Mutex mutex_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_TEST_HTTP_PROXY_H_
