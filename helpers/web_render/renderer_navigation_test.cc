// The Renderer when the page navigates by itself, before or after its load: which document is
// read, what the page's loop costs, and what the waits and scripts do on the next document;
// against the scripted engine, whose calls follow the order WebKitGTK reports them in.

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/page_arrival.h"
#include "helpers/web_render/page_waits.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/renderer_test_util.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::testing::FindArtifactBegin;
using ::k27::web_render::testing::kSettleDelay;
using ::k27::web_render::testing::kUrl;
using ::k27::web_render::testing::MainResponse;
using ::k27::web_render::testing::RendererTest;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NavigationTest : public RendererTest {
 protected:
  // Arrive reports the render's own load up to its end.
  void Arrive() {
    client()->didStartNavigation();
    Respond();
    client()->didCommitNavigation();
    client()->didFinishNavigation();
  }
  // Navigate reports a navigation of the page's own, its response (which must be allowed) and
  // its commit.
  void Navigate() {
    client()->didStartNavigation();
    EXPECT_TRUE(client()->decidePolicyForNavigationResponse(MainResponse()));
    client()->didCommitNavigation();
  }
  // Serializations counts the serialization scripts evaluated.
  size_t Serializations() {
    size_t count = 0;
    for (const std::string& script : engine().scripts()) count += script == kSerializeScript;
    return count;
  }
};

// Whenever the page navigates, before its settle ends, the next document is what is read.
TEST_F(NavigationTest, TheDocumentReadIsTheLastThatArrived) {
  struct Case {
    std::string what;
    // after is how long after the first load's end the page navigates.
    absl::Duration after;
  };
  const std::vector<Case> cases = {
      // A script moved on while an image still loaded: the engine reports the stopped load's end.
      {"as the first document loads", absl::ZeroDuration()},
      {"in the settle", kSettleDelay - absl::Milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    Arrive();
    engine().AdvanceTime(c.after);
    Navigate();
    // The settle of the document before has passed; the next one has not loaded yet.
    engine().AdvanceTime(absl::Seconds(5));
    EXPECT_EQ(Serializations(), 0u);
    client()->didFinishNavigation();
    engine().AdvanceTime(kSettleDelay - absl::Nanoseconds(1));
    EXPECT_EQ(Serializations(), 0u);
    engine().AdvanceTime(absl::Nanoseconds(1));
    ASSERT_EQ(Serializations(), 1u);
    Serialize("<html></html>", "landed", 720);
    EXPECT_THAT(sink().Types(), ElementsAre("response", "artifact_begin", "data", "artifact_end",
                                            "artifact_begin", "data", "artifact_end", "complete"));
  }
}

// The page's own navigations count with the server redirects against max_redirects.
TEST_F(NavigationTest, APageThatKeepsNavigatingIsBounded) {
  struct Case {
    int32_t max_redirects;
    int redirects;
    int navigations;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{
           {3, 0, 3, false}, {3, 0, 4, true}, {3, 2, 1, false}, {3, 2, 2, true}, {0, 0, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.max_redirects << " allowed, " << c.redirects
                                      << " redirects, " << c.navigations << " navigations");
    RenderRequest options;
    options.max_redirects = c.max_redirects;
    Start(options);
    client()->didStartNavigation();
    for (int i = 0; i < c.redirects; ++i) client()->didReceiveServerRedirect();
    Respond();
    client()->didFinishNavigation();
    for (int i = 0; i < c.navigations; ++i) {
      client()->didStartNavigation();
      if (renderer().done()) break;
      client()->didCommitNavigation();
      client()->didFinishNavigation();
    }
    EXPECT_EQ(renderer().done(), c.fails);
    if (c.fails) {
      EXPECT_EQ(Last(), (Json{{"type", "error"},
                              {"code", "RESOURCE_EXHAUSTED"},
                              {"message", "web-render exceeded options.max_redirects"}}));
    }
    // The response reported the server's redirects only.
    EXPECT_EQ(sink().frames.at(0).message["redirect_count"], c.redirects);
  }
}

// A failure of the render's own load ends it; one of a later navigation leaves the document
// before it (or as far as it came) to be read.
TEST_F(NavigationTest, FailuresOfLaterDocumentsAreNotTheRenders) {
  struct Case {
    std::string what;
    bool provisional;
    bool later;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"the first, before its commit", true, false, true},
                                         {"the first, after its commit", false, false, true},
                                         {"a later one, before its commit", true, true, false},
                                         {"a later one, after its commit", false, true, false}}) {
    SCOPED_TRACE(c.what);
    Start();
    client()->didStartNavigation();
    Respond();
    client()->didCommitNavigation();
    if (c.later) {
      client()->didFinishNavigation();
      client()->didStartNavigation();
      if (!c.provisional) client()->didCommitNavigation();
    }
    if (c.provisional) {
      client()->didFailProvisionalNavigation({.url = kUrl, .description = "Could not connect"});
    } else {
      client()->didFailNavigation({.url = kUrl, .description = "Connection reset"});
    }
    engine().AdvanceTime(kSettleDelay);
    if (c.fails) {
      EXPECT_THAT(sink().Types(), ElementsAre("response", "error"));
      EXPECT_EQ(Last()["code"], "UNAVAILABLE");
    } else {
      EXPECT_FALSE(renderer().done());
      EXPECT_EQ(Serializations(), 1u);
    }
  }
}

