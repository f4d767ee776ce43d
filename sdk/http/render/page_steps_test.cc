/*
 * Exercises the step reader and encoder through the public functions: a round trip over the
 * actions, the defaults, and the wording of refusals. The last test goes through DecodeRender and
 * EncodeRender instead, to see that a whole request applies the same rules to its `steps`. Lists
 * are written as JSON text, so the cases show what travels on the wire.
 */
#include "sdk/http/render/page_steps.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {
namespace {

using ::testing::HasSubstr;

// Goes from JSON to typed steps and back, then compares with the start. The input spells out
// `timeout_ms` everywhere because the encoder always writes it; a step without it would come back
// with an extra key.
TEST(PageStepsTest, EveryActionReadsBackAsWritten) {
  // Each as the encoder writes it: its action's members and its time-out.
  const Json wire = Json::parse(R"([
    {"action": "click", "selector": "#accept", "timeout_ms": 30000},
    {"action": "type", "selector": "#user", "text": "ada \u00e9", "timeout_ms": 30000},
    {"action": "press", "key": "Enter", "timeout_ms": 30000},
    {"action": "press", "selector": "#q", "key": "Control+a", "timeout_ms": 30000},
    {"action": "select", "selector": "#c", "value": "fr", "timeout_ms": 30000},
    {"action": "hover", "selector": "#menu", "timeout_ms": 5},
    {"action": "scroll_into_view", "selector": "footer", "timeout_ms": 30000},
    {"action": "wait_for_selector", "selector": "#result", "timeout_ms": 30000},
    {"action": "wait_for_function", "expression": "window.ready", "timeout_ms": 30000},
    {"action": "wait", "ms": 0, "timeout_ms": 30000},
    {"action": "wait", "ms": 1500, "timeout_ms": 30000},
    {"action": "wait_for_network_idle", "timeout_ms": 30000},
    {"action": "script", "source": "return await 1", "timeout_ms": 30000},
    {"action": "goto", "url": "https://example.com/a", "timeout_ms": 30000}
  ])");
  absl::StatusOr<std::vector<PageStep>> read = ReadPageSteps(wire);
  ASSERT_TRUE(read.ok()) << read.status();
  const Json again = EncodePageSteps(*read);
  ASSERT_EQ(again.size(), wire.size());
  // Comparing one element at a time, with the step in the trace, shows which action failed to
  // survive.
  for (size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(wire[i].dump());
    EXPECT_EQ(again[i], wire[i]);
  }
  EXPECT_EQ(read->at(1).text, "ada \xC3\xA9");
  EXPECT_EQ(read->at(5).timeout_ms, 5);
  // Index 10 is the second wait; the one before it has `ms` 0, the lowest value allowed.
  EXPECT_EQ(read->at(10).ms, 1500);
  EXPECT_EQ(StepActionName(StepAction::kScrollIntoView), "scroll_into_view");
}

TEST(PageStepsTest, NullIsNoStepAndDefaultsFillIn) {
  // A default-constructed Json is null, which reads as an empty list and not as an error.
  EXPECT_TRUE(ReadPageSteps(Json()).value().empty());
  absl::StatusOr<std::vector<PageStep>> read =
      ReadPageSteps(Json::parse(R"([{"action": "click", "selector": "a"}])"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->at(0).timeout_ms, kDefaultStepTimeoutMs);
}

// Each case breaks one rule, and the expected text is only a part of the message, so long lists of
// names need not be repeated.
TEST(PageStepsTest, RefusalsNameTheStep) {
  struct Case {
    std::string steps;
    std::string message;
  };
  // The numbers sit just past the limits, such as -1 and 600001 for `ms`. The case with two steps
  // starts with a good one, to prove that the index in the message is that of the failing step.
  const std::vector<Case> cases = {
      {R"({"action": "click"})", "steps is not an array"},
      {R"([1])", "steps[0] is not an object"},
      {R"([{"selector": "a"}])", "steps[0] needs an action"},
      {R"([{"action": "tap", "selector": "a"}])", "steps[0] has an action that is not one of"},
      {R"([{"action": "wait", "ms": 1}, {"action": "click"}])",
       "steps[1] (click) needs a selector"},
      {R"([{"action": "click", "selector": ""}])", "steps[0] (click) needs selector as a string"},
      {R"([{"action": "click", "selector": 3}])", "steps[0] (click) needs selector as a string"},
      {R"([{"action": "click", "selector": "a", "text": "x"}])", "steps[0] (click) takes no text"},
      {R"([{"action": "type", "selector": "a"}])", "steps[0] (type) needs a text"},
      {R"([{"action": "wait", "ms": -1}])", "steps[0] (wait) needs ms from 0 to 600000"},
      {R"([{"action": "wait", "ms": 600001}])", "steps[0] (wait) needs ms from 0 to 600000"},
      {R"([{"action": "wait", "ms": "5"}])", "steps[0] (wait) needs ms from 0 to 600000"},
      {R"([{"action": "click", "selector": "a", "timeout_ms": 0}])", "has a timeout_ms that"},
      {R"([{"action": "click", "selector": "a", "timeout_ms": 1.5}])", "has a timeout_ms that"},
      {R"([{"action": "goto", "url": "file:///etc/passwd"}])", "needs an http or https url"},
      {R"js([{"action": "goto", "url": "javascript:alert(1)"}])js", "needs an http or https url"},
      {R"([{"action": "wait_for_network_idle", "ms": 5}])", "takes no ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    absl::StatusOr<std::vector<PageStep>> read = ReadPageSteps(Json::parse(c.steps));
    // An assertion, as the status is inspected next; it ends the whole test at the first list that
    // is wrongly accepted.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(read.status().message(), HasSubstr(c.message));
  }
  Json many = Json::array();
  // The `<=` builds one step more than the limit, 1001 in all. Each is valid by itself, so only
  // the count can cause the refusal.
  for (size_t i = 0; i <= kMostPageSteps; ++i) many.push_back({{"action", "wait"}, {"ms", 0}});
  EXPECT_FALSE(ReadPageSteps(many).ok());
}

TEST(PageStepsTest, TheIntakeRefusesABadListAndAnOlderRequestIsUnchanged) {
  Json command = {{"type", "render"},
                  {"url", "http://127.0.0.1/"},
                  {"steps", Json::parse(R"([{"action": "click"}])")}};
  // The click lacks its selector. The text expected below ends with the opening words of what
  // CheckSteps returns.
  absl::StatusOr<RenderRequest> refused = DecodeRender(command);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(),
              HasSubstr("invalid render request: steps must be an array of steps"));

  RenderRequest plain;
  plain.url = "http://127.0.0.1/";
  // A request that sets neither member must be encoded without their keys, not with null or false.
  const Json encoded = EncodeRender(plain);
  EXPECT_FALSE(encoded.contains("steps"));
  EXPECT_FALSE(encoded.contains("return_script_results"));
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
