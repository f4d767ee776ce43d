#include "helpers/web_render/screen_wait.h"

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/testing/scripted_engine.h"

namespace k27::web_render {
namespace {

using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;

constexpr absl::Duration kBound = absl::Seconds(3);

// When a screen is taken, by what its page answers at each check (-1: not drawn yet; n: n things
// in view still loading) and by its requests.
TEST(ScreenWait, TakesTheScreenOnceDrawnAndLoadedOrAtTheBound) {
  struct Case {
    std::string what;
    std::vector<ScriptResult> checks;  // the page's answers, the last repeated
    // A request that starts before the scroll, and one after, each still in flight until
    // `requests_end` (none: for good).
    bool request_before;
    bool request_after;
    std::optional<absl::Duration> requests_end;
    absl::Duration ready_at;
  };
  const absl::Duration at_once = absl::ZeroDuration();
  const std::optional<absl::Duration> never;
  const std::vector<Case> cases = {
      {"drawn and loaded at the first check",
       {ScriptedEngine::Number(0)},
       false,
       false,
       never,
       at_once},
      {"two frames to draw, then an image to load",
       {ScriptedEngine::Number(-1), ScriptedEngine::Number(-1), ScriptedEngine::Number(1),
        ScriptedEngine::Number(0)},
       false,
       false,
       never,
       3 * kScreenPollInterval},
      {"an image that never comes", {ScriptedEngine::Number(1)}, false, false, never, kBound},
      {"a page that broke the check",
       {ScriptedEngine::Error("TypeError")},
       false,
       false,
       never,
       at_once},
      {"a request of the page from before the scroll",
       {ScriptedEngine::Number(0)},
       true,
       false,
       never,
       at_once},
      {"a request the screen started",
       {ScriptedEngine::Number(0)},
       false,
       true,
       absl::Milliseconds(100),
       absl::Milliseconds(100)},
      {"a request the screen started that never ends",
       {ScriptedEngine::Number(0)},
       false,
       true,
       never,
       kBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEngine engine;
    RequestCounter requests;
    if (c.request_before) requests.Started(1);
    size_t check = 0;
    engine.script_responder = [&](std::string_view script) -> std::optional<ScriptResult> {
      if (script == kScreenArmScript) return ScriptedEngine::Number(0);
      EXPECT_EQ(script, kInViewScript);
      const ScriptResult& answer = c.checks[std::min(check, c.checks.size() - 1)];
      ++check;
      return answer;
    };
    ScreenWait wait(&engine, &requests);
    std::optional<absl::Duration> ready;
    wait.Start(kBound, [&] { ready = engine.now(); });
    if (c.request_after) requests.Started(2);
    if (c.requests_end) {
      engine.PostDelayed(*c.requests_end, [&] {
        requests.Finished(1);
        requests.Finished(2);
      });
    }
    for (int step = 0; step < 10000 && !ready && engine.now() <= kBound; ++step) {
      engine.RunLoopStep();
    }
    ASSERT_TRUE(ready.has_value());
    // Polled every kScreenPollInterval: ready at the first check at or after the time.
    EXPECT_GE(*ready, c.ready_at);
    EXPECT_LT(*ready, c.ready_at + kScreenPollInterval);
  }
}

TEST(ScreenWait, StopAndAnotherStartDropTheWaitUnderWay) {
  ScriptedEngine engine;
  RequestCounter requests;
  ScreenWait wait(&engine, &requests);
  std::vector<std::string> ready;
  wait.Start(kBound, [&] { ready.push_back("first"); });
  wait.Start(kBound, [&] { ready.push_back("second"); });
  engine.FinishScript(ScriptedEngine::Number(0));  // the first arm
  EXPECT_EQ(engine.pending_scripts(), 1u) << "the first wait checks nothing more";
  engine.FinishScript(ScriptedEngine::Number(0));  // the second arm
  engine.FinishScript(ScriptedEngine::Number(0));
  EXPECT_THAT(ready, ElementsAre("second"));

  wait.Start(kBound, [&] { ready.push_back("third"); });
  wait.Stop();
  engine.FinishScript(ScriptedEngine::Number(0));
  engine.AdvanceTime(kBound * 2);
  EXPECT_EQ(engine.pending_scripts(), 0u);
  EXPECT_THAT(ready, ElementsAre("second"));
}

}  // namespace
}  // namespace k27::web_render
