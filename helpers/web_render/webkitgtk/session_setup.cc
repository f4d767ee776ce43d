/*
 * Puts request settings into a WebKit data manager and reads session state back, converting
 * between the engine interface's types and those of WebKit, libsoup and GLib. The cookie calls are
 * asynchronous: each moves the caller's `done` into a heap object, passes it through GLib as the
 * callback's data pointer, and has the final callback take it into a unique_ptr, call `done` once
 * and free it. The authentication and TLS queries answer at once and keep no state.
 */
#include "helpers/web_render/webkitgtk/session_setup.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "helpers/web_render/webkitgtk/engine_text.h"

namespace k27::web_render::webkitgtk {
namespace {

// Cancellation gets a status code of its own, so callers can tell it from an engine failure.
// `error` must not be null, as its message is read; it stays the caller's to free.
absl::Status FromError(const GError* error, const char* what) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return absl::CancelledError(absl::StrCat(what, " was cancelled"));
  }
  return absl::InternalError(absl::StrCat(what, ": ", Utf8Text(error->message)));
}

// The caller owns the result and frees it with soup_cookie_free. The max-age of -1 makes a session
// cookie, which stays one unless `expires` is set below.
SoupCookie* ToSoupCookie(const SessionCookie& cookie) {
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(),
                                     cookie.domain.c_str(), cookie.path.c_str(), -1);
  if (cookie.expires.has_value()) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
    soup_cookie_set_expires(soup, expires);
    // The cookie holds its own reference to the date, so only the one created here is dropped.
    g_date_time_unref(expires);
  }
  soup_cookie_set_secure(soup, cookie.secure);
  soup_cookie_set_http_only(soup, cookie.http_only);
  // The match is exact, case included: with "strict" or an empty string no branch runs, and the
  // cookie keeps the policy soup_cookie_new gave it.
  if (cookie.same_site == "Strict") {
    soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
  } else if (cookie.same_site == "Lax") {
    soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
  } else if (cookie.same_site == "None") {
    soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
  }
  return soup;
}

SessionCookie FromSoupCookie(SoupCookie* soup) {
  SessionCookie cookie;
  cookie.name = Utf8Text(soup_cookie_get_name(soup));
  cookie.value = Utf8Text(soup_cookie_get_value(soup));
  cookie.domain = Utf8Text(soup_cookie_get_domain(soup));
  cookie.path = Utf8Text(soup_cookie_get_path(soup));
  cookie.secure = soup_cookie_get_secure(soup);
  cookie.http_only = soup_cookie_get_http_only(soup);
  // A session cookie has no date, so `expires` stays unset, the counterpart of the -1 in
  // ToSoupCookie.
  if (GDateTime* expires = soup_cookie_get_expires(soup)) {
    cookie.expires = g_date_time_to_unix(expires);
  }
  switch (soup_cookie_get_same_site_policy(soup)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      cookie.same_site = "Strict";
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      cookie.same_site = "Lax";
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      cookie.same_site = "None";
      break;
  }
  return cookie;
}

// CookieAdds counts the additions in flight; the last completion reports and frees it.
struct CookieAdds {
  size_t pending = 0;
  absl::Status first_failure;
  absl::AnyInvocable<void(absl::Status)> done;
};

// Runs once for each cookie. A failure does not stop the other additions, and only the first one
// is kept. With three cookies of which the second to complete fails, `pending` goes 3, 2, 1, 0 and
// `done` gets that one error after the third.
void OnCookieAdded(GObject* source, GAsyncResult* result, gpointer data) {
  auto* adds = static_cast<CookieAdds*>(data);
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
    if (adds->first_failure.ok()) adds->first_failure = FromError(error, "adding a cookie");
    g_error_free(error);
  }
  if (--adds->pending > 0) return;
  // At zero no other callback still holds the pointer, so this one may take ownership.
  std::unique_ptr<CookieAdds> owned(adds);
  std::move(owned->done)(owned->first_failure);
}

struct CookieRead {
  absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done;
};

void OnCookiesRead(GObject* source, GAsyncResult* result, gpointer data) {
  // Ownership is taken before anything else, so both the error path and the normal one free the
  // object.
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  // The error decides, not the list: an empty store also gives a null list, and that is a success
  // with no cookies.
  if (error != nullptr) {
    absl::Status status = FromError(error, "reading the cookies");
    g_error_free(error);
    std::move(read->done)(status);
    return;
  }
  std::vector<SessionCookie> cookies;
  for (GList* item = list; item != nullptr; item = item->next) {
    cookies.push_back(FromSoupCookie(static_cast<SoupCookie*>(item->data)));
  }
  // The finish call hands over the list and its cookies, so both are freed, after their fields
  // were copied above.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  std::move(read->done)(std::move(cookies));
}

}  // namespace

