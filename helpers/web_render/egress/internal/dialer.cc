/*
 * Opens a connection to a target, straight or through an HTTP or SOCKS proxy, and hands the
 * outcome to a completion. Dial chains the steps: Route picks the proxy, CheckHost resolves and
 * checks the target, then ConnectAny or Through makes the stream, with Race running the attempts
 * on several addresses. The addresses that pass the check are carried along to the connection, so
 * no later step looks the target's name up again. Dials share the answers by name, the completions
 * waiting for a lookup and the failures by host, without a lock. The callbacks keep the Dialer
 * alive through shared_from_this, so a shared_ptr must own it before Dial is called.
 */
#include "helpers/web_render/egress/internal/dialer.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "helpers/web_render/private_address.h"

namespace k27::web_render::egress {
namespace {

// GLib's getters return null for a part that the URL lacks, and a std::string must not be built
// from null.
std::string Text(const char* text) { return text == nullptr ? "" : text; }

// Credentials are the fields that give `upstream` its user and password, if it has them.
HeaderFields Credentials(const Upstream& upstream) {
  // Without a user there are no fields at all, even if a password is set.
  if (upstream.user.empty()) return {};
  // Basic credentials are the Base64 of "user:password": user "a" with password "b" gives "a:b",
  // sent as "Basic YTpi".
  const std::string pair = absl::StrCat(upstream.user, ":", upstream.password);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  HeaderFields fields = {{"Proxy-Authorization", absl::StrCat("Basic ", encoded)}};
  g_free(encoded);
  return fields;
}

// PreferIpv4 picks the address to name to an upstream proxy: SOCKS 4 knows no other kind, and an
// IPv4 address is the one a proxy is surest to reach.
std::string PreferIpv4(const EgressNetwork::Addresses& addresses) {
  // The textual form of an IPv6 address contains a colon and that of an IPv4 address does not, so
  // the first entry without one is taken.
  for (const std::string& address : addresses) {
    if (address.find(':') == std::string::npos) return address;
  }
  // With IPv6 addresses only, the first one has to do. The list must not be empty, or front() is
  // undefined.
  return addresses.front();
}

// Straight is a way that leads to the target itself.
Dialed Straight(std::shared_ptr<BufferedStream> stream) {
  // The authority and the proxy fields stay empty, which tells the caller that the request needs
  // no absolute form.
  Dialed way;
  way.stream = std::move(stream);
  return way;
}

// Keeps the status code and puts the context before the message, so a PERMISSION_DENIED is still
// one for callers that look at the code.
absl::Status WithContext(const absl::Status& status, std::string_view context) {
  return absl::Status(status.code(),
                      absl::StrCat(std::string(context), std::string(status.message())));
}

}  // namespace

absl::StatusOr<Upstream> ParseUpstream(const std::string& url) {
  // A default Upstream has an empty protocol, which Dial reads as "connect straight".
  if (url == "direct://") return Upstream{};
  GError* error = nullptr;
  // The flag makes GLib split "user:password" into its two parts; without it the password getter
  // would have nothing separate to return.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_HAS_PASSWORD, &error);
  if (uri == nullptr) {
    g_error_free(error);
    return absl::InvalidArgumentError("a proxy that is no URL");
  }
  Upstream upstream;
  // The getters return pointers into `uri`, so each text is copied into a std::string before the
  // unref below.
  upstream.protocol = absl::AsciiStrToLower(Text(g_uri_get_scheme(uri)));
  upstream.host = NormalizeHost(Text(g_uri_get_host(uri)));
  upstream.user = Text(g_uri_get_user(uri));
  upstream.password = Text(g_uri_get_password(uri));
  const int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  // GIO's resolvers say "socks" for a SOCKS proxy of no stated version; 5 is the one that names
  // an IPv6 address too.
  if (upstream.protocol == "socks") upstream.protocol = "socks5";
  // The scheme is lower case by now, so "HTTP" passes, while "https" as the proxy's own scheme is
  // refused. An empty protocol cannot get past this point, which leaves it free to mean "no
  // proxy".
  if (upstream.protocol != "http" && upstream.protocol != "socks4" &&
      upstream.protocol != "socks4a" && upstream.protocol != "socks5") {
    return absl::InvalidArgumentError(
        absl::StrCat("a proxy of a kind the egress point does not speak: ", upstream.protocol));
  }
  if (upstream.host.empty()) return absl::InvalidArgumentError("a proxy without a host");
  // GLib reports -1 for a port that is not given. So http without a port gives 80, socks5 without
  // one gives 1080, and an explicit 3128 is kept; a port of 0 counts as not given.
  upstream.port = port > 0 ? port : upstream.protocol == "http" ? 80 : 1080;
  return upstream;
}

Dialer::Dialer(std::string proxy, const std::vector<std::string>& proxy_bypass,
               std::shared_ptr<EgressNetwork> network)
    : network_(std::move(network)) {
  // request_proxy_ stays null here, and that null is what Route and Through test to tell the
  // system's settings from the request's.
  if (proxy.empty()) return;
  std::vector<const char*> ignore;
  // GIO wants an array of C strings that ends in null. The pointers borrow from `proxy_bypass`,
  // which is enough because the resolver copies the list.
  for (const std::string& host : proxy_bypass) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  request_proxy_ = GRef<GProxyResolver>(
      g_simple_proxy_resolver_new(proxy.c_str(), const_cast<gchar**>(ignore.data())));
}

// Searches by the normalized name, whereas Dial files a failure under target.host as it stands, so
// an entry is found only if that host is in normalized form already. No value means that no
// failure is on record: the last way was opened, or none has failed.
std::optional<absl::Status> Dialer::FailureFor(std::string_view host) const {
  const auto found = failures_.find(NormalizeHost(host));
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

void Dialer::Dial(const ProxyTarget& target, bool forward, GCancellable* cancellable,
                  absl::AnyInvocable<void(absl::StatusOr<Dialed>)> done) {
  auto self = shared_from_this();
  // The steps below run after Dial has returned, so they need their own reference to the
  // cancellable.
  GRef<GCancellable> keep = GRef<GCancellable>::Ref(cancellable);
  // Every end of the way passes here: a failure is kept for the target's host (not a way given up
  // because the engine went away first).
  auto finish = [self, host = target.host,
                 done = std::move(done)](absl::StatusOr<Dialed> way) mutable {
    // Only the latest outcome counts: a success clears an earlier failure of the same host, while
    // a cancelled dial leaves whatever was on record untouched.
    if (way.ok()) {
      self->failures_.erase(host);
    } else if (!absl::IsCancelled(way.status())) {
      self->failures_[host] = way.status();
    }
    std::move(done)(std::move(way));
  };
  Route(target, cancellable,
        [self, target, forward, keep,
         finish = std::move(finish)](absl::StatusOr<Upstream> upstream) mutable {
          if (!upstream.ok()) {
            std::move(finish)(upstream.status());
            return;
          }
          self->CheckHost(target.host, [self, target, forward, keep, upstream = *upstream,
                                        finish = std::move(finish)](
                                           absl::StatusOr<Addresses> addresses) mutable {
            if (!addresses.ok()) {
              std::move(finish)(addresses.status());
            } else if (upstream.protocol.empty()) {
              // A straight connection gets the whole checked list and can fall back from one
              // address to the next. A proxy can be told just one, hence PreferIpv4 in the other
              // branch.
              self->ConnectAny(target.host, *addresses, target.port, keep.get(),
                               [finish = std::move(finish)](
                                   absl::StatusOr<std::shared_ptr<BufferedStream>> stream) mutable {
                                 if (!stream.ok()) {
                                   std::move(finish)(stream.status());
                                 } else {
                                   std::move(finish)(Straight(*std::move(stream)));
                                 }
                               });
            } else {
              self->Through(target, forward, upstream, PreferIpv4(*addresses), keep.get(),
                            std::move(finish));
            }
          });
        });
}

void Dialer::Route(const ProxyTarget& target, GCancellable* cancellable,
                   absl::AnyInvocable<void(absl::StatusOr<Upstream>)> done) {
  // This URI serves only to ask the resolvers for a proxy. A tunnel asks as https and a plain
  // request as http, since proxy settings may differ by scheme.
  const std::string uri =
      absl::StrCat(target.tunnel ? "https://" : "http://", Authority(target.host, target.port));
  if (request_proxy_) {
    // A simple resolver answers from its settings at once.
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(request_proxy_.get(), uri.c_str(), nullptr, &error);
    absl::StatusOr<Upstream> upstream =
        proxies != nullptr && proxies[0] != nullptr
            ? ParseUpstream(proxies[0])
            : absl::StatusOr<Upstream>(FromGError(error, "the request's proxy"));
    g_strfreev(proxies);
    Post([done = std::move(done), upstream = std::move(upstream)]() mutable {
      std::move(done)(std::move(upstream));
    });
    return;
  }
  network_->SystemProxies(
      uri, cancellable, [done = std::move(done)](std::vector<std::string> proxies) mutable {
        absl::Status first_failure = absl::UnavailableError("no proxy");
        for (const std::string& proxy : proxies) {
          absl::StatusOr<Upstream> upstream = ParseUpstream(proxy);
          if (upstream.ok()) {
            std::move(done)(std::move(upstream));
            return;
          }
          first_failure = WithContext(upstream.status(), "the system's proxy: ");
        }
        std::move(done)(first_failure);
      });
}

void Dialer::Lookup(const std::string& host, AddressesDone done) {
  bool literal = false;
  ClassifyAddress(host, &literal);
  const auto answer = answers_.find(host);
  // A stored answer may be an error: a name that failed to resolve goes on failing for this Dialer
  // without a new query.
  if (literal || answer != answers_.end()) {
    absl::StatusOr<Addresses> known = literal ? Addresses{host} : answer->second;
    Post([done = std::move(done), known = std::move(known)]() mutable {
      std::move(done)(std::move(known));
    });
    return;
  }
  // The first caller for a name starts the lookup. Those who come while it is under way only add
  // their completion, which a size above 1 shows.
  std::vector<AddressesDone>& waiting = waiting_[host];
  waiting.push_back(std::move(done));
  if (waiting.size() > 1) return;
  // Not cancellable: every connection to the name waits for this one answer.
  network_->Resolve(host, nullptr,
                    [self = shared_from_this(), host](absl::StatusOr<Addresses> found) {
                      // The answer is stored and the waiting list is moved out and erased before
                      // any completion runs. A completion may call Lookup for the same name again;
                      // it then finds the answer, and the list being walked here does not change
                      // under it.
                      self->answers_.emplace(host, found);
                      std::vector<AddressesDone> waiting = std::move(self->waiting_[host]);
                      self->waiting_.erase(host);
                      for (AddressesDone& each : waiting) std::move(each)(found);
                    });
}

void Dialer::CheckHost(const std::string& host, AddressesDone done) {
  // A verdict at this point means that the host can be judged without resolving it. If it is
  // allowed, the host itself is passed on as its only address; without a verdict the decision
  // waits for the lookup.
  if (std::optional<absl::Status> verdict = CheckHostWithoutLookup(host)) {
    absl::StatusOr<Addresses> known =
        verdict->ok() ? absl::StatusOr<Addresses>(Addresses{host}) : *verdict;
    Post([done = std::move(done), known = std::move(known)]() mutable {
      std::move(done)(std::move(known));
    });
    return;
  }
  Lookup(host, [host, done = std::move(done)](absl::StatusOr<Addresses> found) mutable {
    if (!found.ok()) {
      std::move(done)(UnresolvedHost(host, std::string(found.status().message())));
      return;
    }
    // The verdict covers the list as a whole: either all the found addresses go on to the caller
    // or none does. It is taken on every call, also when Lookup answers from its store.
    if (absl::Status verdict = CheckResolvedHost(host, *found); !verdict.ok()) {
      std::move(done)(verdict);
      return;
    }
    std::move(done)(std::move(found));
  });
}

namespace {

// Race is the attempts of one ConnectAny: the first connection made wins, the others are closed
// as they come.
struct Race : std::enable_shared_from_this<Race> {
  std::shared_ptr<EgressNetwork> network;
  std::string host;
  EgressNetwork::Addresses addresses;
  uint16_t port = 0;
  GRef<GCancellable> cancellable;
  absl::AnyInvocable<void(absl::StatusOr<std::shared_ptr<BufferedStream>>)> done;
  // Index of the next address to try, and so also the number of attempts started; `pending` counts
  // those that have not reported yet.
  size_t next = 0;
  size_t pending = 0;
  bool finished = false;
  // The latest failure to arrive, not the one of the last address in the list. It gives the final
  // message its reason.
  absl::Status last = absl::UnavailableError("no address");
  // An owned reference to the source that will start the next attempt, or null when none is armed.
  GSource* timer = nullptr;

  void Launch();
  void OnAttempt(size_t index, absl::StatusOr<GRef<GIOStream>> stream);
  void Finish(absl::StatusOr<std::shared_ptr<BufferedStream>> result);
};

void Race::Launch() {
  // An attempt can start early because the one before it failed. The old timer must go first, or
  // it would fire as well and start one address too many.
  if (timer != nullptr) {
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }
  const size_t index = next++;
  ++pending;
  // The callback holds the Race. After ConnectAny returns, the attempts under way and the timer
  // are what keep it alive.
  network->Connect(addresses[index], port, cancellable.get(),
                   [self = shared_from_this(), index](absl::StatusOr<GRef<GIOStream>> stream) {
                     self->OnAttempt(index, std::move(stream));
                   });
  // No timer after the last address, as there is nothing left to start. With two addresses and a
  // silent first one, the second starts at 250 ms; if the first fails at 40 ms, OnAttempt starts
  // the second right then.
  if (next == addresses.size()) return;
  timer = g_timeout_source_new(kNextAttemptDelayMs);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        const std::shared_ptr<Race>& race = *static_cast<std::shared_ptr<Race>*>(data);
        if (!race->finished && race->timer != nullptr) race->Launch();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Race>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<Race>*>(data); });
  // Attached to the thread's default context, where GIO also delivers its asynchronous results, so
  // the timer and the attempts do not run at the same time.
  g_source_attach(timer, g_main_context_get_thread_default());
}

void Race::OnAttempt(size_t index, absl::StatusOr<GRef<GIOStream>> stream) {
  --pending;
  if (finished) return;  // a late one: its connection closes with it
  if (stream.ok()) {
    Finish(std::make_shared<BufferedStream>(*std::move(stream)));
    return;
  }
  // Cancelling applies to the whole race, so the remaining addresses are not tried.
  if (absl::IsCancelled(stream.status())) {
    Finish(stream.status());
    return;
  }
  last = absl::UnavailableError(
      absl::StrCat("(", addresses[index], "): ", std::string(stream.status().message())));
  if (next < addresses.size()) {
    // With no address left, a failure ends the race only if it is the last one out; otherwise an
    // attempt still under way may yet win.
    Launch();
  } else if (pending == 0) {
    Finish(absl::UnavailableError(
        absl::StrCat("web-render cannot connect to ", host, " ", std::string(last.message()))));
  }
}

// Must run once per race, since it consumes `done`. OnAttempt sees to that by returning early when
// `finished` is set.
void Race::Finish(absl::StatusOr<std::shared_ptr<BufferedStream>> result) {
  finished = true;
  if (timer != nullptr) {
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }
  std::move(done)(std::move(result));
}

}  // namespace

