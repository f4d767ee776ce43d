#include "helpers/web_render/session.h"

#include <string>
#include <utility>

namespace k27::web_render {

using ::k27::sdk::http::render_protocol::RenderRequest;

namespace render_protocol = ::k27::sdk::http::render_protocol;

SessionSettings SessionSettingsFor(std::string_view url, const RenderRequest& options) {
  SessionSettings settings;
  settings.ignore_tls_errors = options.ignore_tls_errors;
  settings.proxy_url = options.proxy;
  if (!settings.proxy_url.empty()) settings.proxy_bypass = options.proxy_bypass;
  settings.block_private_networks = options.block_private_networks;
  std::optional<std::vector<SessionCookie>> cookies = render_protocol::ReadCookies(options.cookies);
  if (!cookies.has_value()) return settings;
  std::optional<render_protocol::Origin> origin = render_protocol::ParseOrigin(url);
  for (SessionCookie& cookie : *cookies) {
    if (cookie.domain.empty()) {
      // A URL the intake accepted has a host; one it could not read gets no cookie by default.
      if (!origin.has_value()) continue;
      cookie.domain = origin->host;
    }
    settings.cookies.push_back(std::move(cookie));
  }
  return settings;
}

bool UsesSession(const SessionSettings& settings) {
  return !settings.cookies.empty() || settings.ignore_tls_errors || !settings.proxy_url.empty() ||
         settings.block_private_networks;
}

std::optional<Credential> CredentialFor(const AuthenticationChallenge& challenge,
                                        const RenderRequest& options, std::string_view url) {
  if (!challenge.is_http_scheme || challenge.is_for_proxy || challenge.is_retry) {
    return std::nullopt;
  }
  std::optional<render_protocol::HttpCredentials> credentials =
      render_protocol::ReadHttpCredentials(options.http_credentials);
  if (!credentials.has_value()) return std::nullopt;
  std::optional<render_protocol::Origin> allowed =
      render_protocol::ParseOrigin(credentials->origin.empty() ? url : credentials->origin);
  if (!allowed.has_value() || !(*allowed == challenge.origin)) return std::nullopt;
  return Credential{.username = std::move(credentials->username),
                    .password = std::move(credentials->password)};
}

}  // namespace k27::web_render