// `settings` is read only before this returns; what the callbacks need later is in the CookieAdds
// object.
void SetUpSession(WebKitWebsiteDataManager* manager, const SessionSettings& settings,
                  GCancellable* cancellable, absl::AnyInvocable<void(absl::Status)> done) {
  if (settings.ignore_tls_errors) {
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  }
  if (!settings.proxy_url.empty()) {
    std::vector<const char*> ignore;
    for (const std::string& host : settings.proxy_bypass) ignore.push_back(host.c_str());
    // WebKit reads the bypass hosts up to a null pointer. The array borrows its strings from
    // `settings`, and with no hosts it is just the terminator.
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(settings.proxy_url.c_str(), ignore.data());
    webkit_website_data_manager_set_network_proxy_settings(manager,
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  auto adds = std::make_unique<CookieAdds>();
  adds->done = std::move(done);
  // With no cookie to add OnCookieAdded would never run, so an idle callback has to report
  // instead.
  if (settings.cookies.empty()) {
    // Completions come from the loop, never from inside the call that started them.
    g_idle_add_once(
        [](gpointer data) {
          std::unique_ptr<CookieAdds> owned(static_cast<CookieAdds*>(data));
          std::move(owned->done)(absl::OkStatus());
        },
        adds.release());
    return;
  }
  WebKitCookieManager* cookie_manager = webkit_website_data_manager_get_cookie_manager(manager);
  // The full count is set before the first addition starts, so no completion can bring it to zero
  // while others are still to come.
  adds->pending = settings.cookies.size();
  CookieAdds* raw = adds.release();
  for (const SessionCookie& cookie : settings.cookies) {
    SoupCookie* soup = ToSoupCookie(cookie);
    webkit_cookie_manager_add_cookie(cookie_manager, soup, cancellable, OnCookieAdded, raw);
    soup_cookie_free(soup);
  }
}

void GetAllCookies(WebKitWebsiteDataManager* manager, GCancellable* cancellable,
                   absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) {
  // Held as a raw pointer until OnCookiesRead takes it over and frees it.
  auto* read = new CookieRead{std::move(done)};
  webkit_cookie_manager_get_all_cookies(webkit_website_data_manager_get_cookie_manager(manager),
                                        cancellable, OnCookiesRead, read);
}

AuthenticationChallenge ChallengeOf(WebKitAuthenticationRequest* request) {
  AuthenticationChallenge challenge;
  // Other schemes, such as a client certificate request, leave `is_http_scheme` at its initial
  // value.
  switch (webkit_authentication_request_get_scheme(request)) {
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC:
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST:
    case WEBKIT_AUTHENTICATION_SCHEME_NTLM:
    case WEBKIT_AUTHENTICATION_SCHEME_NEGOTIATE:
      challenge.is_http_scheme = true;
      break;
    default:
      break;
  }
  challenge.is_for_proxy = webkit_authentication_request_is_for_proxy(request);
  challenge.is_retry = webkit_authentication_request_is_retry(request);
  if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
    // Lower case lets origins be compared as plain strings, and the "https" test below relies on
    // it.
    challenge.origin.scheme =
        absl::AsciiStrToLower(Utf8Text(webkit_security_origin_get_protocol(origin)));
    challenge.origin.host =
        absl::AsciiStrToLower(Utf8Text(webkit_security_origin_get_host(origin)));
    // For example, port 0 becomes 443 for https and 80 for other schemes, while 8443 is kept.
    const guint16 port = webkit_security_origin_get_port(origin);
    // 0 is the scheme's default port.
    challenge.origin.port = port != 0 ? port : challenge.origin.scheme == "https" ? 443 : 80;
    webkit_security_origin_unref(origin);
  }
  return challenge;
}

TlsState MainResourceTls(WebKitWebView* view) {
  TlsState state;
  GTlsCertificate* certificate = nullptr;
  GTlsCertificateFlags errors = static_cast<GTlsCertificateFlags>(0);
  // Without TLS information the state is returned as constructed.
  if (!webkit_web_view_get_tls_info(view, &certificate, &errors)) return state;
  constexpr std::pair<GTlsCertificateFlags, const char*> kNames[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown-ca"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "bad-identity"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not-activated"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "insecure"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "generic-error"},
  };
  // `errors` is a bit set, so several names may apply, and they come out in table order: an
  // expired certificate from an unknown issuer gives "unknown-ca", then "expired".
  for (const auto& [flag, name] : kNames) {
    if ((errors & flag) != 0) state.certificate_errors.emplace_back(name);
  }
  return state;
}

}  // namespace k27::web_render::webkitgtk