void Dialer::ConnectAny(std::string host, Addresses addresses, uint16_t port,
                        GCancellable* cancellable, StreamDone done) {
  auto race = std::make_shared<Race>();
  race->network = network_;
  race->host = std::move(host);
  race->addresses = std::move(addresses);
  race->port = port;
  race->cancellable = GRef<GCancellable>::Ref(cancellable);
  race->done = std::move(done);
  if (race->addresses.empty()) {
    Post([race]() mutable { race->Finish(absl::UnavailableError("no address")); });
    return;
  }
  race->Launch();
}

void Dialer::Through(const ProxyTarget& target, bool forward, const Upstream& upstream,
                     const std::string& address, GCancellable* cancellable,
                     absl::AnyInvocable<void(absl::StatusOr<Dialed>)> done) {
  GRef<GCancellable> keep = GRef<GCancellable>::Ref(cancellable);
  const char* whose = request_proxy_ ? "the request's proxy: " : "the system's proxy: ";
  // Takes the addresses of the proxy, not of the target; `address` is the target's, already
  // checked. It is built first because the two branches at the end differ only in how they get the
  // proxy's addresses.
  auto reach = [self = shared_from_this(), target, forward, upstream, address, keep, whose,
                done = std::move(done)](absl::StatusOr<Addresses> proxy_addresses) mutable {
    if (!proxy_addresses.ok()) {
      std::move(done)(WithContext(proxy_addresses.status(), whose));
      return;
    }
    const std::string proxy_address = proxy_addresses->front();
    self->ConnectAny(
        upstream.host, *proxy_addresses, upstream.port, keep.get(),
        [self, target, forward, upstream, address, proxy_address, keep,
         done = std::move(done)](absl::StatusOr<std::shared_ptr<BufferedStream>> stream) mutable {
          if (!stream.ok()) {
            std::move(done)(stream.status());
            return;
          }
          // A plain request needs no tunnel: the caller gets the connection to the proxy itself,
          // with the authority and credentials to write into its own request. In the CONNECT case
          // HttpTunnel sends the credentials instead.
          if (upstream.protocol == "http" && forward) {
            // As an http:// URL names it, for proxies that serve by URL.
            std::move(done)(Dialed{.stream = *std::move(stream),
                                   .absolute_authority = UrlAuthority(address, target.port),
                                   .proxy_fields = Credentials(upstream)});
            return;
          }
          const std::string authority = Authority(address, target.port);
          // The tunnels yield a bare stream; this wraps it as a straight way, because beyond the
          // tunnel the peer is the target and no proxy fields apply.
          StreamDone tunnelled =
              [done = std::move(done)](
                  absl::StatusOr<std::shared_ptr<BufferedStream>> tunnel) mutable {
                if (!tunnel.ok()) {
                  std::move(done)(tunnel.status());
                } else {
                  std::move(done)(Straight(*std::move(tunnel)));
                }
              };
          if (upstream.protocol == "http") {
            self->HttpTunnel(*std::move(stream), authority, upstream, keep.get(),
                             std::move(tunnelled));
          } else {
            self->SocksTunnel(*std::move(stream), proxy_address, address, target.port, upstream,
                              keep.get(), std::move(tunnelled));
          }
        });
  };
  // The request's proxy is a place the request names, checked like the page's hosts.
  if (request_proxy_) {
    CheckHost(upstream.host, std::move(reach));
  } else {
    Lookup(upstream.host, std::move(reach));
  }
}

