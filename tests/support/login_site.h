// A small site of a login form, a consent dialog and a search, for end-to-end tests of acting on
// a page: the login page's POST sets a session cookie (HttpOnly) and redirects to the search page
// with 303; the search page, for a visitor with the cookie, sits under a consent dialog until it is
// accepted (and remembers the answer in localStorage), and shows its result 1.5 s after a click on
// "go", saying whether the clicks and keys it saw were trusted:
//
//   TestHttpServer server;
//   ServeLoginSite(server);      // /login (user "ada", password "s3cret!") and /search
//
// The login page's hidden field "trusted" (posted with the form) is "keysN" when all N keys it saw
// were trusted. Thread-safety: as the server's.

#ifndef TESTS_SUPPORT_LOGIN_SITE_H_
#define TESTS_SUPPORT_LOGIN_SITE_H_

#include "tests/support/test_http_server.h"

namespace k27::testing {

// ServeLoginSite answers /login and /search on `server`.
void ServeLoginSite(TestHttpServer& server);

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_LOGIN_SITE_H_
