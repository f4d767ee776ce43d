/*
 * Runs StepRunner against a ScriptedEngine, whose script answers, input result and clock the tests
 * control, so no real page is needed. Page plays the document by recognising the runner's scripts
 * from their text. The fixture starts a JSON list of steps, turns the loop until the outcome
 * arrives, and the tests then check the status, the recorded inputs and the loaded request. The
 * last test checks only the script texts, for the quoting of selectors and values.
 */
#include "helpers/web_render/steps.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/testing/scripted_engine.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::PageStep;
using ::k27::sdk::http::render_protocol::ReadPageSteps;
using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::HasSubstr;

// A page whose element is found at (40, 12) once `ready_after` locates have asked, and which has
// seen every gesture's last event as soon as it is asked.
struct Page {
  // With 2, the first two locates get state_before and the third is ready, so `locates` ends at 3.
  // With 0 the element is there at once.
  int ready_after = 0;
  int locates = 0;
  std::string state_before = "missing";

  std::optional<ScriptResult> Answer(std::string_view script) {
    // Tested first because the locate script contains the counter's symbol as well; in the other
    // order it would be answered with a number and never become ready.
    if (script.find("scrollIntoView") != std::string_view::npos) {
      if (locates++ < ready_after) {
        return ScriptedEngine::String(absl::StrCat(R"({"state": ")", state_before, R"("})"));
      }
      return ScriptedEngine::String(R"({"state": "ready", "x": 40, "y": 12, "seen": 3})");
    }
    if (script.find("Symbol.for('k27.input')") != std::string_view::npos) {
      // Well above the base of 3 given by a locate, so a gesture on an element is over at the
      // first reading: a click wants 4, "hé" wants 5.
      return ScriptedEngine::Number(99);
    }
    return ScriptedEngine::Number(1);
  }
};

class StepRunnerTest : public ::testing::Test {
 protected:
  void Start(const std::string& steps_json, RenderRequest options = RenderRequest()) {
    // Replaces any responder set earlier, so a test with its own answers has to call steps_.Start
    // itself.
    engine_.script_responder = [this](std::string_view script) { return page_.Answer(script); };
    steps_.Start(ReadPageSteps(Json::parse(steps_json)).value(), options,
                 [this](absl::Status status) { outcome_ = std::move(status); });
  }
  // Run steps the loop until the steps end, within a bound that a stuck runner exceeds.
  void Run() {
    for (int i = 0; i < 10000 && !outcome_.has_value(); ++i) engine_.RunLoopStep();
    ASSERT_TRUE(outcome_.has_value()) << "the steps never ended";
  }

  ScriptedEngine engine_;
  RequestCounter requests_;
  StepRunner steps_{&engine_, &requests_};
  Page page_;
  // Empty until `done` is called, which tells a runner that is still busy from one that ended with
  // OK.
  std::optional<absl::Status> outcome_;
};

