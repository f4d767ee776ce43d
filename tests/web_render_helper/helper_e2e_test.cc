// End-to-end tests of the web-render helper: the real binary, real WebKit, a local HTTP server on
// 127.0.0.1, and the shared headless display of the test run.

#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"
#include "tests/support/test_http_proxy.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Starts the helper as a process of its own, sends it one render command, and checks the frames it
// answers with, its exit status and the requests the local server recorded. Tests that need just
// the outcome go through RunHelper; those that look at or kill processes in mid-render drive a
// HelperProcess by hand, in the order send, read until `response`, scan the descendants, then
// finish or kill. A plain render gives the sequence below, the html artifact before the text.
// Other tests compare their frames with it before they look inside one, because Find, Begin and
// Artifact are dereferenced without a check of their own.
const std::vector<std::string> kSuccess = {"hello", "response",     "artifact_begin",
                                           "data",  "artifact_end", "artifact_begin",
                                           "data",  "artifact_end", "complete"};

class HelperTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so routes and recorded requests do not pass
  // from one test to the next. Within a test they add up over the renders of a loop, which is why
  // loops read the last request with back() rather than count on a single one.
  TestHttpServer server_;
};

// Pins the full wire form of a plain render. The page's script changes its title from T to
// changed, so that the saved html can be told apart from the bytes the server sent: it has to be
// the document after its scripts ran.
TEST_F(HelperTest, RendersAPage) {
  server_.Serve("/page", {.body = "<html><head><title>T</title></head><body><p>Hello "
                                  "<b>world</b></p><script>document.title='changed'</script>"
                                  "</body></html>",
                          .headers = {{"X-Mixed-Case", "SomeValue"}}});
  HelperResult result = RunHelper(Render(server_.Url("/page")));
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);

  // Indexing the first frame relies on the ASSERT above, which ends the test unless the first
  // frame is `hello`.
  const Json& hello = result.frames[0].message;
  EXPECT_EQ(hello["protocol"], "k27.web-render-helper/v1");
  EXPECT_EQ(hello["implementation"], "webkitgtk");
  EXPECT_THAT(hello["engine_version"].get<std::string>(),
              ::testing::MatchesRegex("WebKitGTK 2\\.[0-9]+\\.[0-9]+ \\(Linux .+\\)"));
  // The features are the table's (messages.h), as the protocol builds them.
  EXPECT_EQ(hello["features"], sdk::http::render_protocol::HelloFrom("", "").features);

  const Json& response = *result.Find("response");
  EXPECT_EQ(response["final_url"], server_.Url("/page"));
  EXPECT_EQ(response["status_code"], 200);
  EXPECT_EQ(response["redirect_count"], 0);
  // The server sent X-Mixed-Case: names are reported in lower case, while the value keeps its
  // capitals.
  EXPECT_THAT(response["headers"], Contains(Json::array({"x-mixed-case", "SomeValue"})));
  EXPECT_THAT(response["headers"],
              Contains(Json::array({"content-type", "text/html; charset=utf-8"})));

  // UTF-8 by its header alone, the page is saved naming its charset.
  EXPECT_THAT(*result.Artifact("html"), AllOf(StartsWith("<html><head><meta charset=\"utf-8\">"
                                                         "<title>changed</title>"),
                                              HasSubstr("<p>Hello <b>world</b></p>")));
  EXPECT_EQ(*result.Artifact("text"), "Hello world");
  // The whole object is compared, so a member added to this frame fails here until the test names
  // it. The size is that of the artifact's bytes as received, which ties the announcement to the
  // data frames that follow it.
  EXPECT_EQ(*result.Begin("html"), (Json{{"type", "artifact_begin"},
                                         {"role", "html"},
                                         {"mimetype", "text/plain"},
                                         {"size", result.Artifact("html")->size()},
                                         {"document_url", server_.Url("/page")}}));
}

// An HTTP error status is a result and not a failure of the render: the frames are those of a
// success, and a caller learns of the 404 from status_code alone.
TEST_F(HelperTest, ErrorStatusIsReportedAndRendered) {
  server_.Serve("/missing", {.status = 404, .body = "<p>not here</p>"});
  HelperResult result = RunHelper(Render(server_.Url("/missing")));
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);
  EXPECT_EQ(result.Find("response")->at("status_code"), 404);
  EXPECT_EQ(*result.Artifact("text"), "not here");
}

