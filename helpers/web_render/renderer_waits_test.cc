// The Renderer between the load and the settle: the waits, the scripts, and what a time-out does
// in each, with on_timeout "capture" or without; against the scripted engine.

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/page_waits.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/renderer_test_util.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::web_render::testing::Document;
using ::k27::web_render::testing::kSettleDelay;
using ::k27::web_render::testing::MainResponse;
using ::k27::web_render::testing::RendererTest;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(RendererTest, WaitsComeBetweenTheLoadAndTheSettle) {
  RenderRequest options;
  options.wait_for_selector = "#late";
  options.scripts = {"document.title = 'x'"};
  Start(options);
  Respond();
  client()->didFinishNavigation();
  // The selector's answer is held back here, and the program script must not have been asked yet.
  ASSERT_THAT(engine().scripts(), ElementsAre(SelectorScript("#late")));
  // A 1 says that the selector was found; the tests below answer 0 to keep a wait going.
  engine().FinishScript(ScriptedEngine::Number(1));
  ASSERT_THAT(engine().scripts().back(), ProgramScript("document.title = 'x'"));
  engine().FinishScript(ScriptedEngine::String(""));
  // Then the settle of every render, and the serialization.
  engine().AdvanceTime(kSettleDelay - absl::Nanoseconds(1));
  // One nanosecond short of the settle nothing has been added to the selector and program scripts,
  // so the settle is counted in full from the end of the last script.
  EXPECT_EQ(engine().scripts().size(), 2u);
  engine().AdvanceTime(absl::Nanoseconds(1));
  EXPECT_EQ(engine().scripts().back(), kSerializeScript);
}

TEST_F(RendererTest, StepsComeAfterTheWaitsAndBeforeTheSettle) {
  RenderRequest options;
  options.wait_for_selector = "#late";
  options.steps = Json::parse(R"([{"action": "wait", "ms": 200}])");
  // Leaves room for the second spent in the wait, the step and the settle, so that the time-out
  // plays no part.
  options.timeout_ms = 10000;
  Start(options);
  Respond();
  client()->didFinishNavigation();
  ASSERT_THAT(engine().scripts(), ElementsAre(SelectorScript("#late")));
  // A second is longer than the step's 200 ms, yet the render must not move on while the selector
  // is unanswered.
  engine().AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(engine().scripts().size(), 1u) << "the steps wait for the waits";
  engine().FinishScript(ScriptedEngine::Number(1));
  // The step and the settle run one after the other from the selector's answer. A wait step asks
  // no script, so the count stays at 1 until their sum has passed.
  engine().AdvanceTime(absl::Milliseconds(200) + kSettleDelay - absl::Nanoseconds(1));
  EXPECT_EQ(engine().scripts().size(), 1u);
  engine().AdvanceTime(absl::Nanoseconds(1));
  EXPECT_EQ(engine().scripts().back(), kSerializeScript);
}

TEST_F(RendererTest, TimeOutNamesTheStepItCameIn) {
  RenderRequest options;
  // The first step ends at once, which puts the time-out in the second; steps are numbered from 0,
  // hence steps[1] in the message.
  options.steps = Json::parse(R"([{"action": "wait", "ms": 0},
                                  {"action": "wait_for_selector", "selector": "#never"}])");
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  client()->didFinishNavigation();
  // Every poll for the selector is answered with 0, so the step is still polling when the 1000 ms
  // run out.
  engine().script_responder = [](std::string_view) { return ScriptedEngine::Number(0); };
  RunToEnd();
  EXPECT_EQ(
      Last(),
      (Json{{"type", "error"},
            {"code", "DEADLINE_EXCEEDED"},
            {"message", "web-render helper timed out waiting for steps[1] (wait_for_selector)"}}));
}

TEST_F(RendererTest, RequestsOfThePageHoldNetworkIdleBack) {
  RenderRequest options;
  options.wait_until = "networkidle";
  options.settle_ms = 0;
  Start(options);
  // This load begins before the main response and the next one after it; both have to count.
  client()->didStartResourceLoad(1);
  Respond();
  client()->didStartResourceLoad(2);
  client()->didFinishResourceLoad(1);
  client()->didFinishNavigation();
  // Load 1 has ended but load 2 has not, so even five seconds after the finish the page must not
  // be read.
  engine().AdvanceTime(absl::Seconds(5));
  EXPECT_THAT(engine().scripts(), IsEmpty());
  client()->didFinishResourceLoad(2);
  // With a settle of 0 nothing is added after the idle wait, so the serialization is due within
  // one poll interval and 500 ms of the last load's end.
  engine().AdvanceTime(kPollInterval + absl::Milliseconds(500));
  EXPECT_THAT(engine().scripts(), ElementsAre(std::string(kSerializeScript)));
}

TEST_F(RendererTest, AScriptThatThrowsEndsTheRender) {
  RenderRequest options;
  options.scripts = {"throw new Error('no')"};
  Start(options);
  Respond();
  client()->didFinishNavigation();
  engine().FinishScript(ScriptedEngine::Error("Error: no"));
  // The render ends without artifacts: the error follows the response directly.
  EXPECT_THAT(sink().Types(), ElementsAre("response", "error"));
  EXPECT_EQ(Last(), (Json{{"type", "error"},
                          {"code", "INVALID_ARGUMENT"},
                          {"message", "scripts[0] threw: Error: no"}}));
  // The time-out is due 60 s after the start, so what remains is 60 s less the time now. A
  // leftover settle or poll would be due sooner and would show up here.
  EXPECT_EQ(engine().next_task_delay(), absl::Seconds(60) - engine().now())
      << "only the time-out, which finds the render done, is left";
}

