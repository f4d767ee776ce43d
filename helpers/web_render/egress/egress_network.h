// The network below the egress point: name lookups, TCP connections to one exact address, and
// the system's proxy settings. `SystemNetwork` is GIO's (the default resolver, a socket client
// that never goes through a proxy of its own, the default proxy resolver); a test puts a network
// of its own under the egress point to decide what names resolve to and where connections go.
//
//   auto proxy = EgressProxy::Start(options, SystemNetwork());
//
// Thread-safety: every member is called from the loop of the egress point's thread and completes
// from that loop, never from inside the call.

#ifndef HELPERS_WEB_RENDER_EGRESS_EGRESS_NETWORK_H_
#define HELPERS_WEB_RENDER_EGRESS_EGRESS_NETWORK_H_

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/egress/internal/gio_async.h"

namespace k27::web_render::egress {

class EgressNetwork {
 public:
  // Addresses are literal IPv4 and IPv6 addresses ("203.0.113.7", "2001:db8::7").
  using Addresses = std::vector<std::string>;

  virtual ~EgressNetwork() = default;

  // Resolve looks up the addresses of `name` (a name, never a literal), in the resolver's order.
  // A name that does not resolve completes with an error whose message says why.
  virtual void Resolve(const std::string& name, GCancellable* cancellable,
                       absl::AnyInvocable<void(absl::StatusOr<Addresses>)> done) = 0;

  // Connect opens a TCP connection to `address` (a literal) at `port` and nowhere else: no proxy,
  // no other address of a name.
  virtual void Connect(const std::string& address, uint16_t port, GCancellable* cancellable,
                       absl::AnyInvocable<void(absl::StatusOr<GRef<GIOStream>>)> done) = 0;

  // SystemProxies are the proxies the system's settings give for `uri` (such as
  // "https://example.com:443"), best first, as GProxyResolver names them: "direct://",
  // "http://host:port", "socks5://host:port", ...; {"direct://"} when none is set.
  virtual void SystemProxies(const std::string& uri, GCancellable* cancellable,
                             absl::AnyInvocable<void(std::vector<std::string>)> done) = 0;
};

// SystemNetwork is the network of GIO's defaults.
std::shared_ptr<EgressNetwork> SystemNetwork();

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_EGRESS_NETWORK_H_
