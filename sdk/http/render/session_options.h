// The typed views of the `render` members that set up the page's session: the cookies put in its
// store before the load, the credentials it may answer HTTP authentication with, and the proxy its
// requests go through. The request carries them as JSON (`RenderRequest::cookies`,
// `http_credentials`, `proxy`, `proxy_bypass`); the intake checks them with the `Check…`
// functions of the member table, the helper reads them here, and a parent builds them here.
//
//   std::optional<std::vector<Cookie>> cookies = ReadCookies(request.cookies);
//   request.cookies = EncodeCookies({{.name = "session", .value = "s3cret", .domain =
//   "example.com"}});
//
// A cookie list in JSON has one shape everywhere: what a parent sends, what the "cookies" artifact
// holds and what `web-render --save-cookies` writes, so that a saved file can be fed back.
//
// Thread-safety: plain values and functions without state.

#ifndef SDK_HTTP_RENDER_SESSION_OPTIONS_H_
#define SDK_HTTP_RENDER_SESSION_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// Cookie is one cookie of the page's store, as JSON spells it:
//   {"name": "…", "value": "…", "domain": "example.com", "path": "/", "secure": false,
//    "http_only": false, "expires": 1798761600, "same_site": "Lax"}
// Only `name` and `value` are required.
struct Cookie {
  std::string name;
  std::string value;
  // domain is the host the cookie is for; with a leading "." it is sent to the host's subdomains
  // too. Empty: the host of the page's URL, alone.
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  // expires is the end of the cookie's life in seconds since 1970; nullopt for a cookie of the
  // session (JSON: absent or null).
  std::optional<int64_t> expires;
  // same_site is "Strict", "Lax" or "None", or empty for the engine's default.
  std::string same_site;
};

// ReadCookies reads a JSON array of cookies; nullopt when it is not one: an element that is not an
// object, a member of the wrong type, an empty name, a name with "=", ";", ",", white space or a
// control character, a value with ";" or a control character, a domain with white space, ";" or a
// control character, a path that does not start with "/", a `same_site` other than the three
// names (case ignored; kept in their spelling above).
std::optional<std::vector<Cookie>> ReadCookies(const Json& cookies);

// EncodeCookies is the JSON array of `cookies`; a cookie of the session has no `expires`, an empty
// `same_site` none, an empty `domain` none.
Json EncodeCookies(const std::vector<Cookie>& cookies);

// HttpCredentials are the credentials the page may answer HTTP authentication challenges with:
//   {"username": "…", "password": "…", "origin": "https://example.com:8443"}
struct HttpCredentials {
  std::string username;
  std::string password;
  // origin is the only origin they are given to; empty: the origin of the page's URL.
  std::string origin;
};

// ReadHttpCredentials reads the `http_credentials` object; nullopt when `username` or `password`
// is missing or not a string, or `origin` is present and not an http(s) origin (`ParseOrigin`).
std::optional<HttpCredentials> ReadHttpCredentials(const Json& credentials);

// Origin is the scheme, host and port of a URL: what a browser compares to tell two sites apart.
struct Origin {
  // scheme and host are lower-case; the host of an IPv6 address keeps its brackets.
  std::string scheme;
  std::string host;
  // port is the URL's, or its scheme's default (80 for http, 443 for https).
  int port = 0;

  bool operator==(const Origin&) const = default;
};

// ParseOrigin reads the origin of an http or https URL ("https://Example.com:8443/a?b" gives
// https, example.com, 8443); nullopt for another scheme, no host, a user part, or a port that is
// not a number from 1 to 65535.
std::optional<Origin> ParseOrigin(std::string_view url);

// IsProxyUrl tells whether `url` names a proxy the engine can use: an http://, socks4://,
// socks4a:// or socks5:// URL with a host.
bool IsProxyUrl(std::string_view url);

// IsBypassHost tells whether `host` may stand in the list of hosts reached without the proxy: not
// empty, no white space or control characters.
bool IsBypassHost(std::string_view host);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_SESSION_OPTIONS_H_
