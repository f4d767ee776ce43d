// End-to-end tests of what the helper watches and steers in a page's traffic: headers on every
// request, blocked requests, the network and console artifacts. The real binary and WebKit against
// a local HTTP server on 127.0.0.1; each render checks several members at once, to keep the runs
// few.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// Sent as X-Secret and compared with what the server recorded, so one constant serves both ends of
// the check.
constexpr char kSecret[] = "secret-7f3a";

// A page with a style sheet, a script, an image and a frame, each from the same server.
constexpr char kPage[] =
    "<html><head><link rel=stylesheet href=/style.css><script src=/script.js></script></head>"
    "<body><p>page</p><img src=/image.png><iframe src=/frame.html></iframe></body></html>";

// ServePage serves kPage and everything it loads.
void ServePage(TestHttpServer& server) {
  // The images need not decode: these tests look at which requests arrive and with what headers.
  // The frame brings an image of its own, so a load made inside a subframe is covered too.
  server.Serve("/page", {.body = kPage});
  server.Serve("/style.css", {.body = "p { color: red }", .content_type = "text/css"});
  server.Serve("/script.js", {.body = "window.loaded = 1;", .content_type = "text/javascript"});
  server.Serve("/image.png", {.body = "not really a png", .content_type = "image/png"});
  server.Serve("/frame.html", {.body = "<p>frame</p><img src=/frame-image.png>"});
  server.Serve("/frame-image.png", {.body = "nor this", .content_type = "image/png"});
}

// SecretSeen is the X-Secret header of the first request for `path`, "(no request)" without one.
std::optional<std::string> SecretSeen(const TestHttpServer& server, const std::string& path) {
  // There are three outcomes to tell apart: the header's value, nullopt for a request that came
  // without the header, and the text "(no request)". Nullopt is the expected answer for
  // subresources under scope "main", so a load that never happened must not look like it.
  std::vector<RecordedRequest> requests = server.RequestsFor(path);
  if (requests.empty()) return "(no request)";
  return requests[0].Header("X-Secret");
}

// Renders the same page once per scope, each time against a new server, so the requests counted
// belong to that render alone. The main request carries the header in both cases; only the
// subresources differ.
TEST(NetworkTest, HeadersGoOnEveryRequestOnlyWithScopeAll) {
  struct Case {
    std::string scope;
    std::optional<std::string> on_subresources;
  };
  for (const Case& c : {Case{"main", std::nullopt}, Case{"all", kSecret}}) {
    SCOPED_TRACE(c.scope);
    TestHttpServer server;
    ServePage(server);
    // The inner pair is spelled as an explicit Json::array because a braced list of pairs that
    // start with a string would become a JSON object, {"X-Secret": ...}, instead of a list of name
    // and value pairs.
    HelperResult result = RunHelper(
        Render(server.Url("/page"), {{"headers", Json::array({Json::array({"X-Secret", kSecret})})},
                                     {"headers_scope", c.scope}}));
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_THAT(SecretSeen(server, "/page"), Optional(std::string(kSecret)));
    // Set once on the main request, not added again.
    EXPECT_EQ(server.RequestsFor("/page").at(0).HeaderCount("X-Secret"), 1u);
    // The last path is asked for by the frame's document, not by the page, so under "all" the
    // header has to reach requests of nested documents as well.
    for (const char* path :
         {"/style.css", "/script.js", "/image.png", "/frame.html", "/frame-image.png"}) {
      EXPECT_EQ(SecretSeen(server, path), c.on_subresources) << path;
    }
  }
}

// NetworkEntry finds the request for `path` in a network artifact.
const Json* NetworkEntry(const Json& network, const std::string& path) {
  // Returns the first match in the log's order. The pointer leads into `network`, so it is good
  // only as long as that object lives unchanged; nullptr means that no URL ends in `path`.
  for (const Json& request : network["requests"]) {
    const std::string url = request["url"];
    // Compares the end of the URL with `path`. The size check comes first because the unsigned
    // subtraction would wrap for a shorter URL and compare would throw. The leading slash in
    // `path` matters: "/picture.png" does not match ".../frame-picture.png", whose last twelve
    // characters are "-picture.png".
    if (url.size() >= path.size() &&
        url.compare(url.size() - path.size(), path.size(), path) == 0) {
      return &request;
    }
  }
  return nullptr;
}

