/*
 * Drives PageWaits and CheckPageWaits against a scripted engine, so that answers and time come
 * when a test says so. A test fills a RenderRequest, starts the waits, then either hands over
 * answers with FinishScript or sets script_responder and steps the loop. It judges the result by
 * the scripts the engine was asked to run and by the status that done received. RequestCounter
 * stands beside the engine and supplies the network activity for networkidle. The tests at the end
 * use no fixture: they cover string quoting and the check of a request's selector and expression.
 */
#include "helpers/web_render/page_waits.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/testing/scripted_engine.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Waits runs PageWaits on the scripted engine and keeps what they ended with.
class PageWaitsTest : public ::testing::Test {
 protected:
  // done may run before this returns, so a test calls it with outcome_ still empty.
  void Start(const RenderRequest& options) {
    waits_.Start(options, [this](absl::Status status) { outcome_ = std::move(status); });
  }

  ScriptedEngine engine_;
  RequestCounter requests_;
  // Built from pointers to engine_ and requests_, so it is declared after them: members are
  // destroyed in reverse order, which keeps both alive as long as the waits.
  PageWaits waits_{&engine_, &requests_};
  // Empty until done is called, which is how a test tells "still waiting" from a status.
  std::optional<absl::Status> outcome_;
};

TEST_F(PageWaitsTest, NothingAskedForIsDoneAtOnce) {
  Start(RenderRequest());
  ASSERT_TRUE(outcome_.has_value()) << "done must come from inside Start";
  EXPECT_TRUE(outcome_->ok());
  EXPECT_THAT(engine_.scripts(), IsEmpty());
  EXPECT_EQ(engine_.next_task_delay(), std::nullopt);
}

TEST_F(PageWaitsTest, StepsComeInOrder) {
  RenderRequest options;
  options.wait_until = "networkidle";
  options.wait_for_selector = "#late";
  options.wait_for_function = "window.ready";
  options.delay_ms = 300;
  options.scripts = {"a()", "b()"};
  options.scroll_through = true;
  // In flight before Start, so the waits have to respect a count that is already above zero, not
  // just later starts.
  requests_.Started(1);
  // Every condition holds when first asked; the page is one screen high.
  engine_.script_responder = [](std::string_view) { return ScriptedEngine::Number(1); };
  Start(options);
  EXPECT_EQ(waits_.waiting_for(), "wait_until networkidle");
  engine_.AdvanceTime(absl::Seconds(10));
  EXPECT_THAT(engine_.scripts(), IsEmpty()) << "a request in flight holds everything back";

  requests_.Finished(1);
  engine_.AdvanceTime(absl::Milliseconds(549));
  EXPECT_THAT(engine_.scripts(), IsEmpty()) << "the network is quiet for less than 500 ms";
  // The bound turns a wait that would not end into a failed assertion instead of a hanging test.
  for (int step = 0; step < 100 && !outcome_.has_value(); ++step) engine_.RunLoopStep();
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_TRUE(outcome_->ok()) << *outcome_;
  // The height answered is 1, so the screen at 0 already shows the end, and the second
  // ScrollThroughScript(0) is the way back to the top. delay_ms runs no script and leaves no
  // entry.
  EXPECT_THAT(
      engine_.scripts(),
      ElementsAre(SelectorScript("#late"), FunctionScript("window.ready"), ProgramScript("a()"),
                  ProgramScript("b()"), ScrollThroughScript(0), ScrollThroughScript(0)));
  EXPECT_EQ(waits_.waiting_for(), "");
}

TEST_F(PageWaitsTest, DelayComesAfterTheConditionsAndBeforeTheScripts) {
  RenderRequest options;
  options.wait_for_selector = "p";
  options.delay_ms = 300;
  options.scripts = {"x = 1"};
  engine_.script_responder = [](std::string_view) { return ScriptedEngine::Number(1); };
  Start(options);
  engine_.RunLoopStep();  // the selector holds
  EXPECT_EQ(waits_.waiting_for(), "delay_ms");
  engine_.AdvanceTime(absl::Milliseconds(299));
  // At 299 of 300 ms the one script is still the selector's.
  EXPECT_EQ(engine_.scripts().size(), 1u);
  engine_.AdvanceTime(absl::Milliseconds(1));
  // The program has been sent but its answer is not taken yet, so the wait still bears its name,
  // with an index from zero.
  EXPECT_EQ(waits_.waiting_for(), "scripts[0]");
  EXPECT_EQ(engine_.scripts().back(), ProgramScript("x = 1"));
}