// Once the page is being read, the next document is refused at its response and changes nothing.
TEST_F(NavigationTest, NoNavigationReplacesThePageBeingRead) {
  Start();
  Arrive();
  engine().AdvanceTime(kSettleDelay);
  ASSERT_EQ(Serializations(), 1u);
  client()->didStartNavigation();
  EXPECT_FALSE(client()->decidePolicyForNavigationResponse(MainResponse()));
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse([] {
    NavigationResponse frame = MainResponse();
    frame.is_main_frame = false;
    return frame;
  }()));
  client()->didFailProvisionalNavigation(
      {.url = kUrl, .description = "Frame load was interrupted"});
  client()->didFinishNavigation();
  Serialize("<html></html>", "first", 720);
  EXPECT_EQ(sink().Types().back(), "complete");
  EXPECT_EQ(Serializations(), 1u);
  // The html says the page was leaving it when it was read.
  const Json* html = FindArtifactBegin(sink().frames, "html");
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(html->value("navigating", false), true);
}

// A page read at rest says nothing of navigating.
TEST_F(NavigationTest, APageReadAtRestIsNotNavigating) {
  Start();
  Arrive();
  engine().AdvanceTime(kSettleDelay);
  Serialize("<html></html>", "first", 720);
  EXPECT_EQ(sink().Types().back(), "complete");
  const Json* html = FindArtifactBegin(sink().frames, "html");
  ASSERT_NE(html, nullptr);
  EXPECT_FALSE(html->contains("navigating"));
}

// The waits apply to each document that arrives; the scripts, which may be what navigated, run
// once.
TEST_F(NavigationTest, WaitsRunAgainOnTheNextDocumentAndScriptsOnce) {
  RenderRequest options;
  options.wait_for_selector = "#ready";
  options.scripts = {"document.forms[0].submit()"};
  Start(options);
  Arrive();
  ASSERT_THAT(engine().scripts(), ElementsAre(SelectorScript("#ready")));
  engine().FinishScript(ScriptedEngine::Number(1));
  ASSERT_EQ(engine().scripts().back(), ProgramScript("document.forms[0].submit()"));
  // The submission navigates while its evaluation is still out.
  Navigate();
  engine().FinishScript(ScriptedEngine::String(""));
  client()->didFinishNavigation();
  ASSERT_EQ(engine().scripts().back(), SelectorScript("#ready"));
  engine().FinishScript(ScriptedEngine::Number(1));
  engine().AdvanceTime(kSettleDelay);
  EXPECT_THAT(engine().scripts(),
              ElementsAre(SelectorScript("#ready"), ProgramScript("document.forms[0].submit()"),
                          SelectorScript("#ready"), std::string(kSerializeScript)));
}

// A load the steps make is theirs to follow: it neither counts against max_redirects nor starts
// the waits again, and the document it brings is the one read, after it has loaded.
TEST_F(NavigationTest, TheStepsFollowTheirOwnLoads) {
  RenderRequest options;
  options.max_redirects = 0;
  options.steps = Json::parse(R"([{"action": "goto", "url": "http://127.0.0.1:8080/next"}])");
  Start(options);
  Arrive();
  ASSERT_TRUE(engine().loaded_request().has_value());
  EXPECT_EQ(engine().loaded_request()->url, "http://127.0.0.1:8080/next");
  Navigate();
  engine().AdvanceTime(absl::Seconds(5));
  EXPECT_FALSE(renderer().done());
  EXPECT_EQ(Serializations(), 0u) << "the goto waits for its load";
  client()->didFinishNavigation();
  engine().AdvanceTime(kSettleDelay);
  EXPECT_EQ(Serializations(), 1u);
  EXPECT_THAT(engine().scripts(), ElementsAre(std::string(kSerializeScript)));
}

// With wait_until "domcontentloaded", a document arrives once it is parsed, before its load ends.
TEST_F(NavigationTest, DomContentLoadedComesBeforeTheLoad) {
  RenderRequest options;
  options.wait_until = "domcontentloaded";
  options.settle_ms = 0;
  Start(options);
  client()->didStartNavigation();
  Respond();
  EXPECT_THAT(engine().scripts(), IsEmpty());
  client()->didCommitNavigation();
  ASSERT_THAT(engine().scripts(), ElementsAre(std::string(kDocumentParsedScript)));
  engine().FinishScript(ScriptedEngine::Number(0));
  engine().AdvanceTime(kPollInterval);
  ASSERT_EQ(engine().scripts().size(), 2u);
  engine().FinishScript(ScriptedEngine::Number(1));
  engine().AdvanceTime(absl::ZeroDuration());
  EXPECT_EQ(engine().scripts().back(), kSerializeScript);
  // The load's end, later, changes nothing.
  client()->didFinishNavigation();
  engine().AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(Serializations(), 1u);
}

}  // namespace
}  // namespace k27::web_render
