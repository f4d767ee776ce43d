// The cookies a user gives `web-render`: one `--cookie 'name=value; Domain=…'` at a time, in the
// attributes of a Set-Cookie header, or a whole `--cookies FILE`, either a JSON array of cookies
// (the shape `--save-cookies` writes, sdk/http/render/session_options.h) or the cookies.txt
// format that browsers and command-line HTTP clients export:
//
//   # Netscape HTTP Cookie File
//   .example.com	TRUE	/	FALSE	1798761600	session	abc
//   #HttpOnly_example.com	FALSE	/	TRUE	0	token	xyz
//
// (tab-separated: domain, whether subdomains match, path, secure, expiry in seconds since 1970 or
// 0 for a cookie of the session, name, value; "#HttpOnly_" before the domain marks an HttpOnly
// cookie, other lines starting with "#" are comments).
//
//   ASSIGN_OR_RETURN(Cookie cookie, ParseCookieOption("sid=abc; Domain=.example.com; Secure"));
//   ASSIGN_OR_RETURN(std::vector<Cookie> cookies, ReadCookieFile("cookies.txt"));
//
// Messages name the place of a fault but never a cookie's value.
//
// Thread-safety: plain functions.

#ifndef TOOLS_WEB_RENDER_COOKIE_INPUT_H_
#define TOOLS_WEB_RENDER_COOKIE_INPUT_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "sdk/http/render/session_options.h"

namespace k27::tools::web_render {

using Cookie = ::k27::sdk::http::render_protocol::Cookie;

// ParseCookieOption reads "name=value" and the attributes after it, separated by ";": Domain,
// Path, Secure, HttpOnly, SameSite, Expires (an HTTP date) and Max-Age (seconds from `now`), names
// compared without case. Without Domain the cookie is for the host of each page. INVALID_ARGUMENT
// for anything else, or a cookie the render request would refuse.
absl::StatusOr<Cookie> ParseCookieOption(absl::string_view text, absl::Time now = absl::Now());

// ParseCookieFile reads the text of a cookies file: a JSON array when its first character that is
// not white space is "[", the cookies.txt format otherwise. INVALID_ARGUMENT with "SOURCE:LINE: "
// and the reason for a line that is neither blank, a comment nor a cookie.
absl::StatusOr<std::vector<Cookie>> ParseCookieFile(absl::string_view text,
                                                    absl::string_view source);

// ReadCookieFile reads the file at `path` with ParseCookieFile; INVALID_ARGUMENT with the system's
// reason when it cannot be read.
absl::StatusOr<std::vector<Cookie>> ReadCookieFile(const std::string& path);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_COOKIE_INPUT_H_
