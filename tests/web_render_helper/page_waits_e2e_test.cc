// End-to-end tests of when the helper reads a page (the waits, scripts, style, scroll-through and
// capture at the time-out of page_waits.h): the real binary and WebKit against pages of a local
// HTTP server whose late content comes from the pages' own timers, or from answers the server
// gives late or never finishes. The checks hold whatever the machine's speed: each wait is for
// something that must have happened, not for a time that should have been enough.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::vector<std::string> kRendered = {"hello", "response",     "artifact_begin",
                                            "data",  "artifact_end", "artifact_begin",
                                            "data",  "artifact_end", "complete"};

// A single-page application: the shell at once, its items 300 and 900 ms after the load.
constexpr char kApp[] = R"(<html><body><p>shell</p><div id="app"></div><script>
window.items = 0;
function add(id) {
  const item = document.createElement('div');
  item.id = id;
  item.className = 'item';
  item.textContent = 'item ' + id;
  document.getElementById('app').appendChild(item);
  window.items++;
}
addEventListener('load', () => {
  window.loadedAt = performance.now();
  setTimeout(() => add('first'), 300);
  setTimeout(() => add('second'), 900);
});
</script></body></html>)";

Json Render(const std::string& url, const Json& extra) {
  Json command = {{"type", "render"}, {"url", url}, {"settle_ms", 0}, {"timeout_ms", 20000}};
  command.update(extra);
  return command;
}

class PageWaitsTest : public ::testing::Test {
 protected:
  TestHttpServer server_;
};

