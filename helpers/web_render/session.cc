#include "helpers/web_render/session.h"

#include <string>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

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
  if (!cookies.has_value()) cookies.emplace();
  // A storage state's cookies come first; the request's own may replace them.
  if (std::optional<render_protocol::StorageState> state =
          render_protocol::ReadStorageState(options.storage_state)) {
    cookies->insert(cookies->begin(), state->cookies.begin(), state->cookies.end());
  }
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

std::vector<std::string> SecretsOf(const RenderRequest& options) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : options.headers) secrets.push_back(value);
  std::vector<SessionCookie> cookies =
      render_protocol::ReadCookies(options.cookies).value_or(std::vector<SessionCookie>());
  if (std::optional<render_protocol::StorageState> state =
          render_protocol::ReadStorageState(options.storage_state)) {
    cookies.insert(cookies.end(), state->cookies.begin(), state->cookies.end());
  }
  for (const SessionCookie& cookie : cookies) secrets.push_back(cookie.value);
  if (std::optional<render_protocol::HttpCredentials> credentials =
          render_protocol::ReadHttpCredentials(options.http_credentials)) {
    secrets.push_back(credentials->password);
    secrets.push_back(
        absl::Base64Escape(absl::StrCat(credentials->username, ":", credentials->password)));
  }
  // The proxy's user information, "scheme://user:password@host".
  const size_t at = options.proxy.rfind('@');
  const size_t colon = options.proxy.find(':', options.proxy.find("://") + 3);
  if (at != std::string::npos && colon != std::string::npos && colon < at) {
    secrets.push_back(options.proxy.substr(colon + 1, at - colon - 1));
  }
  return secrets;
}

std::string LocalStorageSeedScript(const std::vector<render_protocol::OriginStorage>& origins) {
  Json table = Json::object();
  for (const render_protocol::OriginStorage& storage : origins) {
    if (storage.local_storage.empty()) continue;
    Json items = Json::array();
    for (const auto& [name, value] : storage.local_storage) items.push_back({name, value});
    table[storage.origin] = std::move(items);
  }
  if (table.empty()) return "";
  // All ASCII: a JSON text is a JavaScript expression.
  return absl::StrCat(
      "(() => { const items = (",
      table.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace),
      ")[location.origin]; if (!items) return; "
      "try { for (const [name, value] of items) localStorage.setItem(name, value); } "
      "catch (e) {} })();");
}

render_protocol::StorageState StorageStateAfter(const RenderRequest& options,
                                                std::vector<SessionCookie> cookies,
                                                const Json& page) {
  render_protocol::StorageState state;
  state.cookies = std::move(cookies);
  if (std::optional<render_protocol::StorageState> given =
          render_protocol::ReadStorageState(options.storage_state)) {
    state.origins = std::move(given->origins);
  }
  if (!page.is_object() || !page.contains("origin") || !page["origin"].is_string() ||
      !page.contains("items") || !page["items"].is_array()) {
    return state;
  }
  std::optional<render_protocol::Origin> origin =
      render_protocol::ParseOrigin(page["origin"].get<std::string>());
  if (!origin.has_value()) return state;
  render_protocol::OriginStorage now{.origin = render_protocol::OriginText(*origin),
                                     .local_storage = {}};
  for (const Json& item : page["items"]) {
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      now.local_storage.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
  }
  std::erase_if(state.origins, [&](const auto& o) { return o.origin == now.origin; });
  state.origins.push_back(std::move(now));
  return state;
}

}  // namespace k27::web_render
