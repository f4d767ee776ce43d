// The helper's side of the page's session: what the request's session members become for the
// engine (session_options.h reads them), and the one rule for HTTP credentials: they answer
// challenges of their origin only, a bounded number of times, and never a proxy's.
//
//   SessionSettings settings = SessionSettingsFor(url, options);
//   if (UsesSession(settings)) engine->SetUpSession(settings, …);
//   std::optional<Credential> answer = CredentialFor(challenge, options, url);
//
// Thread-safety: plain functions without state.

#ifndef HELPERS_WEB_RENDER_SESSION_H_
#define HELPERS_WEB_RENDER_SESSION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/storage_state.h"

namespace k27::web_render {

// kMaxCredentialAnswers bounds the challenges a render answers with credentials: each resource of
// the origin may be challenged once before the engine keeps the credentials, and wrong ones must
// not keep a server and the engine asking each other.
inline constexpr int kMaxCredentialAnswers = 8;

// SessionSettingsFor is the session of the render of `url` under `options`, whose members the
// intake has checked: a cookie without a domain is for the URL's host.
SessionSettings SessionSettingsFor(std::string_view url,
                                   const sdk::http::render_protocol::RenderRequest& options);

// UsesSession tells whether `settings` asks for anything of the engine's store or network.
bool UsesSession(const SessionSettings& settings);

// CredentialFor is the answer to `challenge` in the render of `url`: the request's credentials
// when the challenge is an HTTP one of a server (not a proxy) at exactly their origin (by default
// the URL's) and not a retry after they were refused; nullopt otherwise.
std::optional<Credential> CredentialFor(const AuthenticationChallenge& challenge,
                                        const sdk::http::render_protocol::RenderRequest& options,
                                        std::string_view url);

// SecretsOf are the texts of `options` that no log may show: the values of its headers and
// cookies (those of its storage state too), its password (and the Basic credentials made of it),
// and the password of its proxy.
std::vector<std::string> SecretsOf(const sdk::http::render_protocol::RenderRequest& options);

// The storage state (storage_state.h).
//
// LocalStorageSeedScript is the script, run at the start of each document of the first load, that
// puts the items of `origins` into the localStorage of the document's origin; "" when no origin
// has an item.
std::string LocalStorageSeedScript(
    const std::vector<sdk::http::render_protocol::OriginStorage>& origins);

// kReadLocalStorageScript gives one JSON text {"origin": O, "items": [[name, value], ...]} of the
// main frame's document, "items" null where the document has no storage of its own.
inline constexpr std::string_view kReadLocalStorageScript =
    "(() => { let items = null; try { items = Object.entries(localStorage); } catch (e) {} "
    "return JSON.stringify({origin: location.origin, items: items}); })()";

// StorageStateAfter is the storage state a render gives back: the store's `cookies`, and the
// origins of the request's state with the main frame's (read by kReadLocalStorageScript into
// `page`) as it is now, in place of what the request gave for it.
sdk::http::render_protocol::StorageState StorageStateAfter(
    const sdk::http::render_protocol::RenderRequest& options, std::vector<SessionCookie> cookies,
    const Json& page);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_SESSION_H_
