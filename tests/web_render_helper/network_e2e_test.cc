// End-to-end tests of what the helper watches and steers in a page's traffic: headers on every
// request, blocked requests, the network and console artifacts. The real binary and WebKit against
// a local HTTP server on 127.0.0.1; each render checks several members at once, to keep the runs
// few.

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

constexpr char kSecret[] = "secret-7f3a";

// A page with a style sheet, a script, an image and a frame, each from the same server.
constexpr char kPage[] =
    "<html><head><link rel=stylesheet href=/style.css><script src=/script.js></script></head>"
    "<body><p>page</p><img src=/image.png><iframe src=/frame.html></iframe></body></html>";

Json Render(const std::string& url, Json extra) {
  Json command = {{"type", "render"}, {"url", url}};
  for (auto& [key, value] : extra.items()) command[key] = value;
  return command;
}

HelperResult RunHelper(const Json& command) {
  HelperProcess helper(HelperProcess::DefaultEnvironment());
  helper.SendCommand(command);
  HelperResult result = helper.Finish();
  for (const auto& [pid, name] : helper.descendants()) {
    EXPECT_TRUE(ProcessEnds(pid, 20000)) << name << " " << pid << " outlived the helper";
  }
  return result;
}

std::string Error(const HelperResult& result) {
  const Json* error = result.Find("error");
  return error == nullptr ? "(none)" : error->dump();
}

// ServePage serves kPage and everything it loads.
void ServePage(TestHttpServer& server) {
  server.Serve("/page", {.body = kPage});
  server.Serve("/style.css", {.body = "p { color: red }", .content_type = "text/css"});
  server.Serve("/script.js", {.body = "window.loaded = 1;", .content_type = "text/javascript"});
  server.Serve("/image.png", {.body = "not really a png", .content_type = "image/png"});
  server.Serve("/frame.html", {.body = "<p>frame</p><img src=/frame-image.png>"});
  server.Serve("/frame-image.png", {.body = "nor this", .content_type = "image/png"});
}

// SecretSeen is the X-Secret header of the first request for `path`, "(no request)" without one.
std::optional<std::string> SecretSeen(const TestHttpServer& server, const std::string& path) {
  std::vector<RecordedRequest> requests = server.RequestsFor(path);
  if (requests.empty()) return "(no request)";
  return requests[0].Header("X-Secret");
}

TEST(NetworkTest, HeadersGoOnEveryRequestOnlyWithScopeAll) {
  struct Case {
    std::string scope;
    std::optional<std::string> on_subresources;
  };
  for (const Case& c : {Case{"main", std::nullopt}, Case{"all", kSecret}}) {
    SCOPED_TRACE(c.scope);
    TestHttpServer server;
    ServePage(server);
    HelperResult result = RunHelper(
        Render(server.Url("/page"), {{"headers", Json::array({Json::array({"X-Secret", kSecret})})},
                                     {"headers_scope", c.scope}}));
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_THAT(SecretSeen(server, "/page"), Optional(std::string(kSecret)));
    // Set once on the main request, not added again.
    EXPECT_EQ(server.RequestsFor("/page").at(0).HeaderCount("X-Secret"), 1u);
    for (const char* path :
         {"/style.css", "/script.js", "/image.png", "/frame.html", "/frame-image.png"}) {
      EXPECT_EQ(SecretSeen(server, path), c.on_subresources) << path;
    }
  }
}

}  // namespace
}  // namespace k27::testing
