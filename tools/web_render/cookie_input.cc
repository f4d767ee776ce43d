/*
 * Turns what the user types after `--cookie`, or keeps in a `--cookies` file, into `Cookie` values
 * or an INVALID_ARGUMENT status that says what is wrong. Option text is cut at each ";" and its
 * attributes applied from left to right; file text is read as JSON or line by line, and the first
 * bad line fails the whole file. The option and cookies.txt paths end in the same check, which
 * asks the render protocol's own reader whether it would take the cookie, while JSON goes straight
 * to that reader. No state is kept between calls.
 */
#include "tools/web_render/cookie_input.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "k27/json_codec.h"

namespace k27::tools::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

absl::Status Usage(absl::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// Acceptable tells whether the render request would take `cookie` as it is.
bool Acceptable(const Cookie& cookie) {
  return render_protocol::ReadCookies(render_protocol::EncodeCookies({cookie})).has_value();
}

// The HTTP date of an Expires attribute: "Wed, 21 Oct 2026 07:28:00 GMT".
bool ParseHttpDate(absl::string_view text, int64_t* seconds) {
  absl::Time time;
  std::string error;
  if (!absl::ParseTime("%a, %d %b %Y %H:%M:%S GMT", std::string(text), absl::UTCTimeZone(), &time,
                       &error)) {
    return false;
  }
  *seconds = absl::ToUnixSeconds(time);
  // A date before 1970 parses but counts as a failure, which keeps expiry times from being
  // negative, as the Max-Age and cookies.txt checks also do.
  return *seconds >= 0;
}

}  // namespace

absl::StatusOr<Cookie> ParseCookieOption(absl::string_view text, absl::Time now) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, ';');
  const absl::string_view pair = absl::StripAsciiWhitespace(parts[0]);
  // Only the first "=" divides the pair, so "a=b=c" is the cookie "a" with the value "b=c". An "="
  // at position 0 means an empty name and is refused here, while "a=" passes with an empty value.
  const size_t equals = pair.find('=');
  if (equals == absl::string_view::npos || equals == 0) {
    return Usage("--cookie wants 'name=value' and attributes such as '; Domain=example.com'");
  }
  Cookie cookie;
  cookie.name = std::string(absl::StripAsciiWhitespace(pair.substr(0, equals)));
  cookie.value = std::string(absl::StripAsciiWhitespace(pair.substr(equals + 1)));
  // Attributes are applied in order, so when one is repeated, or Max-Age and Expires both appear,
  // the last one decides.
  for (size_t i = 1; i < parts.size(); ++i) {
    const absl::string_view attribute = absl::StripAsciiWhitespace(parts[i]);
    // Empty pieces are skipped, so a trailing ";" or a doubled ";;" does no harm.
    if (attribute.empty()) continue;
    const size_t eq = attribute.find('=');
    // Without an "=", `eq` is npos and `substr` takes the whole attribute, so "Secure" gives the
    // key "secure" and an empty value. For Secure and HttpOnly the key alone sets the flag and the
    // value is not looked at.
    const std::string key =
        absl::AsciiStrToLower(absl::StripAsciiWhitespace(attribute.substr(0, eq)));
    const std::string value =
        eq == absl::string_view::npos
            ? ""
            : std::string(absl::StripAsciiWhitespace(attribute.substr(eq + 1)));
    if (key == "domain") {
      cookie.domain = value;
    } else if (key == "path") {
      cookie.path = value;
    } else if (key == "secure") {
      cookie.secure = true;
    } else if (key == "httponly") {
      cookie.http_only = true;
    } else if (key == "samesite") {
      cookie.same_site = value;
    } else if (key == "max-age") {
      int64_t seconds;
      if (!absl::SimpleAtoi(value, &seconds) || seconds < 0) {
        return Usage(absl::StrCat("--cookie ", cookie.name, ": Max-Age wants seconds"));
      }
      // Max-Age is relative, so it is turned into an absolute time here: with `now` at 1800000000,
      // "Max-Age=60" expires at 1800000060.
      cookie.expires = absl::ToUnixSeconds(now) + seconds;
    } else if (key == "expires") {
      int64_t seconds;
      if (!ParseHttpDate(value, &seconds)) {
        return Usage(
            absl::StrCat("--cookie ", cookie.name,
                         ": Expires wants a date such as 'Wed, 21 Oct 2026 07:28:00 GMT'"));
      }
      cookie.expires = seconds;
    } else {
      return Usage(absl::StrCat("--cookie ", cookie.name, ": unknown attribute '",
                                attribute.substr(0, eq), "'"));
    }
  }
  // This check comes last because it needs the finished cookie: a name with a space, a path
  // without its leading "/" or an unknown SameSite gets past the loop above and is caught here.
  if (!Acceptable(cookie)) {
    return Usage(absl::StrCat(
        "--cookie '", cookie.name,
        "=…' is no cookie: a name without '=', ';', ',' or white space, a value without ';' or "
        "control characters, a path from '/', SameSite Strict, Lax or None"));
  }
  return cookie;
}