TEST(NetworkTest, NetworkLogHasEveryRequestInStartOrder) {
  TestHttpServer server;
  // The redirect makes two entries, one for each hop, which the order and redirect_url checks
  // below rely on.
  server.Redirect("/page", "/moved");
  // One page gathers the outcomes to tell apart: loads that succeed, two 404 answers, and an image
  // on a port where nothing listens, which gets no HTTP answer at all.
  server.Serve(
      "/moved",
      {.body =
           "<html><head><link rel=stylesheet href=/style.css>"
           "<script src=/script.js></script></head><body><img src=/missing.png><img src=/gone.png>"
           "<img src='http://127.0.0.1:" +
           std::to_string(UnusedLocalPort()) +
           "/refused.png'><iframe src=/frame.html></iframe></body></html>"});
  server.Serve("/style.css", {.body = "p { color: red }", .content_type = "text/css"});
  server.Serve("/script.js", {.body = "window.loaded = 1;", .content_type = "text/javascript"});
  // The body is four bytes long, the count expected of this entry's "bytes" at the end of the
  // test.
  server.Serve("/missing.png", {.status = 404, .body = "gone", .content_type = "image/png"});
  // A 404 page in HTML for an image is still the image's request, not a frame.
  server.Serve("/gone.png", {.status = 404, .body = "<p>gone</p>"});
  server.Serve("/frame.html", {.body = "<p>frame</p>"});
  HelperResult result = RunHelper(Render(server.Url("/page"), {{"capture_network", true}}));
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  const Json* begin = result.Begin("network");
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ((*begin)["mimetype"], "application/json");
  const Json network = Json::parse(*result.Artifact("network"));
  EXPECT_THAT(network["started_at"].get<std::string>(),
              ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));

  std::vector<std::string> order;
  for (const Json& request : network["requests"]) order.push_back(request["url"]);
  // Eight is the number of paths checked in the table below; further entries are tolerated. It is
  // an ASSERT because order[0] and order[1] are read next.
  ASSERT_GE(order.size(), 8u) << network.dump(1);
  EXPECT_EQ(order[0], server.Url("/page"));
  EXPECT_EQ(order[1], server.Url("/moved"));
  // Start times may be equal but must not go down along the list, and the first must not be
  // negative.
  double previous_start = 0;
  for (const Json& request : network["requests"]) {
    EXPECT_GE(request["start_ms"].get<double>(), previous_start) << request.dump();
    previous_start = request["start_ms"];
    // Must stop the test here: reading a null end_ms as a double would throw. The refused request
    // needs an end time too.
    ASSERT_TRUE(request["end_ms"].is_number()) << request.dump();
    EXPECT_GE(request["end_ms"].get<double>(), request["start_ms"].get<double>());
    EXPECT_EQ(request["method"], "GET");
  }
  // `failed` stands for a "failure" that is a string. An HTTP error is not a failure: the 404
  // images have their status and no failure text, while the refused one has status 0 and a
  // failure.
  struct Expected {
    std::string path;
    std::string type;
    int status;
    bool failed;
  };
  for (const Expected& e : std::vector<Expected>{{"/page", "document", 302, false},
                                                 {"/moved", "document", 200, false},
                                                 {"/style.css", "stylesheet", 200, false},
                                                 {"/script.js", "script", 200, false},
                                                 {"/missing.png", "image", 404, false},
                                                 {"/gone.png", "image", 404, false},
                                                 {"/refused.png", "image", 0, true},
                                                 {"/frame.html", "frame", 200, false}}) {
    SCOPED_TRACE(e.path);
    const Json* entry = NetworkEntry(network, e.path);
    ASSERT_NE(entry, nullptr) << network.dump(1);
    EXPECT_EQ((*entry)["type"], e.type);
    EXPECT_EQ((*entry)["status"], e.status);
    EXPECT_EQ((*entry)["failure"].is_string(), e.failed) << entry->dump();
    // This render has no block rules, so even the refused request must give some other reason.
    EXPECT_NE((*entry)["failure"], "blocked");
  }
  EXPECT_EQ((*NetworkEntry(network, "/page"))["redirect_url"], server.Url("/moved"));
  // Bytes as they came over the wire: an image is not compressed, the style sheet may be.
  EXPECT_EQ((*NetworkEntry(network, "/missing.png"))["bytes"], 4);
  EXPECT_GT((*NetworkEntry(network, "/style.css"))["bytes"].get<int>(), 0);
  EXPECT_EQ((*NetworkEntry(network, "/style.css"))["mime_type"], "text/css");
}

