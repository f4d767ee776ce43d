// The page's session on WebKitGTK: the request's cookies, TLS policy and proxy put into the web
// context's ephemeral WebsiteDataManager before the load, the store's cookies read back after it,
// and what an authentication request and the main resource's TLS connection say, in the engine
// interface's terms (web_engine.h).
//
//   SetUpSession(manager, settings, cancellable, [](absl::Status status) { … });
//
// Everything stays in the manager of the view's own ephemeral context: nothing is written to disk
// and nothing outlives the helper.
//
// Thread-safety: main thread only, like GTK. Completions run from the GLib loop; after
// `cancellable` is cancelled they still run, with CANCELLED, so a caller that goes away first
// must make `done` do nothing by then.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_SESSION_SETUP_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_SESSION_SETUP_H_

#include <webkit2/webkit2.h>

#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/web_engine.h"

namespace k27::web_render::webkitgtk {

// SetUpSession sets the TLS errors policy and the proxy of `manager` at once, then adds each
// cookie to its store and calls `done` from the loop when the last has been added, with the
// first failure if any.
void SetUpSession(WebKitWebsiteDataManager* manager, const SessionSettings& settings,
                  GCancellable* cancellable, absl::AnyInvocable<void(absl::Status)> done);

// GetAllCookies reads every cookie of `manager`'s store and calls `done` from the loop.
void GetAllCookies(WebKitWebsiteDataManager* manager, GCancellable* cancellable,
                   absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done);

// ChallengeOf describes an authentication request of the view.
AuthenticationChallenge ChallengeOf(WebKitAuthenticationRequest* request);

// MainResourceTls is the TLS state of `view`'s main resource after it loaded.
TlsState MainResourceTls(WebKitWebView* view);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_SESSION_SETUP_H_
