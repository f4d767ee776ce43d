// web-render with the real helper, asked for everything of what the page did in one run: headers
// on every request, a blocked script, the network log as JSON and as HAR, the console log, and a
// page failed for its uncaught exception; the counts in the record, and no header value anywhere
// the tool writes.

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/command_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "header-value-9d1c";

class PageActivityE2eTest : public testing::CommandFixture {};

TEST_F(PageActivityE2eTest, EverythingThePageDidInOneRun) {
  k27::testing::TestHttpServer server;
  server.Serve("/page",
               {.body = absl::StrCat("<html><head><link rel=stylesheet href=/style.css>"
                                     "<script src=/ads/track.js></script></head><body><p>page</p>"
                                     "<img src='http://127.0.0.1:",
                                     k27::testing::UnusedLocalPort(),
                                     "/refused.png'><script>console.error('bad');"
                                     "setTimeout(() => { throw new Error('boom'); }, 0);</script>"
                                     "</body></html>")});
  server.Serve("/style.css", {.body = "p { color: red }", .content_type = "text/css"});
  server.Serve("/ads/track.js", {.body = "window.t = 1;", .content_type = "text/javascript"});
  std::vector<std::string> env;
  if (std::optional<std::string> display = k27::testing::SharedTestDisplay()) {
    env.push_back(absl::StrCat("DISPLAY=", *display));
  }
  const int status = Wait(Start(
      {"-H", absl::StrCat("X-Secret: ", kSecret), "--headers-everywhere", "--network", "--har",
       "--console", "--fail-on-js-error", "--block", "*/ads/*", "--json", server.Url("/page")},
      env));
  const std::string err = ReadFile(stderr_path());
  EXPECT_EQ(status, 1) << err;
  EXPECT_THAT(testing::List(out_),
              ElementsAre("127.0.0.1_" + std::to_string(server.port()) + "_page.console.json",
                          "127.0.0.1_" + std::to_string(server.port()) + "_page.har",
                          "127.0.0.1_" + std::to_string(server.port()) + "_page.html",
                          "127.0.0.1_" + std::to_string(server.port()) + "_page.json",
                          "127.0.0.1_" + std::to_string(server.port()) + "_page.network.json",
                          "127.0.0.1_" + std::to_string(server.port()) + "_page.txt"));
  const std::string stem = absl::StrCat(out_, "/127.0.0.1_", server.port(), "_page");

  // The headers went on the style sheet too; the blocked script never left.
  ASSERT_EQ(server.RequestsFor("/style.css").size(), 1u);
  EXPECT_EQ(server.RequestsFor("/style.css")[0].Header("X-Secret"), kSecret);
  EXPECT_TRUE(server.RequestsFor("/ads/track.js").empty());

  const std::string line = ReadFile(stdout_path());
  const Json record = Json::parse(line);
  EXPECT_EQ(record, Json::parse(ReadFile(stem + ".json")));
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["code"], "ABORTED");
  EXPECT_THAT(record["message"].get<std::string>(), HasSubstr("Error: boom"));
  EXPECT_EQ(record["network"], (Json{{"requests", 4}, {"failed", 1}, {"blocked", 1}}))
      << ReadFile(stem + ".network.json");
  EXPECT_EQ(record["console"], (Json{{"errors", 1}, {"exceptions", 1}}));

  const Json network = Json::parse(ReadFile(stem + ".network.json"));
  const Json har = Json::parse(ReadFile(stem + ".har"));
  EXPECT_EQ(har["log"]["version"], "1.2");
  ASSERT_EQ(har["log"]["entries"].size(), network["requests"].size());
  for (size_t i = 0; i < network["requests"].size(); ++i) {
    EXPECT_EQ(har["log"]["entries"][i]["request"]["url"], network["requests"][i]["url"]);
  }
  const Json console = Json::parse(ReadFile(stem + ".console.json"));
  EXPECT_EQ(console["entries"].size(), 2u) << console.dump(1);

  // A header value is the user's secret: not on standard error, in a record or in a log.
  for (const std::string& text : {err, line, ReadFile(stem + ".network.json"),
                                  ReadFile(stem + ".har"), ReadFile(stem + ".console.json")}) {
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  }
}

}  // namespace
}  // namespace k27::tools::web_render