TEST_F(PageWaitsTest, EachWaitKeepsTheLateContent) {
  server_.Serve("/app", {.body = kApp});
  struct Case {
    std::string what;
    Json members;
    std::string expected;  // in the HTML
    bool both_items;       // the text has both items
  };
  // The script runs after the waits and before the read, and sees what they waited for.
  const std::string count =
      "document.body.dataset.seen = document.querySelectorAll('.item').length;";
  const std::vector<Case> cases = {
      {"selector",
       {{"wait_for_selector", "#app > #second"}, {"scripts", {count}}},
       R"(data-seen="2")",
       true},
      {"function",
       {{"wait_for_function", "window.items >= 2"}, {"scripts", {count}}},
       R"(data-seen="2")",
       true},
      // The delay starts once the helper has heard of the load, which comes with the page's load
      // event; the page's clock, which the script reads, is the one that times the items.
      {"delay",
       {{"delay_ms", 600},
        {"scripts",
         {"document.body.dataset.waited = performance.now() - window.loadedAt >= 500;"}}},
       R"(data-waited="true")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperResult result = RunHelper(Render(server_.Url("/app"), c.members));
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(result.Types(), kRendered) << Error(result);
    EXPECT_THAT(*result.Artifact("html"), HasSubstr(c.expected));
    if (c.both_items) {
      EXPECT_THAT(*result.Artifact("text"),
                  AllOf(HasSubstr("item first"), HasSubstr("item second")));
    }
  }
}

// The helper starts its web process ahead of the command with a script in the view's empty first
// document: the page must still be the first thing that view has loaded, with a history of its own
// and no state left behind.
TEST_F(PageWaitsTest, ThePageIsTheViewsFirstDocument) {
  server_.Serve("/page", {.body = "<html><body><p>page</p></body></html>"});
  HelperResult result = RunHelper(Render(
      server_.Url("/page"), {{"scripts",
                              {"document.body.dataset.history = history.length;"
                               "document.body.dataset.name = JSON.stringify(window.name);"}}}));
  ASSERT_EQ(result.Types(), kRendered) << Error(result);
  EXPECT_THAT(*result.Artifact("html"),
              AllOf(HasSubstr(R"(data-history="1")"), HasSubstr(R"(data-name="&quot;&quot;")")));
}

TEST_F(PageWaitsTest, NetworkIdleWaitsForARequestStillInFlightAfterTheLoad) {
  // The page asks for its data while it loads, and the answer comes well after the load.
  server_.Serve("/page", {.body = R"(<html><body><p id="out">waiting</p><script>
    fetch('/data').then(r => r.text()).then(t => { document.getElementById('out').textContent = t; });
    </script></body></html>)"});
  server_.Handle("/data", [](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a slow back end
    return Reply{.body = "the late data", .content_type = "text/plain"};
  });
  HelperResult result = RunHelper(Render(server_.Url("/page"), {{"wait_until", "networkidle"}}));
  ASSERT_EQ(result.Types(), kRendered) << Error(result);
  EXPECT_EQ(*result.Artifact("text"), "the late data");
  EXPECT_EQ(server_.RequestsFor("/data").size(), 1u);
}

TEST_F(PageWaitsTest, CaptureAtTheTimeOutSendsWhatIsThere) {
  // The image never finishes, so neither does the page's load. The time-out leaves a slow build
  // (a sanitizer's) time for the response, which must come first for a capture.
  server_.Serve("/page",
                {.body = R"(<html><body><p>all the text</p><img src="/trickle"></body></html>)"});
  server_.Hang("/trickle", "GIF89a");
  HelperResult result =
      RunHelper(Render(server_.Url("/page"), {{"on_timeout", "capture"}, {"timeout_ms", 3000}}));
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(result.Types(), kRendered) << Error(result);
  EXPECT_EQ(result.frames.back().message, (Json{{"type", "complete"}, {"timed_out", true}}));
  EXPECT_THAT(*result.Artifact("text"), StartsWith("all the text"));
  EXPECT_EQ(server_.RequestsFor("/trickle").size(), 1u);
}

TEST_F(PageWaitsTest, AThrowingScriptEndsTheRenderNamingIt) {
  server_.Serve("/page", {.body = "<p>x</p>"});
  HelperResult result = RunHelper(Render(
      server_.Url("/page"), {{"scripts", {"document.title = 'fine'", "throw new Error('boom')"}}}));
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_THAT(result.Types(), ElementsAre("hello", "response", "error"));
  const Json& error = *result.Find("error");
  EXPECT_EQ(error["code"], "INVALID_ARGUMENT");
  EXPECT_THAT(error["message"].get<std::string>(),
              AllOf(StartsWith("scripts[1] threw: "), HasSubstr("Error: boom")));
}

TEST_F(PageWaitsTest, StyleHidesAnElementThePageShows) {
  server_.Serve("/page", {.body = R"(<html><head><style>#ad { display: block }</style></head>
    <body><p>content</p><div id="ad">an advert</div></body></html>)"});
  HelperResult result =
      RunHelper(Render(server_.Url("/page"), {{"style", "#ad { display: none !important }"}}));
  ASSERT_EQ(result.Types(), kRendered) << Error(result);
  EXPECT_EQ(*result.Artifact("text"), "content");
  EXPECT_THAT(*result.Artifact("html"), HasSubstr("an advert"))
      << "the document itself is as it was";
}

// The bottom of the page is in view at three of the scroll's stops, so that the page's observer
// has more than one rendering of the page to see it in.
TEST_F(PageWaitsTest, ScrollThroughBringsContentThatLoadsInView) {
  server_.Serve("/page", {.body = R"(<html><body><p>top</p>
    <div style="height: 2000px"></div><div id="sentinel" style="height: 1500px">bottom</div><script>
    new IntersectionObserver(entries => {
      if (entries.some(e => e.isIntersecting)) {
        document.getElementById('sentinel').textContent = 'lazy content';
      }
    }).observe(document.getElementById('sentinel'));
    </script></body></html>)"});
  HelperResult result = RunHelper(Render(server_.Url("/page"), {{"scroll_through", true}}));
  ASSERT_EQ(result.Types(), kRendered) << Error(result);
  EXPECT_THAT(*result.Artifact("text"), HasSubstr("lazy content"));
}

TEST_F(PageWaitsTest, WaitsTheEngineCannotUseAreRefusedBeforeAnythingLoads) {
  server_.Serve("/page", {.body = "<p>x</p>"});
  struct Case {
    Json members;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{{"wait_for_selector", "p["}},
            "invalid render request: wait_for_selector must be a valid CSS selector"},
           {{{"wait_for_function", "window.ready &&"}},
            "invalid render request: wait_for_function must be a JavaScript expression"},
       }) {
    SCOPED_TRACE(c.message);
    HelperResult result = RunHelper(Render(server_.Url("/page"), c.members));
    EXPECT_EQ(result.exit_status, 2);
    ASSERT_THAT(result.Types(), ElementsAre("hello", "error"));
    EXPECT_EQ(*result.Find("error"),
              (Json{{"type", "error"}, {"code", "INVALID_ARGUMENT"}, {"message", c.message}}));
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace k27::testing
