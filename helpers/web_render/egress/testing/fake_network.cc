/*
 * Stands in for the network with tables that a test fills in and logs that it reads back, all
 * under one mutex. Resolve, Connect and SystemProxies each log the request and copy the matching
 * entry while holding the lock, then release it before completing. Completions go through Post
 * rather than being called directly, except for a routed connection, which is handed to the real
 * network on 127.0.0.1.
 */
#include "helpers/web_render/egress/testing/fake_network.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "helpers/web_render/egress/internal/http_head.h"

namespace k27::web_render::egress::testing {

void FakeNetwork::Answer(const std::string& name, std::vector<absl::StatusOr<Addresses>> answers) {
  k27::MutexLock lock(&mutex_);
  answers_[name] = std::move(answers);
}

void FakeNetwork::Route(const std::string& address, uint16_t port, uint16_t local_port) {
  k27::MutexLock lock(&mutex_);
  routes_[{address, port}] = local_port;
}

void FakeNetwork::Stall(const std::string& address, uint16_t port) {
  k27::MutexLock lock(&mutex_);
  stalled_.insert({address, port});
}

void FakeNetwork::SetSystemProxies(std::vector<std::string> proxies) {
  k27::MutexLock lock(&mutex_);
  system_proxies_ = std::move(proxies);
}

std::vector<std::string> FakeNetwork::Lookups() const {
  k27::MutexLock lock(&mutex_);
  return lookups_;
}

std::vector<std::string> FakeNetwork::Connects() const {
  k27::MutexLock lock(&mutex_);
  return connects_;
}

std::vector<std::string> FakeNetwork::ProxyLookups() const {
  k27::MutexLock lock(&mutex_);
  return proxy_lookups_;
}

void FakeNetwork::Resolve(const std::string& name, GCancellable*,
                          absl::AnyInvocable<void(absl::StatusOr<Addresses>)> done) {
  absl::StatusOr<Addresses> answer = absl::NotFoundError("Name or service not known");
  {
    k27::MutexLock lock(&mutex_);
    lookups_.push_back(name);
    const auto found = answers_.find(name);
    // An empty list counts as no answer, which also keeps `size() - 1` below from wrapping around.
    if (found != answers_.end() && !found->second.empty()) {
      const size_t turn = asked_[name]++;
      // With two answers, turns 0 and 1 take the first and the second, and turn 2 gives min(2, 1)
      // = 1, the second again.
      answer = found->second[std::min(turn, found->second.size() - 1)];
    }
  }
  Post([done = std::move(done), answer = std::move(answer)]() mutable {
    std::move(done)(std::move(answer));
  });
}

void FakeNetwork::Connect(const std::string& address, uint16_t port, GCancellable* cancellable,
                          absl::AnyInvocable<void(absl::StatusOr<GRef<GIOStream>>)> done) {
  uint16_t local_port = 0;
  bool stalled = false;
  {
    k27::MutexLock lock(&mutex_);
    // Logged before the outcome is chosen, so refused and stalled attempts show up too.
    connects_.push_back(Authority(address, port));
    const auto route = routes_.find({address, port});
    if (route != routes_.end()) local_port = route->second;
    stalled = stalled_.contains({address, port});
  }
  // A stall wins over a route for the same place. Without a cancellable nothing could ever end the
  // wait, so such a call goes on to the route or the refusal.
  if (stalled && cancellable != nullptr) {
    // Answered only by the cancellation, from the loop.
    using Done = absl::AnyInvocable<void(absl::StatusOr<GRef<GIOStream>>)>;
    // The handler runs inside g_cancellable_cancel, so it only posts the completion. `done` lives
    // on the heap because C callbacks carry a single pointer; the handler moves it out, and the
    // destroy function frees the holder, whether or not the handler ran.
    g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                            Post([done = std::move(*static_cast<Done*>(data))]() mutable {
                              std::move(done)(absl::CancelledError("connect: cancelled"));
                            });
                          }),
                          new Done(std::move(done)),
                          [](gpointer data) { delete static_cast<Done*>(data); });
    return;
  }
  // Zero means that no route was found.
  if (local_port == 0) {
    Post([done = std::move(done)]() mutable {
      std::move(done)(absl::UnavailableError("connect: Connection refused"));
    });
    return;
  }
  // The connection itself is GIO's, to the port the address was routed to.
  loopback_->Connect("127.0.0.1", local_port, cancellable, std::move(done));
}

void FakeNetwork::SystemProxies(const std::string& uri, GCancellable*,
                                absl::AnyInvocable<void(std::vector<std::string>)> done) {
  std::vector<std::string> proxies;
  {
    k27::MutexLock lock(&mutex_);
    // The URI is only logged; the list returned is the same for every one.
    proxy_lookups_.push_back(uri);
    proxies = system_proxies_;
  }
  Post([done = std::move(done), proxies = std::move(proxies)]() mutable {
    std::move(done)(std::move(proxies));
  });
}

}  // namespace k27::web_render::egress::testing
