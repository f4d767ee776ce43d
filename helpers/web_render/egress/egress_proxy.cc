#include "helpers/web_render/egress/egress_proxy.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "helpers/web_render/egress/internal/dialer.h"
#include "helpers/web_render/egress/internal/peer_owner.h"
#include "helpers/web_render/egress/internal/proxy_connection.h"

namespace k27::web_render::egress {

absl::StatusOr<std::unique_ptr<EgressProxy>> EgressProxy::Start(
    EgressOptions options, std::shared_ptr<EgressNetwork> network) {
  auto dialer = std::make_shared<Dialer>(options.proxy, options.proxy_bypass, std::move(network));
  std::unique_ptr<EgressProxy> egress(new EgressProxy(std::move(options), std::move(dialer)));
  egress->service_ = GRef<GSocketService>(g_socket_service_new());
  GRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GRef<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
  GSocketAddress* bound = nullptr;
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(egress->service_.get()), address.get(),
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                     &error)) {
    return FromGError(error, "the egress point cannot listen on 127.0.0.1");
  }
  egress->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_signal_connect(egress->service_.get(), "incoming", G_CALLBACK(OnIncoming), egress.get());
  g_socket_service_start(egress->service_.get());
  return egress;
}

EgressProxy::EgressProxy(EgressOptions options, std::shared_ptr<Dialer> dialer)
    : options_(std::move(options)), dialer_(std::move(dialer)), live_(std::make_shared<Live>()) {}

EgressProxy::~EgressProxy() {
  if (service_) {
    g_signal_handlers_disconnect_by_data(service_.get(), this);
    g_socket_service_stop(service_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  }
  // The connections end from the loop; by then nothing is left for them to leave.
  Live live = std::move(*live_);
  live_.reset();
  for (auto& [raw, connection] : live) connection->Cancel();
}

std::string EgressProxy::ProxyUrl() const { return absl::StrCat("http://127.0.0.1:", port_); }

std::optional<absl::Status> EgressProxy::FailureFor(std::string_view host) const {
  return dialer_->FailureFor(host);
}

gboolean EgressProxy::OnIncoming(GSocketService*, GSocketConnection* connection, GObject*,
                                 gpointer data) {
  auto* egress = static_cast<EgressProxy*>(data);
  const int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
  if (absl::StatusOr<uid_t> owner = LoopbackPeerOwner(fd);
      !owner.ok() || *owner != egress->options_.engine_uid) {
    // Not the engine: closed unanswered (the service's reference goes when this returns).
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }
  auto served = std::make_shared<ProxyConnection>(
      GRef<GIOStream>::Ref(G_IO_STREAM(connection)), egress->dialer_,
      [live = std::weak_ptr<Live>(egress->live_)](ProxyConnection* ended) {
        if (std::shared_ptr<Live> still = live.lock()) still->erase(ended);
      });
  egress->live_->emplace(served.get(), served);
  served->Start();
  return TRUE;
}

}  // namespace k27::web_render::egress