TEST(NetworkTest, ConsoleLogHasMessagesExceptionsRejectionsAndDialogs) {
  TestHttpServer server;
  server.Serve("/page", {.body = "<html><body><p>page</p><script>\n"
                                 "console.log('hello', 42, {a: 1});\n"
                                 "console.warn('careful');\n"
                                 "console.error('bad thing');\n"
                                 "function thrower() { throw new Error('boom'); }\n"
                                 "setTimeout(thrower, 0);\n"
                                 "Promise.reject(new Error('nobody waits'));\n"
                                 "alert('hi there');\n"
                                 "</script><iframe src=/frame.html></iframe></body></html>"});
  server.Serve("/frame.html", {.body = "<script>console.info('from the frame')</script>"});
  HelperResult result = RunHelper(Render(server.Url("/page"), {{"capture_console", true}}));
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  EXPECT_EQ((*result.Begin("console"))["mimetype"], "application/json");
  const Json console = Json::parse(*result.Artifact("console"));
  // With nothing dropped, the entries can be compared as a complete list.
  EXPECT_EQ(console["dropped"], 0);
  // kind, level, text; where, for what the page said in its own script.
  std::vector<std::string> seen;
  for (const Json& entry : console["entries"]) {
    seen.push_back(entry["kind"].get<std::string>() + " " + entry["level"].get<std::string>() +
                   " " + entry["text"].get<std::string>());
  }
  // Arguments are joined with spaces and objects written as JSON, so log('hello', 42, {a: 1})
  // reads hello 42 {"a":1}. The comparison ignores order, since the timer, the rejection and the
  // frame have no fixed order among themselves.
  EXPECT_THAT(
      seen, ::testing::UnorderedElementsAre(
                "console log hello 42 {\"a\":1}", "console warn careful", "console error bad thing",
                "dialog alert hi there", "exception error Error: boom",
                "rejection error Error: nobody waits", "console info from the frame"))
      << console.dump(1);
  // Entries are picked by text or kind, not by position, for the same reason.
  for (const Json& entry : console["entries"]) {
    SCOPED_TRACE(entry.dump());
    if (entry["text"] == "careful") {
      EXPECT_EQ(entry["source"], server.Url("/page"));
      EXPECT_EQ(entry["line"], 3);
    }
    if (entry["kind"] == "exception") {
      // WebKit writes a stack frame as the function's name, "@" and the place, so this shows that
      // the stack names the function that threw.
      EXPECT_THAT(entry["stack"].get<std::string>(), ::testing::HasSubstr("thrower@"));
      EXPECT_EQ(entry["line"], 5);
    }
    if (entry["kind"] == "rejection") {
      EXPECT_THAT(entry["stack"].get<std::string>(), ::testing::HasSubstr(server.Url("/page")));
    }
  }
  // The page's own order is kept: the script's messages come before what its timer threw.
  EXPECT_EQ(seen[0], "console log hello 42 {\"a\":1}");
}

