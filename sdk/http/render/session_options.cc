#include "sdk/http/render/session_options.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {
namespace {

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. Without
    // the cast a UTF-8 'é' (0xC3 0xA9) would pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool HasAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// OptionalString reads `key` of `object` into `out` when present; false when it has another type.
bool OptionalString(const Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Follows the same contract as OptionalString: a missing key leaves the caller's default in place,
// and a null counts as a wrong type.
bool OptionalBool(const Json& object, const char* key, bool* out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// One bad member rejects the whole cookie. Types are checked first and contents afterwards, so the
// content rules also cover the defaults of members that were not given.
std::optional<Cookie> ReadCookie(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Cookie cookie;
  auto name = object.find("name");
  auto value = object.find("value");
  if (name == object.end() || !name->is_string() || value == object.end() || !value->is_string()) {
    return std::nullopt;
  }
  cookie.name = name->get<std::string>();
  cookie.value = value->get<std::string>();
  if (!OptionalString(object, "domain", &cookie.domain) ||
      !OptionalString(object, "path", &cookie.path) ||
      !OptionalBool(object, "secure", &cookie.secure) ||
      !OptionalBool(object, "http_only", &cookie.http_only) ||
      !OptionalString(object, "same_site", &cookie.same_site)) {
    return std::nullopt;
  }
  // A null is treated like a missing member here, unlike in the other optional members.
  if (auto expires = object.find("expires"); expires != object.end() && !expires->is_null()) {
    if (!expires->is_number()) return std::nullopt;
    // Fractions are dropped, so 12.9 becomes 12. The range test below is written as a negation so
    // that NaN fails it too, and it keeps the conversion to int64_t within range.
    const double seconds = std::trunc(expires->get<double>());
    // Beyond the year 9999 a date means nothing to anyone.
    if (!(seconds >= 0 && seconds <= 253402300799.0)) return std::nullopt;
    cookie.expires = static_cast<int64_t>(seconds);
  }
  // What would end the name or the value early in a Cookie header, or split it.
  if (cookie.name.empty() || HasAny(cookie.name, "=;, \t") || HasControl(cookie.name) ||
      HasAny(cookie.value, ";") || HasControl(cookie.value) || HasAny(cookie.domain, "; \t") ||
      HasControl(cookie.domain) || !cookie.path.starts_with("/") || HasAny(cookie.path, ";") ||
      HasControl(cookie.path)) {
    // The name is held to more than the value: "a=b" is refused as a name but accepted as a value.
    // An empty path is refused as well, because it doesn't start with '/'.
    return std::nullopt;
  }
  // Case is ignored on input and the standard spelling is stored, so "lax" becomes "Lax". An empty
  // text counts as not given.
  if (!cookie.same_site.empty()) {
    bool known = false;
    for (const char* spelling : {"Strict", "Lax", "None"}) {
      if (absl::EqualsIgnoreCase(cookie.same_site, spelling)) {
        cookie.same_site = spelling;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return cookie;
}

}  // namespace

// An empty array gives an empty list, which is a success and differs from the missing value that
// stands for an error.
std::optional<std::vector<Cookie>> ReadCookies(const Json& cookies) {
  if (!cookies.is_array()) return std::nullopt;
  std::vector<Cookie> out;
  for (const Json& element : cookies) {
    std::optional<Cookie> cookie = ReadCookie(element);
    if (!cookie.has_value()) return std::nullopt;
    out.push_back(*std::move(cookie));
  }
  return out;
}

// Leaves out domain, expires and same_site when they are unset. ReadCookies then sees them as
// missing and restores the unset state.
Json EncodeCookies(const std::vector<Cookie>& cookies) {
  Json array = Json::array();
  for (const Cookie& cookie : cookies) {
    Json object = {{"name", cookie.name},
                   {"value", cookie.value},
                   {"path", cookie.path},
                   {"secure", cookie.secure},
                   {"http_only", cookie.http_only}};
    if (!cookie.domain.empty()) object["domain"] = cookie.domain;
    if (cookie.expires.has_value()) object["expires"] = *cookie.expires;
    if (!cookie.same_site.empty()) object["same_site"] = cookie.same_site;
    array.push_back(std::move(object));
  }
  return array;
}

std::optional<HttpCredentials> ReadHttpCredentials(const Json& credentials) {
  if (!credentials.is_object()) return std::nullopt;
  auto username = credentials.find("username");
  auto password = credentials.find("password");
  if (username == credentials.end() || !username->is_string() || password == credentials.end() ||
      !password->is_string()) {
    return std::nullopt;
  }
  HttpCredentials out{.username = username->get<std::string>(),
                      .password = password->get<std::string>(),
                      .origin = ""};
  if (!OptionalString(credentials, "origin", &out.origin)) return std::nullopt;
  // The origin is parsed only to validate it and is kept as the text that was given. An empty one
  // passes like a missing one.
  if (!out.origin.empty() && !ParseOrigin(out.origin).has_value()) return std::nullopt;
  return out;
}

std::optional<Origin> ParseOrigin(std::string_view url) {
  Origin origin;
  origin.scheme = UrlScheme(url);
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  // Skips the scheme and its colon, which relies on UrlScheme returning as many characters as the
  // URL has before the colon.
  std::string_view rest = url.substr(origin.scheme.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is not part of an origin, so a URL that carries it is refused and not
  // trimmed.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 address must not be taken for the port separator. "[::1]:8080" gives
  // the host "[::1]", brackets included, and the port "8080".
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || HasAny(host, " \t") || HasControl(host)) return std::nullopt;
  origin.host = absl::AsciiStrToLower(std::string(host));
  origin.port = origin.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int number = 0;
    // The digit test comes first because SimpleAtoi also accepts a sign and surrounding white
    // space, such as "+80". A number too large for an int makes SimpleAtoi fail.
    if (!std::all_of(port.begin(), port.end(), absl::ascii_isdigit) ||
        !absl::SimpleAtoi(std::string(port), &number) || number < 1 || number > 65535) {
      return std::nullopt;
    }
    origin.port = number;
  }
  return origin;
}

bool IsProxyUrl(std::string_view url) {
  const std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5") {
    return false;
  }
  if (HasAny(url, " \t") || HasControl(url)) return false;
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A proxy's own user and password may come before its host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Cutting at the last '@' allows one in the password: "u:p@ss@h:1" leaves "h:1".
    authority.remove_prefix(at + 1);
  }
  // What is left starts with the host: a name, an address, or an IPv6 address in brackets.
  const size_t host_end = authority.starts_with("[") ? authority.find(']') : authority.find(':');
  // A host_end of 0 means that the text starts with the colon, as in ":8080", and has no host.
  // Finding no end is fine for a bare name but not for "[::1", whose bracket is never closed.
  return host_end != 0 && !authority.empty() &&
         !(authority.starts_with("[") && host_end == std::string_view::npos);
}

bool IsBypassHost(std::string_view host) {
  return !host.empty() && !HasAny(host, " \t") && !HasControl(host);
}

namespace internal {

// The result points at string literals and so stays valid after the request is gone.
std::string_view CheckCookies(const RenderRequest& request) {
  return ReadCookies(request.cookies).has_value()
             ? ""
             : "an array of cookies, each an object with the strings name and value (a name "
               "without '=', ';', ',' or white space, a value without ';') and optionally the "
               "strings domain, path (from '/') and same_site (\"Strict\", \"Lax\" or \"None\"), "
               "the booleans secure and http_only, and expires in seconds since 1970";
}

std::string_view CheckHttpCredentials(const RenderRequest& request) {
  return ReadHttpCredentials(request.http_credentials).has_value()
             ? ""
             : "an object with the strings username and password, and optionally origin, an "
               "http(s) origin such as \"https://example.com:8443\"";
}

std::string_view CheckProxy(const RenderRequest& request) {
  // An empty proxy is accepted as none being set.
  return request.proxy.empty() || IsProxyUrl(request.proxy)
             ? ""
             : "an http://, socks4://, socks4a:// or socks5:// URL with a host";
}

std::string_view CheckProxyBypass(const RenderRequest& request) {
  // An empty list passes, since all_of holds when there is nothing to test.
  return std::all_of(request.proxy_bypass.begin(), request.proxy_bypass.end(),
                     [](const std::string& host) { return IsBypassHost(host); })
             ? ""
             : "an array of host names or addresses without white space";
}

}  // namespace internal

}  // namespace k27::sdk::http::render_protocol