void Dialer::HttpTunnel(std::shared_ptr<BufferedStream> stream, const std::string& authority,
                        const Upstream& upstream, GCancellable* cancellable, StreamDone done) {
  // Both the request line and the Host field carry the checked address with its port, so the proxy
  // gets no name that it could resolve differently.
  std::string request =
      absl::StrCat("CONNECT ", authority, " HTTP/1.1\r\nHost: ", authority, "\r\n");
  for (const auto& [name, value] : Credentials(upstream)) {
    absl::StrAppend(&request, name, ": ", value, "\r\n");
  }
  request += "\r\n";
  GRef<GCancellable> keep = GRef<GCancellable>::Ref(cancellable);
  stream->Write(std::move(request), cancellable,
                [stream, authority, keep, done = std::move(done)](absl::Status written) mutable {
                  if (!written.ok()) {
                    std::move(done)(written);
                    return;
                  }
                  // Reading starts only after the write has succeeded. The capture keeps the
                  // stream alive until the head has arrived.
                  stream->ReadHead(keep.get(), [stream, authority, done = std::move(done)](
                                                   absl::StatusOr<std::string> head) mutable {
                    absl::StatusOr<ResponseHead> response =
                        head.ok() ? ParseResponseHead(*head)
                                  : absl::StatusOr<ResponseHead>(head.status());
                    // Integer division accepts the whole 2xx class: 200 / 100 is 2, while 407 /
                    // 100 is 4 and is reported as a refusal with its status and reason. A head
                    // that cannot be read or parsed ends the same way, as UNAVAILABLE.
                    if (!response.ok() || response->status / 100 != 2) {
                      std::move(done)(absl::UnavailableError(absl::StrCat(
                          "the proxy refused the tunnel to ", authority, ": ",
                          response.ok() ? absl::StrCat(response->status, " ", response->reason)
                                        : std::string(response.status().message()))));
                      return;
                    }
                    // The same BufferedStream goes back to the caller, not a new one around its
                    // connection, so anything it has read beyond the head stays with it.
                    std::move(done)(std::move(stream));
                  });
                });
}