TEST_F(RendererTest, TimeOutNamesTheWaitItCameIn) {
  RenderRequest options;
  options.wait_for_function = "window.never";
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  client()->didFinishNavigation();
  // A 0 means that the function does not hold yet, so the wait polls until the time-out and the
  // message names it.
  engine().script_responder = [](std::string_view) { return ScriptedEngine::Number(0); };
  RunToEnd();
  EXPECT_EQ(Last(),
            (Json{{"type", "error"},
                  {"code", "DEADLINE_EXCEEDED"},
                  {"message", "web-render helper timed out waiting for wait_for_function"}}));
}

// What the time-out does with on_timeout "capture", by how far the render had got.
TEST_F(RendererTest, CaptureAtTheTimeOut) {
  // Two artifacts, each with its begin, data and end, stand between the response and the
  // completion.
  const std::vector<std::string> kCaptured = {"response",     "artifact_begin", "data",
                                              "artifact_end", "artifact_begin", "data",
                                              "artifact_end", "complete"};
  struct Case {
    std::string what;
    std::string on_timeout;
    bool respond;
    bool finish;  // after the response, before the time-out: the page waits
    std::vector<std::string> types;
  };
  // Without a response, "capture" still ends in an error, and that error is the only message sent.
  const std::vector<Case> cases = {
      {"still loading", "capture", true, false, kCaptured},
      {"in a wait", "capture", true, true, kCaptured},
      {"before the response", "capture", false, false, {"error"}},
      {"errors by default", "error", true, false, {"response", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRequest options;
    options.on_timeout = c.on_timeout;
    options.timeout_ms = 3000;
    // Set in every case, but reached only where the finish is reported; the other renders time out
    // before any wait begins.
    options.wait_for_selector = "#never";
    Start(options);
    if (c.respond) {
      ASSERT_TRUE(client()->decidePolicyForNavigationResponse(MainResponse()));
    }
    if (c.finish) client()->didFinishNavigation();
    // The serialization gets a real document, so a capture can succeed, while every other script
    // gets 0, so that "#never" is never found.
    engine().script_responder = [](std::string_view script) -> std::optional<ScriptResult> {
      if (script == kSerializeScript) {
        return ScriptedEngine::String(Document("<p>part</p>", "part", 720));
      }
      return ScriptedEngine::Number(0);
    };
    RunToEnd();
    EXPECT_EQ(sink().Types(), c.types);
    const Json& last = Last();
    if (last["type"] == "complete") {
      EXPECT_EQ(last, (Json{{"type", "complete"}, {"timed_out", true}}));
      EXPECT_EQ(sink().Artifact("text"), "part");
      // Each case has an engine of its own with its own clock. The document is answered at once,
      // so a captured render ends at the 3000 ms time-out itself, with no settle after it.
      EXPECT_EQ(engine().now(), absl::Seconds(3));
      EXPECT_EQ(engine().stop_count(), 0) << "what is there is read, not stopped";
    } else {
      EXPECT_EQ(last["code"], "DEADLINE_EXCEEDED");
    }
  }
}

TEST_F(RendererTest, ACaptureThatCannotReadThePageHasItsGrace) {
  RenderRequest options;
  options.on_timeout = "capture";
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  // No finish was reported, so the time-out comes while the page is still loading, and the capture
  // asks for the serialization straight away.
  engine().AdvanceTime(absl::Seconds(1));
  ASSERT_THAT(engine().scripts(), ElementsAre(std::string(kSerializeScript)));
  // The page never answers (a script that spins).
  engine().AdvanceTime(kCaptureGrace - absl::Nanoseconds(1));
  // The grace is counted from the time-out: one nanosecond before its end the render is still open
  // to an answer.
  EXPECT_FALSE(renderer().done());
  engine().AdvanceTime(absl::Nanoseconds(1));
  ASSERT_TRUE(renderer().done());
  // The message speaks of the capture, which tells this ending from a time-out in a wait or a
  // step.
  EXPECT_EQ(Last(), (Json{{"type", "error"},
                          {"code", "DEADLINE_EXCEEDED"},
                          {"message", "web-render helper timed out, and so did its capture"}}));
}

TEST_F(RendererTest, TimeOutDuringTheSerializationOfACaptureRenderCompletesTimedOut) {
  RenderRequest options;
  options.on_timeout = "capture";
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  Finish();
  // The settle has passed and the serialization is out, unanswered, before the time-out comes.
  ASSERT_EQ(engine().pending_scripts(), 1u);
  engine().AdvanceTime(absl::Seconds(1));
  // The time-out does not ask again: the serialization already pending serves as the capture.
  EXPECT_EQ(engine().scripts().size(), 1u) << "the page is read once";
  Serialize("<html></html>", "t", 720);
  // The answer came after the time-out but within the grace, so the render completes and is marked
  // as timed out.
  EXPECT_EQ(Last(), (Json{{"type", "complete"}, {"timed_out", true}}));
}

}  // namespace
}  // namespace k27::web_render
