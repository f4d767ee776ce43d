// A network of a test's own under the egress point. Names answer what the test says, one answer
// per lookup (the last one stays), connections to an address and port go to the port of
// 127.0.0.1 the test routes them to (and are refused elsewhere), and the system's proxies are
// what the test sets. Every lookup and every connection asked for is recorded, so that a test
// shows what the egress point resolved and where it tried to go. Nothing leaves 127.0.0.1.
//
//   auto network = std::make_shared<FakeNetwork>();
//   network->Answer("rebind.test", {{"203.0.113.10"}, {"127.0.0.1"}});
//   network->Route("203.0.113.10", 80, origin.port());
//
// Thread-safety: the egress point calls it from its loop; a test may set it up and read its
// records from any thread.

#ifndef HELPERS_WEB_RENDER_EGRESS_TESTING_FAKE_NETWORK_H_
#define HELPERS_WEB_RENDER_EGRESS_TESTING_FAKE_NETWORK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/egress/egress_network.h"
#include "k27/mutex.h"

namespace k27::web_render::egress::testing {

class FakeNetwork : public EgressNetwork {
 public:
  // Answer makes the lookups of `name` take `answers` in turn, the last one from then on. A
  // name without answers does not resolve.
  void Answer(const std::string& name, std::vector<absl::StatusOr<Addresses>> answers)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // Route sends connections to `address` (a literal) at `port` to 127.0.0.1:`local_port`.
  void Route(const std::string& address, uint16_t port, uint16_t local_port)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // Stall makes connections to `address` at `port` wait, unanswered, until they are cancelled,
  // as to a host whose network drops the packets.
  void Stall(const std::string& address, uint16_t port) ABSL_LOCKS_EXCLUDED(mutex_);
  // SetSystemProxies sets what the system's settings name for every URI ({"direct://"} at first).
  void SetSystemProxies(std::vector<std::string> proxies) ABSL_LOCKS_EXCLUDED(mutex_);

  // Lookups are the names looked up, in order.
  std::vector<std::string> Lookups() const ABSL_LOCKS_EXCLUDED(mutex_);
  // Connects are the places connected to, "address:port" ("[v6]:port"), in order, whether or
  // not they were routed.
  std::vector<std::string> Connects() const ABSL_LOCKS_EXCLUDED(mutex_);
  // ProxyLookups are the URIs the system's proxies were asked for.
  std::vector<std::string> ProxyLookups() const ABSL_LOCKS_EXCLUDED(mutex_);

  void Resolve(const std::string& name, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::StatusOr<Addresses>)> done) override
      ABSL_LOCKS_EXCLUDED(mutex_);
  void Connect(const std::string& address, uint16_t port, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::StatusOr<GRef<GIOStream>>)> done) override
      ABSL_LOCKS_EXCLUDED(mutex_);
  void SystemProxies(const std::string& uri, GCancellable* cancellable,
                     absl::AnyInvocable<void(std::vector<std::string>)> done) override
      ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  const std::shared_ptr<EgressNetwork> loopback_ = SystemNetwork();
  mutable k27::Mutex mutex_;
  std::map<std::string, std::vector<absl::StatusOr<Addresses>>> answers_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, size_t> asked_ ABSL_GUARDED_BY(mutex_);
  std::map<std::pair<std::string, uint16_t>, uint16_t> routes_ ABSL_GUARDED_BY(mutex_);
  std::set<std::pair<std::string, uint16_t>> stalled_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> system_proxies_ ABSL_GUARDED_BY(mutex_) = {"direct://"};
  std::vector<std::string> lookups_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> connects_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> proxy_lookups_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace k27::web_render::egress::testing

#endif  // HELPERS_WEB_RENDER_EGRESS_TESTING_FAKE_NETWORK_H_
