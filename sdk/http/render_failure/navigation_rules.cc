/*
 * Decides whether a render may make a main navigation, first by the URL's scheme and then by its
 * port. CheckMainNavigation takes the port from UrlPort, looks it up in a sorted table and puts
 * the refused URL or port in the message of the status it returns.
 */
#include "sdk/http/render_failure/navigation_rules.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_failure {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

// The ports browsers refuse for HTTP because other protocols own them (the "bad ports" of the
// Fetch standard), which WebKit refuses too.
constexpr int kRefusedPorts[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
    42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
    111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
    465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
    587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
    5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
static_assert(std::is_sorted(std::begin(kRefusedPorts), std::end(kRefusedPorts)),
              "IsPortTheEngineRefuses searches the list by halves");

// A data: URL can be megabytes long; the message shows its start.
constexpr size_t kUrlShownInMessage = 120;

std::string Shown(std::string_view url) {
  if (url.size() <= kUrlShownInMessage) return std::string(url);
  return absl::StrCat(std::string(url.substr(0, kUrlShownInMessage)), "…");
}

}  // namespace

bool IsPortTheEngineRefuses(int port) {
  return std::binary_search(std::begin(kRefusedPorts), std::end(kRefusedPorts), port);
}

int UrlPort(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return -1;
  std::string scheme = absl::AsciiStrToLower(std::string(url.substr(0, scheme_end)));
  std::string_view authority = url.substr(scheme_end + 3);
  // Path, query and fragment go first, so that an '@' or ':' inside them is not taken for part of
  // the authority: "h:8080?q=:1" becomes "h:8080".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information can hold a colon of its own, so it is cut before the port is looked for:
  // "u:p@h:25" becomes "h:25".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 host is cut with its brackets, since its colons would read as the start of a port:
  // "[::1]:10080" leaves ":10080", and "[::1]" leaves nothing, so the scheme's default stands.
  if (size_t bracket = authority.rfind(']'); bracket != std::string_view::npos) {
    authority.remove_prefix(bracket + 1);
  }
  int port = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    if (!digits.empty() && !absl::SimpleAtoi(std::string(digits), &port)) return -1;
  }
  return port;
}

absl::Status CheckMainNavigation(std::string_view url, bool redirected) {
  const std::string scheme = render_protocol::UrlScheme(url);
  // Blank pages pass here, before the scheme test below, which would refuse them.
  if (scheme == "about") return absl::OkStatus();
  if (scheme != "http" && scheme != "https") {
    return absl::PermissionDeniedError(absl::StrCat(
        "web-render refuses ", redirected ? "the redirect of the main request to " : "to load ",
        Shown(url), ": only http and https pages are rendered"));
  }
  const int port = UrlPort(url);
  if (IsPortTheEngineRefuses(port)) {
    return absl::PermissionDeniedError(absl::StrCat(
        "the engine refuses to connect to port ", port, ", which browsers block as unsafe",
        redirected ? " (a redirect of the main request led there)" : ""));
  }
  return absl::OkStatus();
}

}  // namespace k27::sdk::http::render_failure