TEST(NetworkTest, BlockedRequestsNeverArriveAndAreLoggedAsBlocked) {
  TestHttpServer server;
  // Script starts the fetch and the XHR, giving the log those two request types. The catch takes
  // the rejection that blocking the fetch causes.
  server.Serve("/page",
               {.body = "<html><head><link rel=stylesheet href=/style.css>"
                        "<script src=/ads/track.js></script><script src=/script.js>"
                        "</script></head><body><img src=/picture.png>"
                        "<iframe src=/frame.html></iframe><iframe src=/other-frame.html></iframe>"
                        "<script>fetch('/ads/data.json').catch(() => {});"
                        "const x = new XMLHttpRequest(); x.open('GET', '/ads/x.json'); x.send();"
                        "</script></body></html>"});
  server.Serve("/other-frame.html", {.body = "<p>not this one</p>"});
  server.Serve("/style.css", {.body = "p { color: red }", .content_type = "text/css"});
  server.Serve("/script.js", {.body = "window.a = 1;", .content_type = "text/javascript"});
  server.Serve("/ads/track.js", {.body = "window.b = 1;", .content_type = "text/javascript"});
  server.Serve("/picture.png", {.body = "png", .content_type = "image/png"});
  // The frame itself loads, since the frame rule also asks for a URL that it does not match. Its
  // image is then stopped by the type rule, which shows that rules reach into subframes.
  server.Serve("/frame.html", {.body = "<p>frame</p><img src=/frame-picture.png>"});
  server.Serve("/frame-picture.png", {.body = "png", .content_type = "image/png"});
  // Blocked by a URL, by a type, and by both; the page itself and the rest load.
  const Json rules = Json::array({{{"url", "*/ads/*"}},
                                  {{"type", "image"}},
                                  {{"url", "*/other-frame.html"}, {"type", "frame"}}});
  // The content filter's store lives in a private temporary folder, gone with the render.
  char tmp[] = "/tmp/k27-network-e2e-XXXXXX";
  // mkdtemp fills in the name in place, so `tmp` holds the real path from here on.
  ASSERT_NE(mkdtemp(tmp), nullptr);
  HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
  environment["TMPDIR"] = tmp;
  HelperResult result = RunHelper(
      Render(server.Url("/page"), {{"capture_network", true}, {"block", rules}}), environment);
  // Looked at after the helper has ended and before the folder is removed. This is an EXPECT, and
  // the ASSERT on the result waits until after the removal, so a failed render does not leave the
  // folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  // The counterpart of the blocked list: rules that stopped too much would show here as a count of
  // 0.
  for (const char* path : {"/page", "/style.css", "/script.js", "/frame.html"}) {
    EXPECT_EQ(server.RequestsFor(path).size(), 1u) << path;
  }
  const Json network = Json::parse(*result.Artifact("network"));
  EXPECT_THAT(server.RequestsFor("/other-frame.html"), IsEmpty());
  // Every kind is listed, a frame, a fetch and an XHR too, with what asked for it.
  const std::vector<std::pair<std::string, std::string>> blocked = {
      {"/ads/track.js", "script"},    {"/picture.png", "image"},   {"/frame-picture.png", "image"},
      {"/other-frame.html", "frame"}, {"/ads/data.json", "fetch"}, {"/ads/x.json", "xhr"}};
  // Each path is checked from both sides: the server never saw the request, yet the log still has
  // an entry with its type and the failure "blocked".
  for (const auto& [path, type] : blocked) {
    SCOPED_TRACE(path);
    EXPECT_THAT(server.RequestsFor(path), IsEmpty());
    const Json* entry = NetworkEntry(network, path);
    ASSERT_NE(entry, nullptr) << network.dump(1);
    EXPECT_EQ((*entry)["failure"], "blocked");
    EXPECT_EQ((*entry)["type"], type);
  }
  // A request that was let through has a null failure.
  EXPECT_EQ((*NetworkEntry(network, "/script.js"))["failure"], nullptr);
}

}  // namespace
}  // namespace k27::testing
