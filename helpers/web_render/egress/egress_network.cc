#include "helpers/web_render/egress/egress_network.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace k27::web_render::egress {
namespace {

class GioNetwork : public EgressNetwork {
 public:
  GioNetwork() : client_(g_socket_client_new()) {
    // The egress point chose the address; a proxy of GIO's own would choose again.
    g_socket_client_set_enable_proxy(client_.get(), FALSE);
  }

  void Resolve(const std::string& name, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::StatusOr<Addresses>)> done) override {
    GRef<GResolver> resolver(g_resolver_get_default());
    g_resolver_lookup_by_name_async(
        resolver.get(), name.c_str(), cancellable, FinishPending,
        Pending([done = std::move(done)](GObject* source, GAsyncResult* result) mutable {
          GError* error = nullptr;
          GList* found = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
          if (found == nullptr) {
            // GIO's own words name the name and say why ("Error resolving “x”: Name or service
            // not known").
            absl::Status failed =
                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                    ? absl::CancelledError("lookup cancelled")
                    : absl::NotFoundError(error != nullptr ? error->message : "no address");
            if (error != nullptr) g_error_free(error);
            std::move(done)(std::move(failed));
            return;
          }
          Addresses addresses;
          for (GList* item = found; item != nullptr; item = item->next) {
            gchar* text = g_inet_address_to_string(G_INET_ADDRESS(item->data));
            addresses.emplace_back(text);
            g_free(text);
          }
          g_resolver_free_addresses(found);
          std::move(done)(std::move(addresses));
        }));
  }

  void Connect(const std::string& address, uint16_t port, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::StatusOr<GRef<GIOStream>>)> done) override {
    GRef<GSocketAddress> socket_address(
        g_inet_socket_address_new_from_string(address.c_str(), port));
    if (!socket_address) {
      Post([done = std::move(done)]() mutable {
        std::move(done)(absl::InvalidArgumentError("connect: not an address"));
      });
      return;
    }
    g_socket_client_connect_async(
        client_.get(), G_SOCKET_CONNECTABLE(socket_address.get()), cancellable, FinishPending,
        Pending([done = std::move(done)](GObject* source, GAsyncResult* result) mutable {
          GError* error = nullptr;
          GSocketConnection* connection =
              g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
          if (connection == nullptr) {
            std::move(done)(FromGError(error, "connect"));
            return;
          }
          std::move(done)(GRef<GIOStream>(G_IO_STREAM(connection)));
        }));
  }

  void SystemProxies(const std::string& uri, GCancellable* cancellable,
                     absl::AnyInvocable<void(std::vector<std::string>)> done) override {
    g_proxy_resolver_lookup_async(
        g_proxy_resolver_get_default(), uri.c_str(), cancellable, FinishPending,
        Pending([done = std::move(done)](GObject* source, GAsyncResult* result) mutable {
          GError* error = nullptr;
          gchar** proxies =
              g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
          std::vector<std::string> found;
          for (gchar** each = proxies; each != nullptr && *each != nullptr; ++each) {
            found.emplace_back(*each);
          }
          g_strfreev(proxies);
          if (error != nullptr) g_error_free(error);
          if (found.empty()) found.emplace_back("direct://");
          std::move(done)(std::move(found));
        }));
  }

 private:
  GRef<GSocketClient> client_;
};

}  // namespace

std::shared_ptr<EgressNetwork> SystemNetwork() { return std::make_shared<GioNetwork>(); }

}  // namespace k27::web_render::egress
