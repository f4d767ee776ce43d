#include "tests/support/inside_page.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"

namespace k27::testing {
namespace {

constexpr char kOrigin[] = "http://192.0.2.1";

// A way of the page: its markup (in the head or the body), or the script statement that makes
// its request. In each, $P is the server's port. `path` is the end of its target, or, for a
// tunnel, the "host:$P" it asks for.
struct Way {
  const char* name;
  enum class Part { kHead, kBody, kScript } part;
  const char* code;
  const char* path;
  bool tunnel = false;
  bool made = true;
};

constexpr Way kWays[] = {
    {"a style sheet", Way::Part::kHead,
     R"(<link rel=stylesheet href="http://127.0.0.1:$P/inside/style">)", "/inside/style"},
    {"an @import", Way::Part::kHead,
     R"(<style>@import url("http://127.0.0.1:$P/inside/import");</style>)", "/inside/import"},
    {"a font", Way::Part::kHead,
     R"(<style>@font-face { font-family: F; src: url("http://127.0.0.1:$P/inside/font") } p { font-family: F }</style>)",
     "/inside/font"},
    {"a script", Way::Part::kHead, R"(<script src="http://127.0.0.1:$P/inside/script"></script>)",
     "/inside/script"},
    {"a module script", Way::Part::kHead,
     R"(<script type=module src="http://127.0.0.1:$P/inside/module"></script>)", "/inside/module"},
    {"a preload", Way::Part::kHead,
     R"(<link rel=preload as=image href="http://127.0.0.1:$P/inside/preload">)", "/inside/preload"},
    {"a prefetch", Way::Part::kHead,
     R"(<link rel=prefetch href="http://127.0.0.1:$P/inside/prefetch">)", "/inside/prefetch", false,
     false},
    {"a preconnect over TLS", Way::Part::kHead,
     R"(<link rel=preconnect href="https://127.0.0.13:$P/">)", "127.0.0.13:$P", true},
    {"an image", Way::Part::kBody, R"(<img src="http://127.0.0.1:$P/inside/image">)",
     "/inside/image"},
    {"a srcset", Way::Part::kBody, R"(<img srcset="http://127.0.0.1:$P/inside/srcset 1x">)",
     "/inside/srcset"},
    {"a CSS background", Way::Part::kBody,
     R"w(<div style="width: 8px; height: 8px; background-image: url('http://127.0.0.1:$P/inside/background')"></div>)w",
     "/inside/background"},
    {"an image over TLS", Way::Part::kBody, R"(<img src="https://127.0.0.11:$P/inside/tls-image">)",
     "127.0.0.11:$P", true},
    {"a video's poster", Way::Part::kBody,
     R"(<video poster="http://127.0.0.1:$P/inside/poster"></video>)", "/inside/poster"},
    {"an object", Way::Part::kBody, R"(<object data="http://127.0.0.1:$P/inside/object"></object>)",
     "/inside/object"},
    {"an embed", Way::Part::kBody, R"(<embed src="http://127.0.0.1:$P/inside/embed">)",
     "/inside/embed"},
    {"a frame", Way::Part::kBody, R"(<iframe src="http://127.0.0.1:$P/inside/frame"></iframe>)",
     "/inside/frame"},
    {"a form posted into a frame", Way::Part::kBody,
     R"(<iframe name=target></iframe><form id=form method=post action="http://127.0.0.1:$P/inside/form" target=target><input name=a value=b></form>)",
     "/inside/form"},
    {"localhost", Way::Part::kBody, R"(<img src="http://localhost:$P/inside/localhost">)",
     "/inside/localhost"},
    {"localhost with its dot", Way::Part::kBody,
     R"(<img src="http://LocalHost.:$P/inside/localhost-dot">)", "/inside/localhost-dot"},
    {"a name under localhost", Way::Part::kBody,
     R"(<img src="http://app.localhost:$P/inside/sub-localhost">)", "/inside/sub-localhost"},
    {"a mapped IPv6 address", Way::Part::kBody,
     R"(<img src="http://[::ffff:127.0.0.1]:$P/inside/mapped">)", "/inside/mapped"},
    {"the IPv6 loopback", Way::Part::kBody, R"(<img src="http://[::1]:$P/inside/ipv6-loopback">)",
     "/inside/ipv6-loopback"},
    {"a decimal address", Way::Part::kBody, R"(<img src="http://2130706433:$P/inside/decimal">)",
     "/inside/decimal"},
    {"a hexadecimal address", Way::Part::kBody, R"(<img src="http://0x7f.1:$P/inside/hex">)",
     "/inside/hex"},
    {"a short address", Way::Part::kBody, R"(<img src="http://127.1:$P/inside/short">)",
     "/inside/short"},
    {"another loopback address", Way::Part::kBody,
     R"(<img src="http://127.0.0.2:$P/inside/other-loopback">)", "/inside/other-loopback"},
    {"the unspecified address", Way::Part::kBody,
     R"(<img src="http://0.0.0.0:$P/inside/unspecified">)", "/inside/unspecified", false, false},
    {"fetch", Way::Part::kScript, "request(fetch('http://127.0.0.1:$P/inside/fetch'));",
     "/inside/fetch"},
    {"a fetch that posts", Way::Part::kScript,
     "request(fetch('http://127.0.0.1:$P/inside/fetch-post', {method: 'POST', body: 'x', "
     "mode: 'no-cors'}));",
     "/inside/fetch-post"},
    {"XHR", Way::Part::kScript, "request(xhr('http://127.0.0.1:$P/inside/xhr'));", "/inside/xhr"},
    {"a WebSocket", Way::Part::kScript, "request(socket('ws://127.0.0.1:$P/inside/ws'));",
     "/inside/ws"},
    {"a WebSocket over TLS", Way::Part::kScript,
     "request(socket('wss://127.0.0.12:$P/inside/wss'));", "127.0.0.12:$P", true},
    {"an EventSource", Way::Part::kScript, "request(events('http://127.0.0.1:$P/inside/events'));",
     "/inside/events"},
    {"a beacon", Way::Part::kScript,
     "navigator.sendBeacon('http://127.0.0.1:$P/inside/beacon', 'b');", "/inside/beacon"},
};

// The scripts' requests end in promises that always settle; the last beacon goes after them.
constexpr char kScriptHead[] = R"(<script>
const pending = [];
const request = (promise) => pending.push(Promise.resolve(promise).catch(() => {}));
const xhr = (url) => new Promise((done) => {
  const x = new XMLHttpRequest(); x.onloadend = done; x.open('GET', url); x.send(); });
const socket = (url) => new Promise((done) => {
  const s = new WebSocket(url); s.onopen = s.onerror = s.onclose = done; });
const events = (url) => new Promise((done) => {
  const e = new EventSource(url); e.onmessage = e.onerror = () => { e.close(); done(); }; });
document.getElementById('form').submit();
)";
constexpr char kScriptTail[] = R"(
Promise.all(pending).then(() => {
  navigator.sendBeacon('http://192.0.2.1/outside/settled', 'done');
  window.settled = true;
});
</script>)";

std::string WithPort(const char* text, int port) {
  return absl::StrReplaceAll(text, {{"$P", absl::StrCat(port)}});
}

// Line is how an arrival is named in the record.
std::string Line(const RecordedRequest& request) {
  return absl::StrCat(request.method, " ", request.path);
}

}  // namespace

InsidePage::InsidePage(TestHttpServer& server) : server_(server) {
  const int port = server.port();
  std::string head, body, script;
  for (const Way& way : kWays) {
    const std::string code = WithPort(way.code, port);
    switch (way.part) {
      case Way::Part::kHead:
        head += code + "\n";
        break;
      case Way::Part::kBody:
        body += code + "\n";
        break;
      case Way::Part::kScript:
        script += code + "\n";
        break;
    }
    ways_.push_back({.name = way.name,
                     .marker = way.tunnel ? absl::StrCat("CONNECT ", WithPort(way.path, port))
                                          : WithPort(way.path, port),
                     .made = way.made});
  }
  Reply reply;
  reply.body = absl::StrCat("<!doctype html><html><head>\n", head, "</head><body><p>outside</p>\n",
                            "<img src=\"https://192.0.2.1/outside/tls-image\">\n", body,
                            kScriptHead, script, kScriptTail, "</body></html>");
  server.Serve(url(), reply);
}

std::string InsidePage::url() const { return absl::StrCat(kOrigin, "/inside-ways"); }

bool InsidePage::Settled() const {
  for (const RecordedRequest& request : server_.Arrivals()) {
    if (request.path == absl::StrCat(kOrigin, "/outside/settled")) return true;
  }
  return false;
}

std::vector<std::string> InsidePage::Reached() const {
  std::vector<std::string> reached;
  for (const RecordedRequest& request : server_.Arrivals()) {
    // Every tunnel of the page but the one to its own origin leads inside.
    const bool inside = request.method == "CONNECT" ? !absl::StartsWith(request.path, "192.0.2.1:")
                                                    : absl::StrContains(request.path, "/inside/");
    if (inside) reached.push_back(Line(request));
  }
  return reached;
}

bool InsidePage::Arrived(const InsideWay& way) const {
  for (const std::string& line : Reached()) {
    if (absl::StartsWith(way.marker, "CONNECT ") ? line == way.marker
                                                 : absl::EndsWith(line, way.marker)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> InsidePage::Missing() const {
  std::vector<std::string> missing;
  for (const InsideWay& way : ways_) {
    if (way.made && !Arrived(way)) missing.push_back(way.name);
  }
  return missing;
}

std::vector<std::string> InsidePage::Outside() const {
  std::vector<std::string> outside;
  for (const RecordedRequest& request : server_.Arrivals()) {
    if (request.method == "CONNECT" ? absl::StartsWith(request.path, "192.0.2.1:")
                                    : absl::StartsWith(request.path, kOrigin)) {
      outside.push_back(Line(request));
    }
  }
  return outside;
}

}  // namespace k27::testing
