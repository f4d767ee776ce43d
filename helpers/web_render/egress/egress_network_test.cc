// GIO's network below the egress point, on what answers without leaving the machine: a name under
// localhost, a connection to a server on 127.0.0.1, the system's proxy settings of an environment
// that names none. Nothing here sends a DNS query.

#include "helpers/web_render/egress/egress_network.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/egress/testing/raw_origin.h"

namespace k27::web_render::egress {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::Not;

// Await runs the default loop until `done` holds.
template <typename Done>
void Await(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(SystemNetwork, ResolvesConnectsAndReadsTheProxySettings) {
  std::shared_ptr<EgressNetwork> network = SystemNetwork();

  std::optional<absl::StatusOr<EgressNetwork::Addresses>> found;
  network->Resolve("app.localhost", nullptr,
                   [&](absl::StatusOr<EgressNetwork::Addresses> answer) { found = answer; });
  Await([&] { return found.has_value(); });
  ASSERT_TRUE(found->ok()) << found->status();
  EXPECT_THAT(**found, Not(IsEmpty()));
  EXPECT_THAT(**found, IsSubsetOf({"127.0.0.1", "::1"}));

  testing::RawOrigin origin;
  std::optional<absl::StatusOr<GRef<GIOStream>>> stream;
  network->Connect("127.0.0.1", origin.port(), nullptr,
                   [&](absl::StatusOr<GRef<GIOStream>> connected) { stream = connected; });
  Await([&] { return stream.has_value(); });
  ASSERT_TRUE(stream->ok()) << stream->status();
  EXPECT_TRUE(G_IS_SOCKET_CONNECTION((*stream)->get()));

  std::optional<absl::StatusOr<GRef<GIOStream>>> refused;
  network->Connect("not an address", 80, nullptr,
                   [&](absl::StatusOr<GRef<GIOStream>> connected) { refused = connected; });
  Await([&] { return refused.has_value(); });
  EXPECT_EQ(refused->status().code(), absl::StatusCode::kInvalidArgument);

  // An environment that names no proxy (libproxy reads it at each lookup).
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    unsetenv(name);
  }
  std::optional<std::vector<std::string>> proxies;
  network->SystemProxies("http://203.0.113.10/", nullptr,
                         [&](std::vector<std::string> answer) { proxies = answer; });
  Await([&] { return proxies.has_value(); });
  EXPECT_THAT(*proxies, ElementsAre("direct://"));
}

}  // namespace
}  // namespace k27::web_render::egress
