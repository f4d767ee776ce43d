#include "tools/web_render/queue/redis_target.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"

namespace k27::tools::web_render::queue {
namespace {

absl::Status Invalid(absl::string_view why) {
  return absl::InvalidArgumentError(absl::StrCat("--redis: ", why));
}

// Unescape decodes %XX in a URL's user or password; false for a broken escape.
bool Unescape(absl::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    int value = 0;
    // Both digits must exist: in "%40" i is 0 and i + 2 is 2, below the size 3, while "%4" fails
    // here.
    if (i + 2 >= text.size()) return false;
    for (int k = 1; k <= 2; ++k) {
      const char c = text[i + k];
      if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
      // Each digit shifts the value by one hex place: "%3A" gives 3, then 3 * 16 + 10 = 58, which
      // is ':'.
      value = value * 16 + (absl::ascii_isdigit(static_cast<unsigned char>(c))
                                ? c - '0'
                                : absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    out->push_back(static_cast<char>(value));
    // Skips the two digits; the loop's own ++i steps over the '%'.
    i += 2;
  }
  return true;
}

}  // namespace

std::string RedisTarget::Display() const {
  // Only an IPv6 address has a colon in the host, and it needs its brackets back so that the port
  // can be told from it.
  const bool v6 = host.find(':') != std::string::npos;
  return absl::StrCat("redis://", username.empty() ? "" : username + "@", v6 ? "[" : "", host,
                      v6 ? "]" : "", ":", port, "/", db);
}

absl::StatusOr<RedisTarget> ParseRedisUrl(absl::string_view url) {
  RedisTarget target;
  absl::string_view rest = url;
  if (absl::StartsWithIgnoreCase(rest, "rediss://")) {
    return absl::UnimplementedError(
        "--redis: rediss:// (TLS) is not supported: this build's hiredis (0.14, Debian 12) has "
        "no TLS, which came with hiredis 1.0; reach Redis over a private network or a TLS tunnel "
        "(stunnel, ssh -L) and give its redis:// address");
  }
  if (!absl::ConsumePrefix(&rest, "redis://")) {
    return Invalid("wants a redis://[:PASSWORD@]HOST[:PORT][/DB] URL");
  }
  // The first slash ends the authority, so a slash inside a password has to be written %2F.
  // Without a slash, find gives npos and substr takes the whole rest.
  const size_t slash = rest.find('/');
  absl::string_view authority = rest.substr(0, slash);
  absl::string_view path = slash == absl::string_view::npos ? "" : rest.substr(slash + 1);
  // The last '@' separates the login from the host, so a raw '@' in the password still parses.
  const size_t at = authority.rfind('@');
  if (at != absl::string_view::npos) {
    absl::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The split comes before the decoding, so an escaped colon stays in its part: "app:p%40ss%3Aw"
    // gives user "app" and password "p@ss:w". With no colon the whole text is the user name.
    const size_t colon = userinfo.find(':');
    if (!Unescape(userinfo.substr(0, colon), &target.username)) {
      return Invalid("the user name has a broken %-escape");
    }
    if (colon != absl::string_view::npos &&
        !Unescape(userinfo.substr(colon + 1), &target.password)) {
      return Invalid("the password has a broken %-escape");
    }
  }
  absl::string_view port_text;
  // Brackets are handled first because the address has colons of its own: "[::1]:7000" gives host
  // "::1" and port text "7000".
  if (absl::ConsumePrefix(&authority, "[")) {
    const size_t close = authority.find(']');
    if (close == absl::string_view::npos) return Invalid("an IPv6 host wants its closing ]");
    target.host = std::string(authority.substr(0, close));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !absl::ConsumePrefix(&authority, ":")) {
      return Invalid("text after the IPv6 host");
    }
    port_text = authority;
  } else {
    const size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != absl::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (target.host.empty()) return Invalid("the URL names no host");
  if (target.host.find_first_of(" \t\r\n/?#") != std::string::npos) {
    return Invalid("the host holds a character no host name has");
  }
  // Empty port text, as in "h" or "h:", keeps the default port.
  if (!port_text.empty() &&
      (!absl::SimpleAtoi(port_text, &target.port) || target.port < 1 || target.port > 65535)) {
    return Invalid("the port must be a number from 1 to 65535");
  }
  // A query or fragment after the database number is dropped, so "2?x" selects database 2; an
  // empty path keeps database 0.
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && (!absl::SimpleAtoi(path, &target.db) || target.db < 0)) {
    return Invalid("the path must be a database number (/0, /1, ...)");
  }
  return target;
}

absl::Status ResolvePassword(const PasswordSources& sources,
                             const std::function<const char*(const char*)>& getenv,
                             RedisTarget* target) {
  // Each bool adds 0 or 1, so a URL password together with a file gives 2 and is refused.
  // REDIS_PASSWORD is not counted, because it is only a fallback.
  const int explicit_sources =
      !target->password.empty() + !sources.file.empty() + !sources.variable.empty();
  if (explicit_sources > 1) {
    return absl::InvalidArgumentError(
        "give the Redis password one way: in the URL, --redis-password-file or "
        "--redis-password-env");
  }
  if (!sources.file.empty()) {
    std::ifstream in(sources.file);
    if (!in) {
      return absl::InvalidArgumentError(
          absl::StrCat("cannot read --redis-password-file ", sources.file, ": ", strerror(errno)));
    }
    std::string line;
    std::getline(in, line);
    // Stripping the end removes the '\r' of a CRLF file and stray blanks, so a password that
    // really ends in whitespace cannot come from a file. Leading blanks are kept.
    target->password = std::string(absl::StripTrailingAsciiWhitespace(line));
    if (target->password.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("--redis-password-file ", sources.file, " holds no password"));
    }
  } else if (!sources.variable.empty()) {
    const char* value = getenv(sources.variable.c_str());
    if (value == nullptr || *value == '\0') {
      return absl::InvalidArgumentError(absl::StrCat(
          "--redis-password-env names ", sources.variable, ", which is not set or empty"));
    }
    target->password = value;
  } else if (target->password.empty()) {
    // Reached only when no explicit source gave a password. An unset variable is no error here:
    // the password stays empty and Connect sends no AUTH.
    const char* value = getenv(std::string(kPasswordVariable).c_str());
    if (value != nullptr) target->password = value;
  }
  return absl::OkStatus();
}

}  // namespace k27::tools::web_render::queue