TEST_F(PageWaitsTest, NetworkIdleNeedsQuietWithNoStartInBetween) {
  RenderRequest options;
  options.wait_until = "networkidle";
  Start(options);
  // A request that starts and ends inside the quiet window leaves no trace in the count at its
  // end, but it restarts the wait all the same.
  engine_.AdvanceTime(absl::Milliseconds(400));
  requests_.Started(7);
  requests_.Finished(7);
  // 500 ms have now passed since Start but 100 since request 7, so a wait that looked at the count
  // alone would end here. The next 500 bring the clock to 400 + 100 + 500 = 1000.
  engine_.AdvanceTime(absl::Milliseconds(100));
  EXPECT_FALSE(outcome_.has_value());
  engine_.AdvanceTime(absl::Milliseconds(500));
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_TRUE(outcome_->ok());
  EXPECT_EQ(engine_.now(), absl::Milliseconds(1000));
}

TEST_F(PageWaitsTest, ConditionsAreAskedAgainUntilTheyHold) {
  struct Case {
    std::string what;
    RenderRequest options;
    std::string script;
  };
  RenderRequest selector;
  selector.wait_for_selector = "div.late > p";
  RenderRequest function;
  function.wait_for_function = "document.title == 'done'";
  for (const Case& c : std::vector<Case>{
           {"selector", selector, SelectorScript("div.late > p")},
           {"function", function, FunctionScript("document.title == 'done'")},
       }) {
    SCOPED_TRACE(c.what);
    ScriptedEngine engine;
    // Fresh waits on a fresh engine keep scripts and clock apart between cases; requests_ can be
    // shared because neither case waits for the network.
    PageWaits waits(&engine, &requests_);
    std::optional<absl::Status> outcome;
    // Not yet, an evaluation that failed (the page was between documents), then yes.
    std::vector<ScriptResult> answers = {ScriptedEngine::Number(0), ScriptedEngine::Error("gone"),
                                         ScriptedEngine::Number(1)};
    waits.Start(c.options, [&](absl::Status status) { outcome = status; });
    for (const ScriptResult& answer : answers) {
      ASSERT_EQ(engine.pending_scripts(), 1u);
      engine.FinishScript(answer);
      // Runs after the last answer too, which is why the clock ends at three intervals although
      // two lie between the three questions.
      engine.AdvanceTime(kPollInterval);
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok());
    EXPECT_THAT(engine.scripts(), ElementsAre(c.script, c.script, c.script));
    EXPECT_EQ(engine.now(), 3 * kPollInterval);
  }
}

// An error from one of the request's scripts is final, unlike one from a condition, which is asked
// again. The third script and scroll_through are set to show that nothing follows the failure.
TEST_F(PageWaitsTest, AThrowingScriptEndsTheWaitsWithItsIndexAndText) {
  RenderRequest options;
  options.scripts = {"ok()", "throw new Error('boom')", "never()"};
  options.scroll_through = true;
  Start(options);
  engine_.FinishScript(ScriptedEngine::Number(1));
  engine_.FinishScript(ScriptedEngine::Error("Error: boom"));
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_EQ(*outcome_, absl::InvalidArgumentError("scripts[1] threw: Error: boom"));
  EXPECT_EQ(engine_.scripts().size(), 2u);
  EXPECT_EQ(engine_.pending_scripts(), 0u);
  EXPECT_EQ(engine_.next_task_delay(), std::nullopt);
}

TEST_F(PageWaitsTest, ScrollThroughGoesToTheEndAsThePageGrowsAndBack) {
  RenderRequest options;
  options.scroll_through = true;
  // 2000 points at first (the end is in view at 1440); lazy content adds 500 once the second
  // screen is in view, which takes one more screen.
  double height = 2000;
  // The page grows before the answer for 720 goes back, so that answer already says 2500. With
  // screens of 720 points, 1440 + 720 = 2160 falls short of 2500, so 2160 is visited too, and 2160
  // + 720 = 2880 passes the end.
  engine_.script_responder = [&](std::string_view script) {
    if (script == ScrollThroughScript(720)) height = 2500;
    return ScriptedEngine::Number(height);
  };
  Start(options);
  for (int step = 0; step < 100 && !outcome_.has_value(); ++step) engine_.RunLoopStep();
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_TRUE(outcome_->ok());
  EXPECT_THAT(engine_.scripts(), ElementsAre(ScrollThroughScript(0), ScrollThroughScript(720),
                                             ScrollThroughScript(1440), ScrollThroughScript(2160),
                                             ScrollThroughScript(0)));
}

