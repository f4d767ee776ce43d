/*
 * Drives PageSink with a recording sink and checks what reaches it: which frames carry the id,
 * when the last one says `retiring`, and what the two state getters tell afterwards. The tests
 * share one five-frame page, written by `OnePage`, and vary the options, the last frame or the
 * point where the sink fails.
 */
#include "helpers/web_render/page_sink.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::testing::ElementsAre;

// OnePage writes a page's frames, `last` at its end, through a PageSink of `options`.
void OnePage(PageSink& page, const Json& last) {
  // A failed ASSERT here leaves this function but not the test that called it, so the caller's own
  // checks still run.
  ASSERT_TRUE(
      page
          .WriteControl(render_protocol::EncodeResponse(
              {.final_url = "http://a/", .status_code = 200, .headers = {}, .redirect_count = 0}))
          .ok());
  ASSERT_TRUE(
      page.WriteControl(render_protocol::EncodeArtifactBegin("html", "text/html", 1, nullptr))
          .ok());
  ASSERT_TRUE(page.WriteData("x").ok());
  ASSERT_TRUE(page.WriteControl(render_protocol::EncodeArtifactEnd("html")).ok());
  ASSERT_FALSE(page.ended());
  // The result is dropped because one test makes this write fail; callers judge the outcome by
  // `ended` and `goes_on`.
  page.WriteControl(last).IgnoreError();
}

TEST(PageSinkTest, EveryFrameThatStartsOrEndsAPartCarriesTheId) {
  RecordingSink out;
  PageSink page(out, {.render_id = 41, .keep_alive = false, .fit = nullptr});
  OnePage(page, render_protocol::EncodeComplete());
  ASSERT_THAT(out.Types(),
              ElementsAre("response", "artifact_begin", "data", "artifact_end", "complete"));
  std::vector<Json> ids;
  for (const auto& frame : out.frames) {
    ids.push_back(frame.message.is_object() ? frame.message.value("render_id", Json()) : Json());
  }
  // The order is that of the types above: the data and `artifact_end` frames have no id and show
  // as null.
  EXPECT_THAT(ids, ElementsAre(41, 41, Json(), Json(), 41));
  EXPECT_FALSE(out.frames.back().message.contains("retiring")) << "no keep_alive, nothing to say";
  EXPECT_TRUE(page.ended());
  EXPECT_FALSE(page.goes_on());
  // Both kinds of write are refused once `complete` has gone out, and the frame count below shows
  // that neither reached the sink.
  EXPECT_FALSE(page.WriteControl(render_protocol::EncodeComplete()).ok());
  EXPECT_FALSE(page.WriteData("late").ok());
  EXPECT_EQ(out.frames.size(), 5u) << "nothing after the last frame";
}

TEST(PageSinkTest, WithoutAnIdTheFramesAreAsTheyWere) {
  RecordingSink out;
  // Default options mean id 0 and no `keep_alive`, so neither `render_id` nor `retiring` may
  // appear.
  PageSink page(out, {});
  OnePage(page, render_protocol::EncodeError(absl::UnavailableError("gone")));
  for (const auto& frame : out.frames) {
    EXPECT_FALSE(frame.message.is_object() && frame.message.contains("render_id"));
  }
  // Comparing the whole object also catches a member that was added by mistake.
  EXPECT_EQ(out.frames.back().message,
            (Json{{"type", "error"}, {"code", "UNAVAILABLE"}, {"message", "gone"}}));
}

TEST(PageSinkTest, TheLastFrameSaysWhetherTheHelperGoesOn) {
  struct Case {
    std::string name;
    Json last;
    bool fit;  // what the helper's own check says
    bool goes_on;
  };
  Json timed_out = render_protocol::EncodeComplete(/*timed_out=*/true);
  Json crash = render_protocol::EncodeError(absl::UnavailableError("web process ended"));
  // The crash and the unreachable server share the code UNAVAILABLE; `kind` alone tells them
  // apart, and they expect opposite verdicts.
  crash["kind"] = "crash";
  Json unreachable = render_protocol::EncodeError(absl::UnavailableError("connection refused"));
  unreachable["kind"] = "page";
  const std::vector<Case> cases = {
      {"complete", render_protocol::EncodeComplete(), true, true},
      {"complete, but the helper is past its memory bound", render_protocol::EncodeComplete(),
       false, false},
      {"a page read at its time-out", timed_out, true, false},
      {"a refused request", render_protocol::EncodeError(absl::InvalidArgumentError("bad")), true,
       true},
      {"a server that could not be reached", unreachable, true, true},
      {"a crash of the web process", crash, true, false},
      {"a time-out", render_protocol::EncodeError(absl::DeadlineExceededError("late")), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink out;
    // `fit` refers to the loop's case, which outlives the page made in the same turn.
    PageSink page(out, {.render_id = 3, .keep_alive = true, .fit = [&c] { return c.fit; }});
    OnePage(page, c.last);
    EXPECT_EQ(page.goes_on(), c.goes_on);
    const Json& sent = out.frames.back().message;
    // The mark on the wire and the getter must agree: a frame without `retiring` reads as false
    // here, which matches a helper that goes on.
    EXPECT_EQ(sent.value("retiring", false), !c.goes_on);
    EXPECT_EQ(sent["type"], c.last["type"]);
    EXPECT_EQ(sent["render_id"], 3);
  }
}

TEST(PageSinkTest, ALastFrameThatDidNotGoOutEndsTheHelper) {
  RecordingSink out;
  // The four frames before the last have indexes 0 to 3 and must succeed, so 4 makes the last one
  // fail.
  out.fail_from = 4;
  PageSink page(out, {.render_id = 3, .keep_alive = true, .fit = nullptr});
  OnePage(page, render_protocol::EncodeComplete());
  EXPECT_TRUE(page.ended());
  EXPECT_FALSE(page.goes_on());
}

}  // namespace
}  // namespace k27::web_render
