// The egress point of a render that blocks private networks: a small HTTP proxy on 127.0.0.1
// that the engine is given as its only proxy, so that every request of the page (the document,
// its redirects and frames, every subresource, fetch, XHR, WebSocket, EventSource, beacons,
// preconnects) leaves through it. For each it resolves the name itself, refuses a name that does
// not resolve and one with any address inside the machine or its network (private_address.h),
// and connects to the very address it checked, straight or through the upstream proxy (the
// request's, or the system's), so that DNS rebinding has no second lookup to exploit.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<EgressProxy> egress,
//                    EgressProxy::Start({.proxy = options.proxy}, SystemNetwork()));
//   … give the engine egress->ProxyUrl() as its proxy, with no host to bypass it …
//   if (std::optional<absl::Status> why = egress->FailureFor(UrlHost(url))) Fail(*why);
//
// It serves plain HTTP requests in absolute form (http:// and ws://) and CONNECT (TLS and
// WebSocket over TLS). It listens on 127.0.0.1 at a port the system picks and serves only
// connections whose other end belongs to `engine_uid` (the kernel says whose socket it is): no
// other local user can use it to reach what the helper reaches.
//
// A refused request, a CONNECT too, gets no answer: its connection closes, and the engine reports
// a network error for it (a subresource simply fails; an answer of the proxy's to a CONNECT the
// engine would take for the origin's). `FailureFor` says which host was refused and why, for the
// helper's own error about the main document.
//
// Thread-safety: it runs in the loop of the thread-default main context of the thread that
// started it (the helper's one GLib thread), and every member must be called from that thread.
// GIO does the lookups in its resolver's threads; nothing of the egress point runs there.

#ifndef HELPERS_WEB_RENDER_EGRESS_EGRESS_PROXY_H_
#define HELPERS_WEB_RENDER_EGRESS_EGRESS_PROXY_H_

#include <gio/gio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/egress/egress_network.h"
#include "helpers/web_render/egress/internal/gio_async.h"

namespace k27::web_render::egress {

class Dialer;
class ProxyConnection;

struct EgressOptions {
  // proxy is the request's proxy (http://, socks4://, socks4a:// or socks5://, with a user and a
  // password if it needs them), reached except for the hosts of proxy_bypass (names, addresses,
  // "*.example.com", networks such as "10.0.0.0/8"). A request's proxy is a place the request
  // names: it is refused when it is inside, like any target. Empty: the system's proxy settings
  // apply, as the engine would have used them; that proxy is the operator's and is not checked.
  std::string proxy;
  std::vector<std::string> proxy_bypass;
  // engine_uid is the user whose connections are served: the engine's processes run as the
  // helper's own user.
  uid_t engine_uid = getuid();
};

class EgressProxy {
 public:
  // Start listens on 127.0.0.1 and serves from the calling thread's loop. `network` is what the
  // egress point resolves and connects with (egress_network.h). UNAVAILABLE when no port can be
  // had.
  static absl::StatusOr<std::unique_ptr<EgressProxy>> Start(EgressOptions options,
                                                            std::shared_ptr<EgressNetwork> network);
  EgressProxy(const EgressProxy&) = delete;
  EgressProxy& operator=(const EgressProxy&) = delete;
  // Stops listening and ends every connection; what is under way completes, cancelled, from the
  // loop.
  ~EgressProxy();

  // ProxyUrl is "http://127.0.0.1:<port>", the proxy to give the engine.
  std::string ProxyUrl() const;
  uint16_t port() const { return port_; }

  // FailureFor is why the last request for `host` (as in its URL) was refused (PERMISSION_DENIED,
  // naming the host, the address and its kind) or could not be made (UNAVAILABLE), if it was.
  std::optional<absl::Status> FailureFor(std::string_view host) const;

 private:
  // Live is the set of connections being served, shared with their ends so that one that ends
  // after the egress point finds nothing to leave.
  using Live = std::map<ProxyConnection*, std::shared_ptr<ProxyConnection>>;

  EgressProxy(EgressOptions options, std::shared_ptr<Dialer> dialer);
  static gboolean OnIncoming(GSocketService* service, GSocketConnection* connection,
                             GObject* source, gpointer data);

  EgressOptions options_;
  std::shared_ptr<Dialer> dialer_;
  GRef<GSocketService> service_;
  uint16_t port_ = 0;
  std::shared_ptr<Live> live_;
};

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_EGRESS_PROXY_H_
