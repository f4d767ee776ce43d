// How the egress point reaches a target: the route (straight, or through the request's proxy or
// the system's), the check of the target's host, and the connection to the very address that was
// checked, straight or through the upstream proxy, which is given that address and never the name.
//
// Each name is resolved once for the life of the Dialer (one render): every connection to it goes
// to an address of that one answer, so a name that answers otherwise the next time (DNS
// rebinding) cannot lead anywhere new. A request's proxy is a target like any other and is
// checked; the system's proxy is the operator's choice and is not (the targets behind it are).
//
//   dialer->Dial(target, /*forward=*/true, cancellable, [](absl::StatusOr<Dialed> way) { … });
//
// Thread-safety: the loop's thread only. Completions hold the Dialer alive.

#ifndef HELPERS_WEB_RENDER_EGRESS_INTERNAL_DIALER_H_
#define HELPERS_WEB_RENDER_EGRESS_INTERNAL_DIALER_H_

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/egress/egress_network.h"
#include "helpers/web_render/egress/internal/gio_async.h"
#include "helpers/web_render/egress/internal/http_head.h"
#include "helpers/web_render/egress/internal/stream_io.h"

namespace k27::web_render::egress {

// Dialed is the way to a target.
struct Dialed {
  std::shared_ptr<BufferedStream> stream;
  // Not empty when `stream` leads to an HTTP proxy that takes the request in absolute form: the
  // checked address and port to name in it, and the fields that proxy wants (its credentials).
  std::string absolute_authority;
  HeaderFields proxy_fields;
};

// Upstream is a proxy the egress point goes through.
struct Upstream {
  std::string protocol;  // "http", "socks4", "socks4a" or "socks5"; empty: none, straight
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

// ParseUpstream reads a proxy URL as GProxyResolver names one ("direct://" is no proxy). A URL
// without a port takes the protocol's usual one (80 for http, 1080 for socks). INVALID_ARGUMENT
// for another scheme or no host.
absl::StatusOr<Upstream> ParseUpstream(const std::string& url);

// kNextAttemptDelay is how long one address may take to answer before the next is tried too: an
// address family that the network drops silently costs no more than this.
inline constexpr guint kNextAttemptDelayMs = 250;

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // `proxy` and `proxy_bypass` are the request's (empty `proxy`: the system's settings apply).
  Dialer(std::string proxy, const std::vector<std::string>& proxy_bypass,
         std::shared_ptr<EgressNetwork> network);
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Dial checks the host of `target` and opens the way to it. `forward` is for a plain HTTP
  // request: through an HTTP proxy it leads to that proxy, which takes the request in absolute
  // form; otherwise (a tunnel, a WebSocket, a SOCKS proxy) to the target itself. A refusal is
  // PERMISSION_DENIED, a failure to connect UNAVAILABLE; both are kept for `FailureFor`.
  void Dial(const ProxyTarget& target, bool forward, GCancellable* cancellable,
            absl::AnyInvocable<void(absl::StatusOr<Dialed>)> done);

  // FailureFor is why the last way to `host` could not be had, if it could not.
  std::optional<absl::Status> FailureFor(std::string_view host) const;

 private:
  using Addresses = EgressNetwork::Addresses;
  using AddressesDone = absl::AnyInvocable<void(absl::StatusOr<Addresses>)>;
  using StreamDone = absl::AnyInvocable<void(absl::StatusOr<std::shared_ptr<BufferedStream>>)>;

  // Route finds the proxy for `target`.
  void Route(const ProxyTarget& target, GCancellable* cancellable,
             absl::AnyInvocable<void(absl::StatusOr<Upstream>)> done);
  // Lookup resolves a name (a literal is its own address) once for the Dialer's life.
  void Lookup(const std::string& host, AddressesDone done);
  // CheckHost is the addresses of a host that may be reached, or its refusal.
  void CheckHost(const std::string& host, AddressesDone done);
  // ConnectAny connects to the first of `addresses` that answers at `port`, trying the next one
  // when one fails or has not answered within kNextAttemptDelay, as GIO's own client does.
  void ConnectAny(std::string host, Addresses addresses, uint16_t port, GCancellable* cancellable,
                  StreamDone done);
  // Through is the way through `upstream` once its addresses are known.
  void Through(const ProxyTarget& target, bool forward, const Upstream& upstream,
               const std::string& address, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::StatusOr<Dialed>)> done);
  // HttpTunnel asks an HTTP proxy on `stream` for a tunnel to `authority`.
  void HttpTunnel(std::shared_ptr<BufferedStream> stream, const std::string& authority,
                  const Upstream& upstream, GCancellable* cancellable, StreamDone done);
  // SocksTunnel asks a SOCKS proxy on `stream` (reached at `proxy_address`) for one.
  void SocksTunnel(std::shared_ptr<BufferedStream> stream, const std::string& proxy_address,
                   const std::string& address, uint16_t port, const Upstream& upstream,
                   GCancellable* cancellable, StreamDone done);

  std::shared_ptr<EgressNetwork> network_;
  // The request's proxy with its bypass list, as the engine itself would have read them; null
  // when the system's settings apply.
  GRef<GProxyResolver> request_proxy_;
  // Answers by name, and the completions waiting for a lookup under way.
  std::map<std::string, absl::StatusOr<Addresses>, std::less<>> answers_;
  std::map<std::string, std::vector<AddressesDone>, std::less<>> waiting_;
  std::map<std::string, absl::Status, std::less<>> failures_;
};

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_INTERNAL_DIALER_H_
