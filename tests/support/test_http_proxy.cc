/*
 * Logs each GET, turns its absolute target into a port and a path, fetches that from the local
 * origin with a fresh client and copies the answer back. Forward runs on httplib's threads, so the
 * log it shares with RequestLines is guarded by mutex_.
 */
#include "tests/support/test_http_proxy.h"

#include <httplib.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "k27/logging.h"

namespace k27::testing {
namespace {

// The fields that belong to one hop and are not forwarded.
bool IsHopByHop(const std::string& name) {
  // The list serves requests and answers alike. Content-length is dropped because httplib computes
  // it again for the body it sends, and the four upper-case names are entries httplib adds to a
  // request itself.
  for (const char* hop : {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                          "te", "trailer", "transfer-encoding", "upgrade", "content-length",
                          "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (absl::EqualsIgnoreCase(name, hop)) return true;
  }
  return false;
}

}  // namespace

TestHttpProxy::TestHttpProxy() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Forward(request, response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  CHECK(port_ > 0) << "the test proxy cannot bind 127.0.0.1";
  // listen_after_bind blocks until stop is called, so it needs its own thread; the port is already
  // bound, so Url works once the constructor returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TestHttpProxy::~TestHttpProxy() {
  server_->stop();
  thread_.join();
}

std::string TestHttpProxy::Url() const { return absl::StrCat("http://127.0.0.1:", port_); }

std::vector<std::string> TestHttpProxy::RequestLines() const {
  k27::MutexLock lock(&mutex_);
  return lines_;
}

void TestHttpProxy::Forward(const httplib::Request& request, httplib::Response& response) {
  // httplib gives the absolute target as the path, without its query.
  std::string target = request.target.empty() ? request.path : request.target;
  {
    k27::MutexLock lock(&mutex_);
    // Logged before the check below, so refused requests show up too.
    lines_.push_back(absl::StrCat(request.method, " ", target));
  }
  constexpr absl::string_view kOrigin = "http://127.0.0.1:";
  int port = 0;
  const size_t slash = target.find('/', kOrigin.size());
  if (!absl::StartsWith(target, kOrigin) ||
      !absl::SimpleAtoi(target.substr(kOrigin.size(), slash - kOrigin.size()), &port)) {
    response.status = 403;
    response.set_content("this proxy forwards to 127.0.0.1 only", "text/plain");
    return;
  }
  httplib::Headers headers;
  for (const auto& [name, value] : request.headers) {
    if (!IsHopByHop(name)) headers.emplace(name, value);
  }
  httplib::Client origin("127.0.0.1", port);
  httplib::Result answer =
      origin.Get(slash == std::string::npos ? "/" : target.substr(slash), headers);
  // Only a failed exchange lands here; an error status from the origin is passed on as an answer.
  if (!answer) {
    response.status = 502;
    response.set_content("the origin did not answer", "text/plain");
    return;
  }
  response.status = answer->status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : answer->headers) {
    if (absl::EqualsIgnoreCase(name, "content-type")) {
      content_type = value;
    } else if (!IsHopByHop(name)) {
      response.headers.emplace(name, value);
    }
  }
  response.set_content(answer->body, content_type);
}

}  // namespace k27::testing
