#include "tests/support/login_site.h"

#include <string>

#include "absl/strings/match.h"

namespace k27::testing {
namespace {

// The login page: the form's hidden field says whether every key the page saw was trusted.
constexpr char kLogin[] = R"(<html><body>
<form method="post" action="/login">
  <input id="user" name="user"> <input id="pass" name="pass" type="password">
  <input id="trusted" name="trusted" type="hidden" value="none">
  <button id="login">Log in</button>
</form><script>
let keys = 0, untrusted = 0;
addEventListener('keydown', (e) => { keys++; if (!e.isTrusted) untrusted++;
  document.getElementById('trusted').value = untrusted === 0 ? 'keys' + keys : 'untrusted'; }, true);
</script></body></html>)";

// The search page, for a logged-in visitor: a consent dialog covers it until accepted (and stays
// away once localStorage remembers the answer); the result comes 1.5 s after the click on "go".
constexpr char kSearch[] = R"(<html><body>
<div id="consent" style="position: fixed; inset: 0; background: white; z-index: 10">
  We use cookies. <button id="accept">Accept</button></div>
<input id="q"> <button id="go">Search</button> <div id="out"></div>
<script>
const seen = {click: [], key: []};
document.getElementById('accept').addEventListener('click', (e) => {
  seen.click.push(e.isTrusted);
  localStorage.setItem('consent', 'yes');
  document.getElementById('consent').remove();
});
if (localStorage.getItem('consent') === 'yes') document.getElementById('consent').remove();
document.getElementById('q').addEventListener('keydown', (e) => seen.key.push(e.isTrusted));
document.getElementById('go').addEventListener('click', (e) => {
  seen.click.push(e.isTrusted);
  const q = document.getElementById('q').value;
  setTimeout(() => {
    const result = document.createElement('p');
    result.id = 'result';
    result.textContent = 'results for ' + q + ' (clicks ' + seen.click.join(',') + '; keys ' +
        (seen.key.length > 0 && seen.key.every((t) => t)) + ')';
    document.getElementById('out').appendChild(result);
  }, 1500);
});
</script></body></html>)";

}  // namespace

void ServeLoginSite(TestHttpServer& server) {
  server.Handle("/login", [](const RecordedRequest& request) {
    if (request.method != "POST") return Reply{.body = kLogin, .headers = {}};
    if (!absl::StrContains(request.body, "user=ada") ||
        !absl::StrContains(request.body, "pass=s3cret%21")) {
      return Reply{.status = 403, .body = "<p>wrong password</p>", .headers = {}};
    }
    return Reply{
        .status = 303,
        .body = "",
        .content_type = "text/plain",
        .headers = {{"Location", "/search"}, {"Set-Cookie", "session=ok; Path=/; HttpOnly"}}};
  });
  server.Handle("/search", [](const RecordedRequest& request) {
    const bool in = request.Header("cookie").value_or("").find("session=ok") != std::string::npos;
    return Reply{.body = in ? kSearch : "<p>please log in</p>", .headers = {}};
  });
}

}  // namespace k27::testing