TEST_F(HelperTest, HeaderValueThatIsNotUtf8StillGivesAResponse) {
  // JSON cannot carry the raw byte; a `response` that could not be printed would end the render
  // without a word. WebKit hands the value over as UTF-8 of its own reading.
  server_.Serve("/latin1", {.body = "<p>x</p>", .headers = {{"X-Name", "caf\xE9"}}});
  HelperResult result = RunHelper(Render(server_.Url("/latin1")));
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);
  // Without this flag the loop would pass when the header is missing altogether, since it would
  // then compare nothing.
  bool found = false;
  for (const Json& header : result.Find("response")->at("headers")) {
    if (header[0] == "x-name") {
      found = true;
      // The start of the value is compared and the rest left open, because what stands for the
      // byte E9 is the engine's choice.
      EXPECT_THAT(header[1].get<std::string>(), StartsWith("caf"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(HelperTest, AuthenticationChallengeRendersTheServersAnswer) {
  server_.Serve("/private", {.status = 401,
                             .body = "<p>log in first</p>",
                             .headers = {{"WWW-Authenticate", "Basic realm=\"k27\""}}});
  // The command gives no credentials, so the challenge has to be turned down for the 401 page to
  // show. Should the helper wait for a login instead, the 20 second timeout would end the render
  // with an error and the comparison of the frames would fail.
  HelperResult result = RunHelper(Render(server_.Url("/private"), {{"timeout_ms", 20000}}));
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);
  EXPECT_EQ(result.Find("response")->at("status_code"), 401);
  EXPECT_EQ(*result.Artifact("text"), "log in first");
}

TEST_F(HelperTest, Redirects) {
  server_.Serve("/final", {.body = "<p>final</p>"});
  for (int i = 1; i <= 6; ++i) {
    // Builds a chain in which the number in the path is the number of redirects: /r3 leads to /r2,
    // /r1 and then /final, three in all.
    server_.Redirect(absl::StrCat("/r", i), i == 1 ? "/final" : absl::StrCat("/r", i - 1));
  }
  struct Case {
    std::string start;
    Json options;
    int redirects;  // -1: the limit fails the render
  };
  // The limit is inclusive: with max_redirects 1, /r1 passes and /r2 fails. Without the option /r5
  // passes and /r6 fails, so the default is five. Zero means no redirect may be followed, not that
  // there is no limit.
  for (const Case& c : std::vector<Case>{{"/r1", {{"max_redirects", 1}}, 1},
                                         {"/r2", {{"max_redirects", 1}}, -1},
                                         {"/r5", Json::object(), 5},
                                         {"/r6", Json::object(), -1},
                                         {"/r1", {{"max_redirects", 0}}, -1}}) {
    SCOPED_TRACE(c.start + " " + c.options.dump());
    HelperResult result = RunHelper(Render(server_.Url(c.start), c.options));
    EXPECT_EQ(result.exit_status, 0);
    if (c.redirects < 0) {
      // There is no `response` frame here, because the limit ends the render before a final
      // response has come.
      EXPECT_THAT(result.Types(), ElementsAre("hello", "error"));
      // The dump is compared whole, which also holds that this error carries no `kind` member,
      // unlike the crash further down.
      EXPECT_EQ(Error(result), Json({{"type", "error"},
                                     {"code", "RESOURCE_EXHAUSTED"},
                                     {"message", "web-render exceeded options.max_redirects"}})
                                   .dump());
    } else {
      ASSERT_EQ(result.Types(), kSuccess) << Error(result);
      EXPECT_EQ(result.Find("response")->at("redirect_count"), c.redirects);
      EXPECT_EQ(result.Find("response")->at("final_url"), server_.Url("/final"));
    }
  }
}

TEST_F(HelperTest, HeadersAndUserAgentAsTheServerSeesThem) {
  server_.Serve("/echo", {.body = "<p>echo</p>"});
  // Two names that differ in case alone are one header, and its values are joined in the order
  // given. An entry with a line break in its name or value is dropped whole, as is one that is not
  // a pair, and the good entries beside them are still sent.
  Json headers =
      Json::array({Json::array({"X-Test", "1"}), Json::array({"x-test", "2"}),
                   Json::array({"X-Other", "kept"}), Json::array({"X-Bad", "a\r\nX-Injected: 1"}),
                   Json::array({"X-Bad2\r\nX-Injected", "1"}), Json::array({"X-Short"})});
  HelperResult result = RunHelper(
      Render(server_.Url("/echo"), {{"headers", headers}, {"user_agent", "k27-agent/1.0"}}));
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);
  std::vector<RecordedRequest> requests = server_.RequestsFor("/echo");
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("X-Test"), "1,2");
  // The count tells one line holding 1,2 from two lines of the same name, which a lookup by name
  // might not show.
  EXPECT_EQ(request.HeaderCount("X-Test"), 1u);
  EXPECT_EQ(request.Header("X-Other"), "kept");
  EXPECT_EQ(request.Header("X-Injected"), std::nullopt);
  EXPECT_EQ(request.Header("X-Bad"), std::nullopt);
  EXPECT_EQ(request.Header("X-Short"), std::nullopt);
  EXPECT_EQ(request.Header("User-Agent"), "k27-agent/1.0");

  // A user agent that would split the request is not used; nor is an empty one.
  for (const std::string& agent : {std::string("bad\r\nX-Injected: 1"), std::string()}) {
    SCOPED_TRACE(agent);
    HelperResult again = RunHelper(Render(server_.Url("/echo"), {{"user_agent", agent}}));
    ASSERT_EQ(again.Types(), kSuccess) << Error(again);
    // The server still holds the requests of the earlier renders for this path, so the one to look
    // at is the last.
    const RecordedRequest last = server_.RequestsFor("/echo").back();
    EXPECT_THAT(last.Header("User-Agent").value_or(""), HasSubstr("AppleWebKit"));
    EXPECT_EQ(last.Header("X-Injected"), std::nullopt);
  }
}

TEST_F(HelperTest, DialogsAndPopUpsDoNotHoldThePage) {
  server_.Serve("/dialogs", {.body = R"(<html><body><p id="out">waiting</p><script>
    alert('hello');
    const confirmed = confirm('sure?');
    const answer = prompt('name?', 'default');
    const popup = window.open('/popup', '_blank');
    document.getElementById('out').textContent =
        'confirm=' + confirmed + ' prompt=' + answer + ' open=' + popup;
  </script></body></html>)"});
  server_.Serve("/popup", {.body = "<p>popup</p>"});
  // The text put together by the script shows two things. That it is there at all means no dialog
  // held the script up, or the paragraph would still read waiting. Its values are those of a
  // dismissed dialog: confirm gives false, and prompt gives null rather than its default text.
  HelperResult result = RunHelper(Render(server_.Url("/dialogs")));
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);
  EXPECT_EQ(*result.Artifact("text"), "confirm=false prompt=null open=null");
  // A null from window.open could still hide a load in the background; the server's record rules
  // that out.
  EXPECT_THAT(server_.RequestsFor("/popup"), IsEmpty());
}

TEST_F(HelperTest, FramesOfOtherSchemesAreCancelled) {
  // A cancelled navigation leaves the frame on its initial about:blank, readable by the page; a
  // data: document would be opaque to it.
  server_.Serve("/frames", {.body = R"(<html><body>
    <iframe id="d" src="data:text/html,<p>data</p>"></iframe>
    <iframe id="f" src="file:///etc/hostname"></iframe>
    <iframe id="b" src="about:blank"></iframe>
    <iframe id="s" srcdoc="<p>srcdoc</p>"></iframe>
    <iframe id="h" src="/inner"></iframe>
    <p id="out"></p>
    <script>
      window.onload = () => {
        const out = [];
        for (const id of ['d', 'f', 'b', 's', 'h']) {
          let seen;
          try {
            const doc = document.getElementById(id).contentDocument;
            seen = doc ? doc.URL.replace(/^http:[^/]*\/\/[^/]*/, '') + ':' + (doc.body ? doc.body.textContent : '') : 'opaque';
          } catch (e) { seen = 'error'; }
          out.push(id + '=' + seen);
        }
        document.getElementById('out').textContent = out.join(' ');
      };
    </script></body></html>)"});
  server_.Serve("/inner", {.body = "<p>inner</p>"});
  // The script cuts scheme and host from a frame's URL and adds a colon and the body's text. The
  // http frame thus reads /inner:inner, and a blank one about:blank: with nothing after the colon.
  // It runs at onload, when the frames have settled.
  HelperResult result = RunHelper(Render(server_.Url("/frames")));
  ASSERT_EQ(result.Types(), kSuccess) << Error(result);
  // WebKit itself keeps an http page from loading file: frames, before any policy is asked; the
  // frame is then left opaque or blank, never with the file in it.
  EXPECT_THAT(*result.Artifact("text"),
              ::testing::ContainsRegex("d=about:blank: f=(opaque|about:blank:) b=about:blank: "
                                       "s=about:srcdoc:srcdoc h=/inner:inner$"));
  // The http frame is the one that has to get through the policy, and it does so with a single
  // request.
  EXPECT_EQ(server_.RequestsFor("/inner").size(), 1u);
}

TEST_F(HelperTest, PageThatNeverFinishesTimesOut) {
  // The server sends the response but does not end it, so the render gets as far as `response` and
  // then waits for a load that does not finish.
  server_.Hang("/hang");
  const absl::Time start = absl::Now();
  HelperResult result = RunHelper(Render(server_.Url("/hang"), {{"timeout_ms", 1500}}));
  const absl::Duration took = absl::Now() - start;
  // A render that fails still exits with 0, since the `error` frame has told the parent. Status 2
  // is what IntakeRejections expects for commands that are refused.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_THAT(result.Types(), ElementsAre("hello", "response", "error"));
  EXPECT_EQ(result.Find("error")->at("code"), "DEADLINE_EXCEEDED");
  EXPECT_EQ(result.Find("error")->at("message"), "web-render helper timed out");
  // The lower bound shows that the helper waited out the timeout it was given. The upper one is
  // wide because the measured time also holds the start and end of the processes.
  EXPECT_GE(took, absl::Milliseconds(1500));
  EXPECT_LT(took, absl::Seconds(30));
}

TEST_F(HelperTest, SpinningScriptTimesOutAndItsProcessEnds) {
  server_.Serve("/spin", {.body = "<p>spin</p><script>while (true) {}</script>"});
  // Driven by hand rather than with RunHelper, because the list of descendants is needed after the
  // helper has ended.
  HelperProcess helper(HelperProcess::DefaultEnvironment());
  helper.SendCommand(Render(server_.Url("/spin"), {{"timeout_ms", 1500}}));
  HelperResult result = helper.Finish();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.Types().back(), "error");
  EXPECT_EQ(result.Find("error")->at("code"), "DEADLINE_EXCEEDED");
  // WebKit's own watchdog would let the busy web process spin on for about ten seconds.
  for (const auto& [pid, name] : helper.descendants()) {
    // The wait given here has to stay below the ten seconds of the engine's own watchdog, or the
    // test would pass without the helper having ended the process itself.
    EXPECT_TRUE(ProcessEnds(pid, 5000)) << name << " " << pid << " still runs after the helper";
  }
}

TEST_F(HelperTest, ClosedPort) {
  const std::string url = absl::StrCat("http://127.0.0.1:", UnusedLocalPort(), "/");
  HelperResult result = RunHelper(Render(url));
  EXPECT_EQ(result.exit_status, 0);
  // Nothing answered, so there is no `response` between the two frames. The message is checked for
  // being there and its wording is left open.
  ASSERT_THAT(result.Types(), ElementsAre("hello", "error"));
  EXPECT_EQ(result.Find("error")->at("code"), "UNAVAILABLE");
  EXPECT_THAT(result.Find("error")->at("message").get<std::string>(), Not(IsEmpty()));
}

TEST_F(HelperTest, Limits) {
  server_.Serve("/page", {.body = "<p>some text that is longer than ten bytes</p>"});
  struct Case {
    Json options;
    std::vector<std::string> types;
    std::string message;
  };
  // The two limits strike at different points. A body over 10 bytes fails before its first
  // artifact_begin, so nothing of it is sent. The picture is made after html and text have gone
  // out, so a parent that gets this error already holds both artifacts complete and must take the
  // last frame as the verdict.
  for (const Case& c :
       std::vector<Case>{{{{"max_body_bytes", 10}},
                          {"hello", "response", "error"},
                          "Rendered page output exceeds max_body_bytes"},
                         {{{"include_image", true}, {"max_image_bytes", 100}},
                          {"hello", "response", "artifact_begin", "data", "artifact_end",
                           "artifact_begin", "data", "artifact_end", "error"},
                          "Rendered PNG exceeds max_image_bytes"}}) {
    SCOPED_TRACE(c.options.dump());
    HelperResult result = RunHelper(Render(server_.Url("/page"), c.options));
    EXPECT_EQ(result.Types(), c.types) << Error(result);
    EXPECT_EQ(result.Find("error")->at("code"), "RESOURCE_EXHAUSTED");
    EXPECT_EQ(result.Find("error")->at("message"), c.message);
  }
}

TEST_F(HelperTest, ScriptFailuresAreInternal) {
  // The page owns the world the helper's scripts run in, and can break them.
  server_.Serve("/no-json", {.body = "<script>JSON.stringify = () => { throw new Error('nope'); };"
                                     "</script><p>x</p>"});
  server_.Serve("/no-string", {.body = "<script>JSON.stringify = () => 5;</script><p>x</p>"});
  server_.Serve("/no-scroll",
                {.body = "<script>Object.defineProperty(window, 'scrollY', {get: () => 'top'});"
                         "</script><p>x</p>"});
  struct Case {
    std::string path;
    Json options;
    std::string message;  // a part of it
    // Whether html and text had been sent when the script failed.
    bool artifacts_first;
  };
  // The first page throws, and its own message comes through to the error. The second returns the
  // number 5 where a string is expected. The third breaks scrollY, which matters when a picture is
  // taken, so it asks for one, and its failure comes after the text.
  for (const Case& c : std::vector<Case>{
           {"/no-json", Json::object(), "nope", false},
           {"/no-string", Json::object(), "Cannot serialize rendered document", false},
           {"/no-scroll", {{"include_image", true}}, "Cannot scroll rendered document", true}}) {
    SCOPED_TRACE(c.path);
    HelperResult result = RunHelper(Render(server_.Url(c.path), c.options));
    EXPECT_EQ(result.Types().back(), "error");
    EXPECT_EQ(result.Find("error")->at("code"), "INTERNAL") << Error(result);
    EXPECT_THAT(result.Find("error")->at("message").get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(result.Artifact("text").has_value(), c.artifacts_first);
  }
}

// Decodes a PNG into RGBA rows.
std::vector<uint8_t> DecodePng(const std::string& bytes, uint32_t* width, uint32_t* height) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  // On failure the result is empty and width and height stay as the caller set them. The caller
  // starts them at 0, so its check of the width stops the test before it indexes the empty vector.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // The format has to be set after the header is read, which fills it in from the file, and before
  // PNG_IMAGE_SIZE, which depends on it. RGBA takes four bytes a pixel: 1280 by 1500 gives
  // 7,680,000 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks libpng for rows without padding, which the caller's index (y * width +
  // x) * 4 relies on.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

TEST_F(HelperTest, FullPageSnapshotMatchesThePage) {
  // Bands of 300 px in colours that tell the band apart; 1500 px in all, so the third tile is 60
  // px high and is taken from the bottom of a viewport that could scroll only to 780.
  const std::vector<uint32_t> colours = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff};
  std::string body = "<html><body style='margin:0'>";
  for (uint32_t colour : colours) {
    absl::StrAppend(&body,
                    absl::StrFormat("<div style='height:300px;background:#%06x'></div>", colour));
  }
  body += "</body></html>";
  server_.Serve("/bands", {.body = body});
  // Three screens of 720 px would reach 2160, past the end of the page, and the picture still has
  // to stop at 1500. The third tile covers rows 1440 to 1499. With the page scrolled to 780 these
  // lie 660 px down the viewport, not at its top.
  HelperResult result = RunHelper(
      Render(server_.Url("/bands"), {{"include_image", true}, {"image_screen_heights", 3}}));
  // The page has no text, so its text artifact is a begin and an end without a `data` frame
  // between them. A reader must not wait for data after each begin.
  ASSERT_EQ(result.Types(),
            (std::vector<std::string>{"hello", "response", "artifact_begin", "data", "artifact_end",
                                      "artifact_begin", "artifact_end", "artifact_begin", "data",
                                      "artifact_end", "complete"}))
      << Error(result);
  const Json& begin = *result.Begin("snapshot");
  const std::string png = *result.Artifact("snapshot");
  EXPECT_EQ(begin, (Json{{"type", "artifact_begin"},
                         {"role", "snapshot"},
                         {"mimetype", "image/png"},
                         {"size", png.size()},
                         {"width", 1280},
                         {"height", 1500},
                         {"tile_count", 3},
                         {"pixel_scale", 1}}));
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels = DecodePng(png, &width, &height);
  ASSERT_EQ(width, 1280u);
  ASSERT_EQ(height, 1500u);
  // Every row, across the page but clear of where an overlay scrollbar could be drawn.
  int64_t wrong = 0;
  std::string first_wrong;
  for (uint32_t y = 0; y < height; ++y) {
    // Row 299 is still band 0 and row 300 is band 1. A third tile cut from the top of the last
    // viewport would show row 780, in band 2, where row 1440 belongs to band 4, so a wrong offset
    // changes the colour.
    const uint32_t expected = colours[y / 300];
    for (uint32_t x = 0; x < 1240; x += 7) {
      const uint8_t* p = &pixels[(size_t{y} * width + x) * 4];
      const uint32_t actual = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      if (actual != expected || p[3] != 255) {
        // Counts the wrong samples but describes the first alone, so that a misplaced tile does
        // not flood the log with thousands of lines.
        if (wrong++ == 0)
          first_wrong = absl::StrFormat("(%u,%u) %06x not %06x", x, y, actual, expected);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
}

TEST_F(HelperTest, ContentProcessKilledDuringTheRender) {
  server_.Hang("/hang");
  HelperProcess helper(HelperProcess::DefaultEnvironment());
  helper.SendCommand(Render(server_.Url("/hang")));
  // The response has to be in before the kill: the process is then there to be found, and the
  // error has to say that the crash came after the main response. The page that does not end keeps
  // the render open meanwhile.
  ASSERT_TRUE(helper.ReadUntil("response"));
  pid_t web_process = -1;
  helper.ScanDescendants();
  for (const auto& [pid, name] : helper.descendants()) {
    // Linux keeps 15 characters of a process name, which cuts the last letter off
    // WebKitWebProcess. The call to rfind from position 0 is a test for a prefix.
    if (name.rfind("WebKitWebProces", 0) == 0) web_process = pid;
  }
  // This has to stop the test before the kill below: with -1 as its pid, kill signals every
  // process the user is allowed to signal, the test run included.
  ASSERT_GT(web_process, 0) << "no WebKitWebProcess below the helper";
  kill(web_process, SIGKILL);
  HelperResult result = helper.Finish();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_THAT(result.Types(), ElementsAre("hello", "response", "error"));
  EXPECT_EQ(Error(result),
            Json({{"type", "error"},
                  {"code", "UNAVAILABLE"},
                  {"kind", "crash"},
                  {"message", "the page's web process crashed after the main response"}})
                .dump());
}

TEST_F(HelperTest, IntakeRejections) {
  struct Case {
    std::string name;
    std::function<void(HelperProcess&)> send;
    std::string message;
  };
  // The protocol's own words for a list of cookies it refuses.
  sdk::http::render_protocol::RenderRequest bad;
  bad.url = "http://127.0.0.1/";
  bad.cookies = Json::array({{{"name", "a"}, {"value", "1; Domain=x"}}});
  // Encodes and decodes the bad request in the test itself to get the refusal's text, so the
  // expectation follows the protocol's wording. The two checks below make sure that it was
  // refused, and for its cookies; otherwise the helper would be compared with an unrelated
  // message.
  const absl::Status cookies_refused =
      sdk::http::render_protocol::DecodeRender(sdk::http::render_protocol::EncodeRender(bad))
          .status();
  ASSERT_TRUE(absl::IsInvalidArgument(cookies_refused)) << cookies_refused;
  ASSERT_TRUE(
      absl::StartsWith(cookies_refused.message(), "invalid render request: cookies must be "))
      << cookies_refused;
  const std::vector<Case> cases = {
      {"nothing", [](HelperProcess&) {}, "web-render helper closed its output"},
      {"ftp", [](HelperProcess& h) { h.SendCommand(Render("ftp://127.0.0.1/")); },
       "web-render requires an HTTP(S) URL"},
      {"not render",
       [](HelperProcess& h) {
         // The type is matched with its case: a capital letter makes it a different command.
         h.SendCommand({{"type", "Render"}});
       },
       "invalid render request"},
      {"wrong type",
       [](HelperProcess& h) {
         // A number given as a string is refused and not converted.
         h.SendCommand(Render("http://127.0.0.1/", {{"max_body_bytes", "1"}}));
       },
       "invalid render request: max_body_bytes must be a number"},
      {"data frame", [](HelperProcess& h) { h.SendRaw(std::string("\0\0\0\2\2x", 6)); },
       "expected a web-render control frame"},
      {"a cookie that would add an attribute",
       [&](HelperProcess& h) {
         h.SendCommand(Render("http://127.0.0.1/", {{"cookies", bad.cookies}}));
       },
       std::string(cookies_refused.message())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess helper(HelperProcess::DefaultEnvironment());
    c.send(helper);
    // Closing the input is what ends the wait in the case that sends nothing. It comes after the
    // send, so the other cases have their frame written first.
    helper.CloseInput();
    HelperResult result = helper.Finish();
    EXPECT_EQ(result.exit_status, 2);
    // `hello` goes out before the command is judged, so it is there even when no command came.
    ASSERT_THAT(result.Types(), ElementsAre("hello", "error"));
    EXPECT_EQ(result.frames[1].message,
              (Json{{"type", "error"}, {"code", "INVALID_ARGUMENT"}, {"message", c.message}}));
  }
}

// A folder for HOME and each XDG folder, to see what the helper leaves in them.
class Folders {
 public:
  Folders() {
    char base[] = "/tmp/k27-helper-home-XXXXXX";
    root_ = mkdtemp(base);
    for (const char* name : {"home", "cache", "config", "data", "state", "runtime"}) {
      std::filesystem::create_directories(root_ / name);
    }
    // The XDG base directory specification asks that the runtime folder be open to its owner
    // alone, mode 0700.
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  }
  // Takes the folders away with whatever was written in them. The tests declare their Folders
  // before the HelperProcess that uses them, and C++ destroys locals in reverse order, so the
  // helper object goes first.
  ~Folders() { std::filesystem::remove_all(root_); }
  // Put writes a file at `relative` under the folders and returns its path.
  std::string Put(const std::string& relative) const {
    const std::filesystem::path path = root_ / relative;
    // Makes the parents as well, so a path may start with a folder the constructor did not create,
    // such as out/page.html.
    std::filesystem::create_directories(path.parent_path());
    FILE* file = fopen(path.c_str(), "w");
    if (file != nullptr) {
      fputs("secret", file);
      fclose(file);
    }
    return path;
  }
  // Overwrites these six variables and leaves the others of the environment as they were, so it is
  // called on a copy of the default one.
  void Apply(HelperProcess::Environment& environment) const {
    environment["HOME"] = root_ / "home";
    environment["XDG_CACHE_HOME"] = root_ / "cache";
    environment["XDG_CONFIG_HOME"] = root_ / "config";
    environment["XDG_DATA_HOME"] = root_ / "data";
    environment["XDG_STATE_HOME"] = root_ / "state";
    environment["XDG_RUNTIME_DIR"] = root_ / "runtime";
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      // Leaves out the entries directly under the root, which are the constructor's own folders.
      // What lies deeper is listed, folders as well as files: cache itself is skipped, but an
      // empty folder made inside cache counts as something left behind.
      if (entry.path().parent_path() != root_) files.push_back(entry.path());
    }
    return files;
  }

 private:
  std::filesystem::path root_;
};

TEST_F(HelperTest, WithoutDisplayAndWithoutWritingHome) {
  // The page tries to leave something lasting in three ways: local storage, a cookie set by script
  // and a cookie set by header, both cookies with an hour to live. A session kept in memory takes
  // them and writes nothing.
  server_.Serve("/page", {.body = "<p>no display</p><script>localStorage.setItem('k', 'v');"
                                  "document.cookie = 'c=1; max-age=3600';</script>"
                                  "<iframe src='/guarded'></iframe>",
                          .headers = {{"Set-Cookie", "s=1; Max-Age=3600"}}});
  // A frame that takes the request's credentials, which the engine then keeps for the session.
  server_.Handle("/guarded", [](const RecordedRequest& request) -> Reply {
    // Answers with the page when the request carries the header that the http_credentials of the
    // command below produce, and with a challenge otherwise. The engine therefore has to answer
    // the challenge to get the frame.
    if (request.Header("authorization") == "Basic dTpw") return {.body = "<p>in</p>"};
    return {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"r\""}}};
  });
  struct Case {
    std::string name;
    bool display;
  };
  for (const Case& c : {Case{"shared display", true}, Case{"no display", false}}) {
    SCOPED_TRACE(c.name);
    Folders folders;
    HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
    folders.Apply(environment);
    // With no DISPLAY to use, the helper has to start an X server of its own; the search for Xvfb
    // among its descendants below tells the two cases apart.
    if (!c.display) environment.erase("DISPLAY");
    HelperProcess helper(environment);
    // Every member that brings more of the engine into play (the web process extension, the
    // content filter's store, the capture scripts, the print) and every member of the page's
    // session: none of them may reach the disk.
    TestHttpProxy proxy;
    helper.SendCommand(Render(
        server_.Url("/page"),
        {{"include_image", true},
         {"pdf", true},
         {"headers", Json::array({Json::array({"X-A", "1"})})},
         {"headers_scope", "all"},
         {"capture_network", true},
         {"capture_console", true},
         {"block", Json::array({{{"type", "font"}}})},
         {"cookies", Json::array({{{"name", "given"}, {"value", "1"}, {"expires", 4102444800}}})},
         {"return_cookies", true},
         {"http_credentials", {{"username", "u"}, {"password", "p"}}},
         {"ignore_tls_errors", true},
         {"proxy", proxy.Url()},
         {"proxy_bypass", Json::array({"localhost"})}}));
    ASSERT_TRUE(helper.ReadUntil("response"));
    bool own_server = false;
    for (const auto& [pid, name] : helper.descendants()) own_server |= name == "Xvfb";
    // Holds in both directions: a server is started when there is no display, and none when a
    // shared one is given.
    EXPECT_EQ(own_server, !c.display);
    HelperResult result = helper.Finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_THAT(*result.Artifact("text"), StartsWith("no display"));
    EXPECT_THAT(result.Artifact("pdf").value_or(""), StartsWith("%PDF-"));
    EXPECT_THAT(*result.Artifact("cookies"), HasSubstr("\"given\""));
    EXPECT_THAT(proxy.RequestLines(), Contains("GET " + server_.Url("/page")));
    EXPECT_THAT(proxy.RequestLines(), Contains("GET " + server_.Url("/guarded")));
    EXPECT_EQ(server_.RequestsFor("/guarded").back().Header("authorization"), "Basic dTpw");
    for (const auto& [pid, name] : helper.descendants()) {
      // Waiting for the descendants comes before the folders are listed, as a process still
      // running could write its files after the look.
      EXPECT_TRUE(ProcessEnds(pid, 20000)) << name << " " << pid << " outlived the helper";
    }
    EXPECT_THAT(folders.Files(), IsEmpty());
  }
}

// The page's web process runs in the engine's sandbox unless the request says otherwise: looked at
// through its own root (/proc/PID/root, its mount namespace), the user's home and the output
// folder are not there, where the helper itself sees them; without the sandbox the web process
// sees them too, so that a check that saw nothing cannot pass for a sandbox.
TEST_F(HelperTest, TheWebProcessSeesNoneOfTheUsersFiles) {
  // The load does not end, so the web process is still there while its view of the files is
  // examined.
  server_.Hang("/hang");
  Folders folders;
  const std::string secret = folders.Put("home/.k27-secret");
  const std::string output = folders.Put("out/page.html");
  struct Case {
    std::string name;
    Json extra;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"by default", Json::object(), true},
      {"asked for none", {{"sandbox", false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
    folders.Apply(environment);
    HelperProcess helper(environment);
    helper.SendCommand(Render(server_.Url("/hang"), c.extra));
    ASSERT_TRUE(helper.ReadUntil("response"));
    helper.ScanDescendants();
    pid_t web_process = -1;
    for (const auto& [pid, name] : helper.descendants()) {
      if (name.rfind("WebKitWebProces", 0) == 0) web_process = pid;
    }
    ASSERT_GT(web_process, 0) << "no WebKitWebProcess below the helper";
    // The link /proc/PID/root leads to the file system as that process sees it, so the path after
    // it is resolved in the process's own mount namespace. A stat that fails for another reason
    // also reads as not seen, hence the checks on the helper and on the case without a sandbox.
    auto sees = [](pid_t pid, const std::string& path) {
      struct stat info;
      return stat(absl::StrCat("/proc/", pid, "/root", path).c_str(), &info) == 0;
    };
    // The control: the file exists, and the same way of looking finds it through the helper.
    EXPECT_TRUE(sees(helper.pid(), secret));
    EXPECT_EQ(sees(web_process, secret), !c.hidden) << secret;
    EXPECT_EQ(sees(web_process, output), !c.hidden) << output;
    // The render would otherwise run on until its timeout, since the page does not finish loading.
    helper.Kill();
  }
}

TEST_F(HelperTest, NoDisplayToBeHad) {
  server_.Serve("/page", {.body = "<p>x</p>"});
  struct Case {
    std::string name;
    std::function<void(HelperProcess::Environment&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a display that is not there",
       [](HelperProcess::Environment& e) { e["DISPLAY"] = ":987654"; },
       "cannot open the display DISPLAY=:987654"},
      {"no Xvfb to start",
       [](HelperProcess::Environment& e) {
         // Both changes are needed. Without DISPLAY the helper turns to starting Xvfb, and with
         // this PATH it cannot find one.
         e.erase("DISPLAY");
         e["PATH"] = "/nonexistent";
       },
       "Xvfb ended before it accepted clients: xvfb-keeper: 1: Xvfb: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
    c.change(environment);
    HelperResult result = RunHelper(Render(server_.Url("/page")), environment);
    // The command was a good one, so this is an error of the render with status 0, not a refusal
    // with status 2.
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_THAT(result.Types(), ElementsAre("hello", "error"));
    EXPECT_EQ(result.frames[1].message,
              (Json{{"type", "error"}, {"code", "UNAVAILABLE"}, {"message", c.message}}));
  }
  // The display is settled before the page is asked for, so a render without one leaves no trace
  // at the server.
  EXPECT_THAT(server_.RequestsFor("/page"), IsEmpty());
}

TEST_F(HelperTest, KilledHelperLeavesNothingRunning) {
  server_.Hang("/hang");
  HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
  // Makes the helper start its own Xvfb, so that the processes to be cleaned up include one that
  // is not the engine's.
  environment.erase("DISPLAY");
  HelperProcess helper(environment);
  helper.SendCommand(Render(server_.Url("/hang")));
  ASSERT_TRUE(helper.ReadUntil("response"));
  helper.ScanDescendants();
  // Taken while the helper lives: once it is gone, its children have another parent and can no
  // longer be found below it.
  const std::map<pid_t, std::string> descendants = helper.descendants();
  std::vector<std::string> names;
  for (const auto& [pid, name] : descendants) names.push_back(name);
  // These two checks keep the loop at the end from passing on an empty list or on one that lacks
  // the processes that matter.
  EXPECT_THAT(names, Contains("Xvfb"));
  EXPECT_THAT(names, Contains(StartsWith("WebKitWebProces")));
  helper.Kill();
  for (const auto& [pid, name] : descendants) {
    // A killed helper gets no chance to tidy up, so its descendants have to end without its help;
    // the wait leaves them time to notice.
    EXPECT_TRUE(ProcessEnds(pid, 20000)) << name << " " << pid << " outlived the killed helper";
  }
}

}  // namespace
}  // namespace k27::testing