absl::StatusOr<std::vector<Cookie>> ParseCookieFile(absl::string_view text,
                                                    absl::string_view source) {
  const absl::string_view start = absl::StripLeadingAsciiWhitespace(text);
  if (absl::StartsWith(start, "[")) {
    absl::StatusOr<Json> json = ParseJson({start.data(), start.size()}, "a cookies file");
    if (!json.ok()) return Usage(absl::StrCat(source, ": ", json.status().message()));
    std::optional<std::vector<Cookie>> cookies = render_protocol::ReadCookies(*json);
    if (!cookies.has_value()) {
      return Usage(absl::StrCat(source,
                                ": not an array of cookies such as --save-cookies writes (name and "
                                "value strings, domain, path, secure, http_only, expires, "
                                "same_site)"));
    }
    return *std::move(cookies);
  }
  std::vector<Cookie> cookies;
  int number = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // Counted before any line is skipped, so blank lines and comments keep the number in a message
    // equal to the line in the file.
    ++number;
    line = absl::StripSuffix(line, "\r");
    Cookie cookie;
    // This test must come before the one for "#", or every HttpOnly cookie would be dropped as a
    // comment. It also removes the prefix, so the first field is then the bare domain.
    if (absl::ConsumePrefix(&line, "#HttpOnly_")) {
      cookie.http_only = true;
    } else if (absl::StartsWith(line, "#") || absl::StripAsciiWhitespace(line).empty()) {
      continue;
    }
    auto at = [&](absl::string_view message) {
      return Usage(absl::StrCat(source, ":", number, ": ", message));
    };
    std::vector<absl::string_view> fields = absl::StrSplit(line, '\t');
    // An empty value is sometimes written without its tab.
    if (fields.size() == 6) fields.emplace_back();
    // Fields are counted exactly, so a value that holds a tab makes eight fields and is refused
    // rather than cut short.
    if (fields.size() != 7) {
      return at(
          "a cookie line has 7 fields separated by tabs: domain, subdomains (TRUE or FALSE), "
          "path, secure (TRUE or FALSE), expiry, name, value");
    }
    // The result tells whether the word was recognised, not what it said; the comma operator
    // stores the flag in `out` and then returns true.
    auto flag = [](absl::string_view field, bool* out) {
      if (absl::EqualsIgnoreCase(field, "TRUE")) return *out = true, true;
      if (absl::EqualsIgnoreCase(field, "FALSE")) return *out = false, true;
      return false;
    };
    bool subdomains = false;
    int64_t expires = 0;
    if (!flag(fields[1], &subdomains) || !flag(fields[3], &cookie.secure)) {
      return at("the subdomains and secure fields are TRUE or FALSE");
    }
    if (!absl::SimpleAtoi(fields[4], &expires) || expires < 0) {
      return at("the expiry is seconds since 1970, or 0 for a cookie of the session");
    }
    absl::string_view domain = fields[0];
    // The subdomains field decides about the leading dot, not the way the domain was written:
    // "example.com" with TRUE becomes ".example.com", and ".example.com" with FALSE becomes
    // "example.com".
    absl::ConsumePrefix(&domain, ".");
    if (domain.empty()) return at("a cookie line names its domain first");
    cookie.domain = absl::StrCat(subdomains ? "." : "", domain);
    cookie.path = std::string(fields[2]);
    // An expiry of 0 leaves `expires` unset, which marks a cookie of the session; storing the 0
    // would mean 1970 instead.
    if (expires > 0) cookie.expires = expires;
    cookie.name = std::string(fields[5]);
    cookie.value = std::string(fields[6]);
    if (!Acceptable(cookie)) {
      return at(
          "not a cookie the page can have: a name without '=', ';', ',' or white space, a "
          "value without ';' or control characters, a path from '/'");
    }
    cookies.push_back(std::move(cookie));
  }
  // A text with only comments and blank lines gives an empty list, not an error.
  return cookies;
}

absl::StatusOr<std::vector<Cookie>> ReadCookieFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Usage(absl::StrCat("cannot read --cookies ", path, ": ", strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Usage(absl::StrCat("cannot read --cookies ", path, ": ", strerror(errno)));
  return ParseCookieFile(text.str(), path);
}

}  // namespace k27::tools::web_render