TEST_F(PageWaitsTest, ScrollThroughStopsOnAPageThatNeverEnds) {
  RenderRequest options;
  options.scroll_through = true;
  engine_.script_responder = [](std::string_view) { return ScriptedEngine::Number(1e12); };
  Start(options);
  for (int step = 0; step < 1000 && !outcome_.has_value(); ++step) engine_.RunLoopStep();
  ASSERT_TRUE(outcome_.has_value());
  // The limit counts the screens on the way down; the one script more is the return to the top.
  EXPECT_EQ(engine_.scripts().size(), static_cast<size_t>(kMostScrollScreens) + 1);
}

TEST_F(PageWaitsTest, StopEndsEveryWait) {
  RenderRequest options;
  options.wait_for_function = "false";
  Start(options);
  // The answer means "not yet", so another question would follow after the poll interval. Stop has
  // to cancel it, and the second that passes below gives it time to show.
  engine_.FinishScript(ScriptedEngine::Number(0));
  waits_.Stop();
  EXPECT_EQ(waits_.waiting_for(), "");
  engine_.AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(engine_.scripts().size(), 1u);
  // Stop does not call done, so whoever stops the waits must not count on a status.
  EXPECT_FALSE(outcome_.has_value());
}

TEST(JsString, IsAnAsciiLiteral) {
  // The double quote and the backslash would end or alter a double-quoted literal and are escaped;
  // the single quote can stay.
  EXPECT_EQ(JsString("a'b\"c\\"), R"("a'b\"c\\")");
  EXPECT_EQ(JsString("\n\u2028é"), R"("\n\u2028\u00e9")");
  // The byte 0xFF cannot occur in UTF-8, so the replacement character U+FFFD takes its place.
  EXPECT_EQ(JsString("\xFF"), R"("\ufffd")");
}

// The engine answers with an empty string when both fields are fine, or with the name of the field
// it refuses. The verdicts are scripted, so the table checks how an answer becomes a status, not
// how "p[" parses.
TEST(CheckPageWaits, TheEngineJudgesSelectorAndExpression) {
  struct Case {
    std::string what;
    std::string selector;
    std::string function;
    std::optional<ScriptResult> answer;  // nullopt: nothing is asked
    absl::Status expected;
  };
  const std::vector<Case> cases = {
      {"nothing to check", "", "", std::nullopt, absl::OkStatus()},
      {"both fine", "p", "true", ScriptedEngine::String(""), absl::OkStatus()},
      {"selector refused", "p[", "", ScriptedEngine::String("wait_for_selector"),
       absl::InvalidArgumentError(
           "invalid render request: wait_for_selector must be a valid CSS selector")},
      {"expression refused", "", "1 +", ScriptedEngine::String("wait_for_function"),
       absl::InvalidArgumentError(
           "invalid render request: wait_for_function must be a JavaScript expression")},
      {"engine failed", "p", "", ScriptedEngine::Error("crashed"),
       absl::UnavailableError("crashed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEngine engine;
    RenderRequest options;
    options.wait_for_selector = c.selector;
    options.wait_for_function = c.function;
    std::vector<std::string> asked;
    engine.script_responder = [&](std::string_view script) {
      asked.emplace_back(script);
      return c.answer;
    };
    EXPECT_EQ(CheckPageWaits(engine, options), c.expected);
    // One script judges both fields, so the case that sets both still asks once.
    EXPECT_EQ(asked.size(), c.answer.has_value() ? 1u : 0u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], IntakeCheckScript(options));
    }
  }
}

// No responder is set, so no answer comes. The test does not move the clock either: CheckPageWaits
// does that while it waits, and must stop at timeout_ms.
TEST(CheckPageWaits, AnEngineThatNeverAnswersMeetsTheTimeOut) {
  ScriptedEngine engine;
  RenderRequest options;
  options.wait_for_selector = "p";
  options.timeout_ms = 2000;
  EXPECT_EQ(CheckPageWaits(engine, options),
            absl::DeadlineExceededError("web-render helper timed out"));
  EXPECT_EQ(engine.now(), absl::Seconds(2));
}

}  // namespace
}  // namespace k27::web_render