TEST_F(StepRunnerTest, EachGestureIsInputAtTheElementsCentre) {
  struct Case {
    std::string step;
    InputEvent::Kind kind;
    std::string key_or_text;
  };
  const std::vector<Case> cases = {
      {R"({"action": "click", "selector": "#a"})", InputEvent::Kind::kClick, ""},
      {R"({"action": "hover", "selector": "#a"})", InputEvent::Kind::kMove, ""},
      {R"({"action": "type", "selector": "#a", "text": "hé"})", InputEvent::Kind::kText, "hé"},
      {R"({"action": "press", "selector": "#a", "key": "Enter"})", InputEvent::Kind::kKey, "Enter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // A runner can be started only once, so each case gets its own engine, counter and page
    // instead of the fixture's.
    ScriptedEngine engine;
    RequestCounter requests;
    StepRunner steps(&engine, &requests);
    Page page;
    page.ready_after = 2;
    engine.script_responder = [&](std::string_view script) { return page.Answer(script); };
    std::optional<absl::Status> outcome;
    steps.Start(ReadPageSteps(Json::parse("[" + c.step + "]")).value(), RenderRequest(),
                [&](absl::Status status) { outcome = std::move(status); });
    for (int i = 0; i < 1000 && !outcome.has_value(); ++i) engine.RunLoopStep();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok()) << *outcome;
    EXPECT_EQ(page.locates, 3) << "asked until the element was there";
    ASSERT_EQ(engine.inputs().size(), 1u);
    const InputEvent& event = engine.inputs()[0];
    EXPECT_EQ(event.kind, c.kind);
    EXPECT_EQ(event.x, 40);
    EXPECT_EQ(event.y, 12);
    // For click and hover this checks that the event's key stayed empty.
    EXPECT_EQ(c.kind == InputEvent::Kind::kText ? event.text : event.key, c.key_or_text);
  }
}

TEST_F(StepRunnerTest, ACoveredElementIsWaitedForUntilTheStepsTimeOut) {
  // Far more locates than the time-out leaves room for, so the element stays covered throughout.
  page_.ready_after = 1000000;
  page_.state_before = "covered";
  Start(
      R"([{"action": "wait", "ms": 10}, {"action": "click", "selector": "#go", "timeout_ms": 700}])");
  // The click's time-out counts from its own start, after the 10 ms wait, so it is due at 710 ms;
  // at 709 the step must still be waiting.
  engine_.AdvanceTime(absl::Milliseconds(10 + 699));
  EXPECT_FALSE(outcome_.has_value());
  EXPECT_EQ(steps_.waiting_for(), "steps[1] (click)");
  Run();
  EXPECT_EQ(outcome_->code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(outcome_->message(), "steps[1] (click) timed out after 700 ms");
  EXPECT_TRUE(engine_.inputs().empty()) << "nothing is clicked under a dialog";
  EXPECT_EQ(steps_.waiting_for(), "");
}

TEST_F(StepRunnerTest, AFailedGestureEndsTheStepsAndNothingAfterRuns) {
  engine_.input_result = absl::InvalidArgumentError("no key is called \"Hyper+Q\"");
  // A press without a selector skips the locate, so the count of 0 below shows that the click
  // after it never began.
  Start(R"([{"action": "press", "key": "Hyper+Q"}, {"action": "click", "selector": "#a"}])");
  Run();
  EXPECT_EQ(outcome_->code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(outcome_->message(), "steps[0] (press): no key is called \"Hyper+Q\"");
  EXPECT_EQ(page_.locates, 0);
}

TEST_F(StepRunnerTest, GotoLoadsTheUrlWithTheHeadersAndWaitsForItsLoad) {
  RenderRequest options;
  options.headers = {{"X-Token", "t"}};
  Start(R"([{"action": "goto", "url": "http://127.0.0.1:9/next"}, {"action": "wait", "ms": 5}])",
        options);
  ASSERT_TRUE(engine_.loaded_request().has_value());
  EXPECT_EQ(engine_.loaded_request()->url, "http://127.0.0.1:9/next");
  EXPECT_EQ(engine_.loaded_request()->headers, options.headers);
  // Time alone must not complete a goto; this stays within the step's own time-out.
  engine_.AdvanceTime(absl::Seconds(20));
  EXPECT_FALSE(outcome_.has_value()) << "the load has not finished";
  // Stands in for the engine's client, which reports the end of the load; the 5 ms wait then runs
  // as the second step.
  steps_.DidFinishNavigation();
  Run();
  EXPECT_TRUE(outcome_->ok());
}

TEST_F(StepRunnerTest, ScriptStepsKeepTheirValuesAndNameTheirThrow) {
  RenderRequest options;
  options.return_script_results = true;
  engine_.script_responder = [](std::string_view) {
    // The script's return value comes wrapped in an object under "value"; the runner's results
    // hold just what is inside.
    return ScriptedEngine::String(R"({"value": {"n": 1}})");
  };
  steps_.Start(
      ReadPageSteps(Json::parse(R"([{"action": "script", "source": "return {n: 1}"}])")).value(),
      options, [this](absl::Status status) { outcome_ = std::move(status); });
  Run();
  EXPECT_TRUE(outcome_->ok());
  EXPECT_EQ(steps_.script_results(), std::vector<Json>{Json::parse(R"({"n": 1})")});

  ScriptedEngine engine;
  StepRunner failing(&engine, &requests_);
  engine.script_responder = [](std::string_view) { return ScriptedEngine::Error("Error: boom"); };
  std::optional<absl::Status> outcome;
  // The raw string needs its own delimiter because the source x() followed by a quote would close
  // a plain one.
  failing.Start(
      ReadPageSteps(Json::parse(R"js([{"action": "script", "source": "x()"}])js")).value(), options,
      [&](absl::Status status) { outcome = std::move(status); });
  for (int i = 0; i < 100 && !outcome.has_value(); ++i) engine.RunLoopStep();
  ASSERT_TRUE(outcome.has_value());
  // The wait's own "scripts[0] " prefix is gone and the step's name stands in its place.
  EXPECT_EQ(outcome->message(), "steps[0] (script): threw: Error: boom");
}

TEST(StepScriptsTest, TheirTextsStayStringsOfThePage) {
  // A selector or value with quotes and line breaks stays one string literal.
  const std::string selector = "a[title=\"x'\n\"]";
  // Inside the raw string \n is a backslash and an n: the line break must reach the script
  // escaped, since a bare one would end the literal.
  EXPECT_THAT(LocateScript(selector, true, false, "mouseup"), HasSubstr(R"("a[title=\"x'\n\"]")"));
  // The value holds a quote and a parenthesis that would close the literal and the statement if
  // they were pasted in unescaped.
  EXPECT_THAT(SelectScript(selector, "fr\"); alert(1); (\""),
              HasSubstr(R"("fr\"); alert(1); (\"")"));
}

}  // namespace
}  // namespace k27::web_render