void Dialer::SocksTunnel(std::shared_ptr<BufferedStream> stream, const std::string& proxy_address,
                         const std::string& address, uint16_t port, const Upstream& upstream,
                         GCancellable* cancellable, StreamDone done) {
  // Null when GIO has no implementation for the protocol. The address below is null when the text
  // is not an IP literal.
  GRef<GProxy> proxy(g_proxy_get_default_for_protocol(upstream.protocol.c_str()));
  GRef<GInetAddress> proxy_inet(g_inet_address_new_from_string(proxy_address.c_str()));
  if (!proxy || !proxy_inet) {
    Post([done = std::move(done), protocol = upstream.protocol]() mutable {
      std::move(done)(absl::UnavailableError(absl::StrCat("no ", protocol, " proxy in GIO")));
    });
    return;
  }
  // The destination is given as the checked address in text form. A null user and password tell
  // GIO that there are no credentials; as in Credentials, a password without a user is dropped.
  GRef<GSocketAddress> proxy_address_object(g_proxy_address_new(
      proxy_inet.get(), upstream.port, upstream.protocol.c_str(), address.c_str(), port,
      upstream.user.empty() ? nullptr : upstream.user.c_str(),
      upstream.user.empty() ? nullptr : upstream.password.c_str()));
  // GIO does the SOCKS handshake on the underlying GIOStream, past the buffer of `stream`. That
  // works because nothing has been read through that buffer yet.
  g_proxy_connect_async(
      proxy.get(), stream->stream(), G_PROXY_ADDRESS(proxy_address_object.get()), cancellable,
      FinishPending,
      Pending(
          [stream, address, done = std::move(done)](GObject* source, GAsyncResult* result) mutable {
            GError* error = nullptr;
            GIOStream* tunnel = g_proxy_connect_finish(G_PROXY(source), result, &error);
            if (tunnel == nullptr) {
              std::move(done)(
                  FromGError(error, absl::StrCat("the proxy refused the tunnel to ", address)));
              return;
            }
            // The finish call returns a reference that the caller owns, and GRef takes it over.
            // The result may be another stream object than the one passed in, so it gets a
            // BufferedStream of its own.
            std::move(done)(std::make_shared<BufferedStream>(GRef<GIOStream>(tunnel)));
          }));
}

}  // namespace k27::web_render::egress
