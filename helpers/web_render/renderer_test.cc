/*
 * Drives a Renderer through whole renders against a scripted engine and a recording sink, then
 * compares the recorded frames, the engine's counters and the render's state with what the request
 * should give. A test either plays the engine by hand, reporting the response and the finish,
 * advancing the time and finishing each pending script, snapshot or print, or installs responders
 * and steps the loop until the render is done. The order matters: options, client, SetUp, then the
 * response before the finish, because a finish without a response ends the render with an error.
 * Tests with a table of cases build a new engine, sink and renderer for each case.
 */
#include "helpers/web_render/renderer.h"

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/testing/scripted_engine.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr char kUrl[] = "http://127.0.0.1:8080/page";
// The settle of a request that does not set one.
const absl::Duration kSettleDelay = absl::Milliseconds(RenderOptions().settle_ms);

// Leaves out `url`, so the html artifacts of these tests carry no `document_url`. The height is a
// double so that a test can give fractional and enormous values, as a page's script could.
std::string Document(const std::string& html, const std::string& text, double height) {
  return Json{{"html", html}, {"text", text}, {"height", height}}.dump();
}

// The mixed case is deliberate: the reported header names must come out in lower case
// ("x-mixed-case") while the values keep theirs ("text/HTML").
NavigationResponse MainResponse(int status = 200) {
  return {.is_main_frame = true,
          .is_http = true,
          .url = kUrl,
          .status_code = status,
          .headers = {{"Content-Type", "text/HTML"}, {"X-Mixed-Case", "Value"}}};
}

// A page for the scripted engine: `height` points tall, each row painted in its own colour, that
// scrolls as far as a real page of that height would unless told otherwise.
struct ScriptedPage {
  // One viewport high, so by default the page has nowhere to scroll and a picture of it is a
  // single tile.
  int64_t height = 720;
  std::string html = "<html></html>";
  std::string text = "text";
  // report_scroll gives the position the page reports when asked to scroll to y; by default the
  // position a page of `height` reaches.
  std::function<double(int64_t y)> report_scroll;

  // The colour of page row `y`: distinct for every row of a few thousand.
  static uint32_t RowColour(int64_t y) {
    // Packs red, green, blue and alpha from the top byte down, the layout Pixel is compared with.
    // Red and green are the two digits of y in base 251, so rows below 251 * 251 = 63001 all
    // differ. Row 300 gives red 49, green 1 and blue 2100 % 256 = 52, which is 0x310134FF.
    return (static_cast<uint32_t>(y % 251) << 24) | (static_cast<uint32_t>((y / 251) % 251) << 16) |
           (static_cast<uint32_t>((y * 7) % 256) << 8) | 0xFF;
  }

  // Both responders hold a pointer to this page, so it must stay where it is for as long as the
  // engine may call them. They read its fields at the time of the call. A script the page does not
  // know fails the test instead of going unnoticed.
  void Install(ScriptedEngine& engine) {
    engine.script_responder = [this](std::string_view script) -> std::optional<ScriptResult> {
      if (script == kSerializeScript) return ScriptedEngine::String(Document(html, text, height));
      constexpr std::string_view kPrefix = "window.scrollTo(0, ";
      if (absl::StartsWith(std::string(script), std::string(kPrefix))) {
        // Takes the number between the prefix and the first closing parenthesis:
        // "window.scrollTo(0, 720); window.scrollY;" gives 720.
        int64_t y = 0;
        std::string rest(script.substr(kPrefix.size()));
        EXPECT_TRUE(absl::SimpleAtoi(rest.substr(0, rest.find(')')), &y)) << script;
        // Without report_scroll the page stops where its last screen begins: at a height of 1500,
        // asking for 1440 reaches 1500 - 720 = 780. A page shorter than the view stays at 0.
        const double reported =
            report_scroll
                ? report_scroll(y)
                : static_cast<double>(std::min<int64_t>(y, std::max<int64_t>(height - 720, 0)));
        // The page paints from where it reports being; absurd reports are kept paintable.
        scroll = static_cast<int64_t>(std::llround(std::clamp(reported, -1e6, 1e6)));
        // Records the row asked for, not the one reached, so that a test can check the plan of the
        // scrolls apart from how the page answers them.
        asked.push_back(y);
        // The renderer gets the raw report, absurd or not; only the position used for painting was
        // clamped.
        return ScriptedEngine::Number(reported);
      }
      ADD_FAILURE() << "unexpected script " << script;
      return std::nullopt;
    };
    // Paints the view from wherever the last scroll left the page, so a snapshot taken before its
    // scroll would show the wrong rows. The image is 1280 x 720 whatever viewport the render set.
    engine.snapshot_responder = [this]() -> std::optional<SnapshotResult> {
      std::optional<RgbaImage> tile = RgbaImage::Allocate(1280, 720);
      for (int64_t r = 0; r < 720; ++r) {
        const uint32_t colour = RowColour(scroll + r);
        uint8_t* row = tile->row(r);
        for (int64_t x = 0; x < 1280; ++x) {
          row[x * 4 + 0] = colour >> 24;
          row[x * 4 + 1] = (colour >> 16) & 0xFF;
          row[x * 4 + 2] = (colour >> 8) & 0xFF;
          row[x * 4 + 3] = 0xFF;
        }
      }
      return ScriptedEngine::Image(std::move(*tile));
    };
  }

  // The link between the two responders: the scroll script writes it and the snapshot reads it.
  int64_t scroll = 0;
  std::vector<int64_t> asked;
};

// DecodePng reads an RGBA PNG back, for checks pixel by pixel.
std::optional<RgbaImage> DecodePng(const std::string& bytes) {
  // libpng's simplified reading interface wants the structure zeroed and its version set before
  // the first call.
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set between the two calls so that libpng converts whatever the file holds to four bytes a
  // pixel.
  image.format = PNG_FORMAT_RGBA;
  std::optional<RgbaImage> out = RgbaImage::Allocate(image.width, image.height);
  // A row stride of 0 means rows packed without gaps, so this relies on row(0) starting one
  // contiguous block for the whole picture.
  if (!out || !png_image_finish_read(&image, nullptr, out->row(0), 0, nullptr)) {
    // Needed when Allocate fails: the finishing call, which would have released libpng's reading
    // state, was then not made.
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// StartRender starts a render the way the command cycle does: options, client, then the load.
void StartRender(ScriptedEngine& engine, Renderer& renderer, const RenderOptions& options) {
  renderer.ApplyOptions(options);
  engine.SetClient(&renderer);
  renderer.SetUp(kUrl, options);
}

// One engine, sink and renderer for a test with a single render. A Renderer cannot be used twice,
// since `done` does not go back to false, so tests that loop over cases declare local ones and
// leave these alone.
class RendererTest : public ::testing::Test {
 protected:
  void Start(RenderOptions options = {}) { StartRender(engine_, renderer_, options); }

  // Respond reports the main response; Finish the main frame's finish and the settle delay.
  void Respond() {
    EXPECT_TRUE(engine_.client()->decidePolicyForNavigationResponse(MainResponse()));
  }
  void Finish() {
    // Waits for the default settle, so it suits only renders that keep settle_ms and ask for no
    // waits. Afterwards the serialization script is pending, or, if no response came first, the
    // render has ended with an error.
    engine_.client()->didFinishNavigation();
    engine_.AdvanceTime(kSettleDelay);
  }

  // RunToEnd steps the scripted engine until the render is done.
  void RunToEnd() {
    // The step limit turns a render that hangs into a failed assertion. That assertion leaves only
    // this helper, not the test that called it.
    for (int step = 0; step < 10000 && !renderer_.done(); ++step) engine_.RunLoopStep();
    ASSERT_TRUE(renderer_.done());
  }

  // There must be at least one frame; with none recorded, back() has undefined behaviour.
  const Json& Last() { return sink_.frames.back().message; }

  ScriptedEngine engine_;
  RecordingSink sink_;
  Renderer renderer_{&engine_, &sink_};
};

TEST_F(RendererTest, PageWithoutImage) {
  RenderOptions options;
  options.headers = {{"X-A", "1"}};
  Start(options);
  ASSERT_TRUE(engine_.loaded_request().has_value());
  EXPECT_EQ(engine_.loaded_request()->url, kUrl);
  EXPECT_EQ(engine_.loaded_request()->headers, options.headers);
  EXPECT_FALSE(engine_.user_agent().has_value());
  // Before any response the time-out is the next thing due, here at its default of 60 seconds.
  EXPECT_EQ(engine_.next_task_delay(), absl::Seconds(60));

  Respond();
  Finish();
  ASSERT_THAT(engine_.scripts(), ElementsAre(std::string(kSerializeScript)));
  // Finishing this one script runs the rest of the render synchronously: with no picture, PDF,
  // activity or cookies asked for, nothing else has to be waited for. The html is 14 characters
  // but 15 bytes, as é takes two in UTF-8, and `size` must count bytes.
  engine_.FinishScript(ScriptedEngine::String(Document("<html>é</html>", "é", 720)));

  EXPECT_THAT(sink_.Types(), ElementsAre("response", "artifact_begin", "data", "artifact_end",
                                         "artifact_begin", "data", "artifact_end", "complete"));
  EXPECT_EQ(sink_.frames[0].message,
            (Json{{"type", "response"},
                  {"final_url", kUrl},
                  {"status_code", 200},
                  {"headers", Json::array({Json::array({"content-type", "text/HTML"}),
                                           Json::array({"x-mixed-case", "Value"})})},
                  {"redirect_count", 0}}));
  EXPECT_EQ(
      sink_.frames[1].message,
      (Json{
          {"type", "artifact_begin"}, {"role", "html"}, {"mimetype", "text/plain"}, {"size", 15}}));
  EXPECT_EQ(sink_.Artifact("html"), "<html>é</html>");
  EXPECT_EQ(sink_.Artifact("text"), "é");
  // Frames 1 to 3 are the html artifact's begin, data and end, so frame 4 begins the text.
  EXPECT_EQ(sink_.frames[4].message["role"], "text");
  // A render that ends well does not stop the page; only Fail does.
  EXPECT_EQ(engine_.stop_count(), 0);
  EXPECT_TRUE(renderer_.done());
}

// A value with a line break could carry a header field of its own into the request. It is dropped
// whole, not cut at the break, and the engine keeps its own user agent, just as it does for an
// empty value.
TEST_F(RendererTest, UserAgent) {
  struct Case {
    std::string user_agent;
    std::optional<std::string> applied;
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"Agent/1.0", "Agent/1.0"},
                                         {"Agent\r\nX-Injected: 1", std::nullopt},
                                         {"Agent\nX", std::nullopt}}) {
    SCOPED_TRACE(c.user_agent);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.user_agent = c.user_agent;
    StartRender(engine, renderer, options);
    EXPECT_EQ(engine.user_agent(), c.applied);
  }
}

TEST_F(RendererTest, TimeoutDelays) {
  struct Case {
    int64_t timeout_ms;
    std::optional<absl::Duration> fires_after;
  };
  // Zero and negative time-outs fire after 1 ms instead of at once or not at all. At the other
  // end, 9223372036854 ms is the largest whole number of milliseconds whose nanoseconds fit in an
  // int64_t (INT64_MAX is 9223372036854775807); one more arms no time-out.
  for (const Case& c : std::vector<Case>{{0, absl::Milliseconds(1)},
                                         {-5, absl::Milliseconds(1)},
                                         {1, absl::Milliseconds(1)},
                                         {250, absl::Milliseconds(250)},
                                         {9223372036854, absl::Milliseconds(9223372036854)},
                                         {9223372036855, std::nullopt},
                                         {INT64_MAX, std::nullopt}}) {
    SCOPED_TRACE(c.timeout_ms);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.timeout_ms = c.timeout_ms;
    StartRender(engine, renderer, options);
    EXPECT_EQ(engine.next_task_delay(), c.fires_after);
    if (!c.fires_after) continue;
    // Stops one nanosecond short first, so a time-out that fires early fails the case as surely as
    // one that fires late.
    engine.AdvanceTime(*c.fires_after - absl::Nanoseconds(1));
    EXPECT_FALSE(renderer.done());
    engine.AdvanceTime(absl::Nanoseconds(1));
    ASSERT_TRUE(renderer.done());
    EXPECT_EQ(sink.frames.back().message, (Json{{"type", "error"},
                                                {"code", "DEADLINE_EXCEEDED"},
                                                {"message", "web-render helper timed out"}}));
    EXPECT_EQ(engine.stop_count(), 1);
  }
}

// Each case is a series of endings offered to the render; only the first may speak.
TEST_F(RendererTest, FirstFailureWins) {
  using Event = std::function<void(ScriptedEngine&, Renderer&)>;
  // Reaches the default time-out, counted from SetUp. The events before it in a case take no time,
  // or so little that the 60 seconds are still covered.
  const Event timeout = [](ScriptedEngine& e, Renderer&) { e.AdvanceTime(absl::Seconds(60)); };
  const Event provisional = [](ScriptedEngine& e, Renderer&) {
    e.client()->didFailProvisionalNavigation("Could not connect: Connection refused");
  };
  const Event committed = [](ScriptedEngine& e, Renderer&) {
    e.client()->didFailNavigation("Load request cancelled");
  };
  const Event crash = [](ScriptedEngine& e, Renderer&) {
    e.client()->webContentProcessDidTerminate();
  };
  // Six redirects have to be more than the default max_redirects. The ones that follow the failure
  // must neither write nor stop the page again.
  const Event redirects = [](ScriptedEngine& e, Renderer&) {
    for (int i = 0; i < 6; ++i) e.client()->didReceiveServerRedirect();
  };
  // Lets the settle pass as well, so the case holds whether the missing response is noticed at the
  // finish or after it.
  const Event finish_without_response = [](ScriptedEngine& e, Renderer&) {
    e.client()->didFinishNavigation();
    e.AdvanceTime(kSettleDelay);
  };
  // Ends the render directly, without a response or any artifact, to have a good ending that later
  // failures run into.
  const Event complete = [](ScriptedEngine&, Renderer& r) { r.complete(); };
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::string> types;
    std::string code, message;
  };
  // Each pair of endings is tried in an order where the second would give another code or message,
  // so the expected text shows which one spoke. An empty code marks the case that ends with
  // `complete`.
  const std::vector<Case> cases = {
      {"timeout then failure",
       {timeout, provisional, crash},
       {"error"},
       "DEADLINE_EXCEEDED",
       "web-render helper timed out"},
      {"failure then timeout",
       {provisional, timeout, committed},
       {"error"},
       "UNAVAILABLE",
       "Could not connect: Connection refused"},
      {"crash then redirects",
       {crash, redirects, timeout},
       {"error"},
       "UNAVAILABLE",
       "WebKit content process terminated"},
      {"redirects then crash",
       {redirects, crash},
       {"error"},
       "RESOURCE_EXHAUSTED",
       "web-render exceeded options.max_redirects"},
      {"no response then timeout",
       {finish_without_response, timeout},
       {"error"},
       "UNAVAILABLE",
       "The page completed without an HTTP response"},
      {"complete then everything",
       {complete, timeout, crash, provisional, redirects},
       {"complete"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    StartRender(engine, renderer, {});
    for (const Event& event : c.events) event(engine, renderer);
    EXPECT_THAT(sink.Types(), ElementsAreArray(c.types));
    EXPECT_TRUE(renderer.done());
    if (!c.code.empty()) {
      EXPECT_EQ(sink.frames.back().message["code"], c.code);
      EXPECT_EQ(sink.frames.back().message["message"], c.message);
      // One stop however many failures are offered: the later ones return before they touch the
      // engine.
      EXPECT_EQ(engine.stop_count(), 1);
    } else {
      EXPECT_EQ(engine.stop_count(), 0);
    }
    // No case here gets as far as reading the page, and a finish without a response must not start
    // to.
    EXPECT_THAT(engine.scripts(), IsEmpty());
  }
}

TEST_F(RendererTest, NothingAfterComplete) {
  Start();
  Respond();
  Finish();
  engine_.FinishScript(ScriptedEngine::String(Document("<html></html>", "", 720)));
  ASSERT_EQ(sink_.Types().back(), "complete");
  const size_t frames = sink_.frames.size();
  // Passes the time-out at 60 seconds, which was armed in SetUp and must find the render done.
  engine_.AdvanceTime(absl::Seconds(120));
  engine_.client()->didFailNavigation("late");
  engine_.client()->webContentProcessDidTerminate();
  engine_.client()->didFinishNavigation();
  // A finished render refuses the navigation, so a late response is neither reported nor loaded.
  EXPECT_FALSE(engine_.client()->decidePolicyForNavigationResponse(MainResponse()));
  engine_.AdvanceTime(absl::Seconds(1));
  // Compares the number of frames rather than the last type, which would miss a second `complete`.
  EXPECT_EQ(sink_.frames.size(), frames);
  EXPECT_EQ(engine_.stop_count(), 0);
}

TEST_F(RendererTest, TimeoutDuringSerializationSendsNothingAfterTheError) {
  RenderOptions options;
  // The settle uses 500 of the 2000 ms, so the script is pending when the time-out comes. Its
  // answer then arrives late and complete, and still must not produce an artifact.
  options.timeout_ms = 2000;
  Start(options);
  Respond();
  Finish();
  ASSERT_EQ(engine_.pending_scripts(), 1u);
  engine_.AdvanceTime(absl::Seconds(2));
  engine_.FinishScript(ScriptedEngine::String(Document("<html></html>", "text", 720)));
  EXPECT_THAT(sink_.Types(), ElementsAre("response", "error"));
  EXPECT_EQ(Last()["code"], "DEADLINE_EXCEEDED");
}

TEST_F(RendererTest, EndDuringSnapshotStopsTheChain) {
  // The render ends at each wait of a tile in turn: the scroll script, the pause, the snapshot.
  for (int wait = 0; wait < 3; ++wait) {
    SCOPED_TRACE(wait);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = true;
    // Three screens of a page 3000 high leave more tiles to come after the first, so a chain that
    // failed to stop would show up as another scroll or snapshot.
    options.image_screen_heights = 3;
    StartRender(engine, renderer, options);
    EXPECT_TRUE(engine.client()->decidePolicyForNavigationResponse(MainResponse()));
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(kSettleDelay);
    engine.FinishScript(ScriptedEngine::String(Document("<html></html>", "", 3000)));
    ASSERT_EQ(engine.pending_scripts(), 1u);  // the first scroll
    // Each answer moves the render on to its next wait: the scroll's answer starts the pause, and
    // the end of the pause starts the snapshot.
    if (wait >= 1) engine.FinishScript(ScriptedEngine::Number(0));
    if (wait >= 2) {
      engine.AdvanceTime(kTilePause);
      ASSERT_EQ(engine.pending_snapshots(), 1u);
    }
    engine.client()->webContentProcessDidTerminate();
    // Taken after the crash, so the error frame is already counted and anything beyond these
    // numbers comes from the dead chain.
    const size_t frames = sink.frames.size();
    const size_t scripts = engine.scripts().size();
    const int snapshots = engine.snapshot_count();
    // Now the engine delivers what was outstanding at the crash: the scroll's answer for wait 0,
    // the end of the pause for wait 1, the image for wait 2.
    if (wait == 0) engine.FinishScript(ScriptedEngine::Number(0));
    engine.AdvanceTime(kTilePause);
    if (wait == 2) engine.FinishSnapshot(ScriptedEngine::Image(*RgbaImage::Allocate(1280, 720)));
    engine.AdvanceTime(absl::Seconds(120));
    EXPECT_EQ(sink.frames.size(), frames);
    EXPECT_EQ(sink.Types().back(), "error");
    EXPECT_EQ(engine.scripts().size(), scripts);
    EXPECT_EQ(engine.snapshot_count(), snapshots);
    // Also holds for wait 2, where a valid image arrives: a completion must look at `done` before
    // it stores its tile.
    EXPECT_THAT(renderer.state().tileImages, IsEmpty());
  }
}

// Subframes and non-HTTP loads may go ahead but are not the page's response, so they are allowed
// without a frame. The first HTTP response of the main frame is the one reported, with its own URL
// and with the redirects counted up to then.
TEST_F(RendererTest, ResponseReportedOnceAndOnlyForTheMainFrame) {
  Start();
  NavigationResponse subframe = MainResponse();
  subframe.is_main_frame = false;
  NavigationResponse not_http = MainResponse();
  not_http.is_http = false;
  not_http.url = "about:blank";
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationResponse(subframe));
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationResponse(not_http));
  EXPECT_THAT(sink_.Types(), IsEmpty());
  engine_.client()->didReceiveServerRedirect();
  engine_.client()->didReceiveServerRedirect();
  NavigationResponse main = MainResponse(404);
  main.url = "http://127.0.0.1:8080/final";
  main.headers = {};
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationResponse(main));
  // A second main-frame response, as when a script moves the page on, is allowed too, but the
  // reported 404 stands.
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationResponse(MainResponse(200)));
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationResponse(subframe));
  ASSERT_THAT(sink_.Types(), ElementsAre("response"));
  // No header fields still give an empty array, not a missing member.
  EXPECT_EQ(Last(), (Json{{"type", "response"},
                          {"final_url", "http://127.0.0.1:8080/final"},
                          {"status_code", 404},
                          {"headers", Json::array()},
                          {"redirect_count", 2}}));
  EXPECT_TRUE(renderer_.state().responseSent);
}

TEST_F(RendererTest, FailedResponseWriteEndsSilently) {
  // The very first write fails. There is nobody left to send an error to, so the render ends
  // without trying, and the navigation is refused.
  sink_.fail_from = 0;
  Start();
  EXPECT_FALSE(engine_.client()->decidePolicyForNavigationResponse(MainResponse()));
  EXPECT_TRUE(renderer_.done());
  EXPECT_FALSE(renderer_.state().responseSent);
  engine_.AdvanceTime(absl::Seconds(60));
  // `writes` counts the failed attempt as well, so 1 means that the later time-out tried nothing.
  EXPECT_EQ(sink_.writes, 1u);
}

TEST_F(RendererTest, FinishWithoutResponse) {
  Start();
  Finish();
  EXPECT_THAT(sink_.Types(), ElementsAre("error"));
  EXPECT_EQ(Last()["code"], "UNAVAILABLE");
  EXPECT_EQ(Last()["message"], "The page completed without an HTTP response");
  EXPECT_THAT(engine_.scripts(), IsEmpty());
}

// The settle runs from the first finish. The second one comes 400 ms in; had it restarted the
// settle, nothing would be pending at 500 ms, and had it scheduled a settle of its own, a second
// script would follow at 900 ms.
TEST_F(RendererTest, LaterFinishesChangeNothing) {
  Start();
  Respond();
  engine_.client()->didFinishNavigation();
  engine_.AdvanceTime(absl::Milliseconds(400));
  engine_.client()->didFinishNavigation();
  engine_.AdvanceTime(absl::Milliseconds(100));
  EXPECT_EQ(engine_.pending_scripts(), 1u);
  engine_.AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(engine_.scripts().size(), 1u);
}

TEST_F(RendererTest, RedirectLimit) {
  struct Case {
    int32_t max_redirects;
    int redirects;
    bool fails;
  };
  // The limit is the number allowed, so the failure comes with the one after it: 5 of 5 pass and
  // the sixth fails. A negative limit behaves as 0, which fails on the first redirect but lets a
  // page without redirects through.
  for (const Case& c : std::vector<Case>{{5, 5, false},
                                         {5, 6, true},
                                         {1, 1, false},
                                         {1, 2, true},
                                         {0, 1, true},
                                         {-3, 1, true},
                                         {0, 0, false}}) {
    SCOPED_TRACE(absl::StrCat(c.max_redirects, " allowed, ", c.redirects, " seen"));
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.max_redirects = c.max_redirects;
    StartRender(engine, renderer, options);
    for (int i = 0; i < c.redirects; ++i) engine.client()->didReceiveServerRedirect();
    if (c.fails) {
      ASSERT_THAT(sink.Types(), ElementsAre("error"));
      EXPECT_EQ(sink.frames[0].message["code"], "RESOURCE_EXHAUSTED");
      EXPECT_EQ(sink.frames[0].message["message"], "web-render exceeded options.max_redirects");
    } else {
      // Redirects within the limit write nothing themselves; their count travels with the
      // response.
      EXPECT_THAT(sink.Types(), IsEmpty());
      engine.client()->decidePolicyForNavigationResponse(MainResponse());
      ASSERT_THAT(sink.Types(), ElementsAre("response"));
      EXPECT_EQ(sink.frames[0].message["redirect_count"], c.redirects);
    }
  }
}

TEST_F(RendererTest, BodyLimit) {
  struct Case {
    std::string name;
    uint64_t limit;
    size_t html_bytes, text_bytes;
    bool fails;
  };
  // The limit applies to html and text separately: 100 and 100 bytes pass a limit of 100. A limit
  // of 0 means no bytes at all, not no limit, so only an empty document gets through.
  for (const Case& c : std::vector<Case>{{"html at the limit", 100, 100, 10, false},
                                         {"html one past", 100, 101, 10, true},
                                         {"text at the limit", 100, 10, 100, false},
                                         {"text one past", 100, 10, 101, true},
                                         {"both at the limit, not added", 100, 100, 100, false},
                                         {"zero limit, empty document", 0, 0, 0, false},
                                         {"zero limit, one byte", 0, 0, 1, true}}) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.max_body_bytes = c.limit;
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(kSettleDelay);
    engine.FinishScript(ScriptedEngine::String(
        Document(std::string(c.html_bytes, 'h'), std::string(c.text_bytes, 't'), 720)));
    if (c.fails) {
      // Both sizes are checked before either artifact is begun. When only the text is too long,
      // the html must not have gone out either.
      EXPECT_THAT(sink.Types(), ElementsAre("response", "error"));
      EXPECT_EQ(sink.frames.back().message["code"], "RESOURCE_EXHAUSTED");
      EXPECT_EQ(sink.frames.back().message["message"],
                "Rendered page output exceeds max_body_bytes");
    } else {
      EXPECT_EQ(sink.Types().back(), "complete");
      EXPECT_EQ(sink.Artifact("html").size(), c.html_bytes);
      EXPECT_EQ(sink.Artifact("text").size(), c.text_bytes);
    }
  }
}

TEST_F(RendererTest, BadSerializationResults) {
  struct Case {
    std::string name;
    ScriptResult result;
    std::string message;
  };
  const std::string invalid = "WebKit returned invalid document data";
  // Two kinds of failure. A result that is not a string gives the engine's own error text if there
  // is one, else a fixed message. A string must be strict JSON, with no comment or trailing text,
  // holding string `html`, string `text` and numeric `height`, else it is invalid document data.
  // `url` is not required: the documents of the other tests do without it.
  const std::vector<Case> cases = {
      {"engine error", ScriptedEngine::Error("ReferenceError: Can't find variable: x"),
       "ReferenceError: Can't find variable: x"},
      {"error without text", ScriptedEngine::Error(std::nullopt),
       "Cannot serialize rendered document"},
      {"a number", ScriptedEngine::Number(3), "Cannot serialize rendered document"},
      {"undefined", ScriptResult{}, "Cannot serialize rendered document"},
      {"not JSON", ScriptedEngine::String("html"), invalid},
      {"trailing text", ScriptedEngine::String(Document("", "", 720) + "x"), invalid},
      {"comment", ScriptedEngine::String("/**/" + Document("", "", 720)), invalid},
      {"an array", ScriptedEngine::String("[]"), invalid},
      {"no height", ScriptedEngine::String(R"({"html":"","text":""})"), invalid},
      {"height a string", ScriptedEngine::String(R"({"html":"","text":"","height":"9"})"), invalid},
      {"html a number", ScriptedEngine::String(R"({"html":1,"text":"","height":9})"), invalid},
      {"text null", ScriptedEngine::String(R"({"html":"","text":null,"height":9})"), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    StartRender(engine, renderer, {});
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(kSettleDelay);
    engine.FinishScript(c.result);
    ASSERT_THAT(sink.Types(), ElementsAre("response", "error"));
    EXPECT_EQ(sink.frames.back().message["code"], "INTERNAL");
    EXPECT_EQ(sink.frames.back().message["message"], c.message);
  }
}

TEST_F(RendererTest, DocumentAndOutputHeights) {
  struct Case {
    double height;
    int32_t screens;
    int64_t document_height, output_height;
  };
  // Heights are rounded up, so 1000.2 becomes 1001. The output height is the document's, held
  // between one screen and the screens asked for: 1500 with 3 screens stays 1500, 5000 gives 3 *
  // 720 = 2160, 100 gives 720. Zero or negative screens count as one. A height beyond int64_t
  // saturates at INT64_MAX, because converting such a double directly is undefined behaviour.
  for (const Case& c : std::vector<Case>{{1000.2, 1, 1001, 720},
                                         {5000, 1, 5000, 720},
                                         {1500, 3, 1500, 1500},
                                         {5000, 3, 5000, 2160},
                                         {5000, 0, 5000, 720},
                                         {5000, -4, 5000, 720},
                                         {100, 3, 100, 720},
                                         {1e300, 2, INT64_MAX, 1440}}) {
    SCOPED_TRACE(absl::StrCat(c.height, " high, ", c.screens, " screens"));
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.image_screen_heights = c.screens;
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(kSettleDelay);
    engine.FinishScript(ScriptedEngine::String(Document("", "", c.height)));
    EXPECT_EQ(renderer.state().documentHeight, c.document_height);
    EXPECT_EQ(renderer.state().outputHeight, c.output_height);
  }
}

TEST_F(RendererTest, TilePlan) {
  struct Tile {
    // `destination` is the tile's first row in the picture, `height` the rows it contributes, and
    // `source` the row of the snapshot where those begin.
    int64_t destination, height, source;
    bool operator==(const Tile&) const = default;
  };
  struct Case {
    std::string name;
    int64_t page_height;
    int32_t screens;
    std::function<double(int64_t)> report_scroll;  // null: the page's own limit
    std::vector<Tile> tiles;
  };
  // The source is the row wanted less the row reached, kept between 0 and 720 less the band's
  // height. For a page of 1500 the last tile wants row 1440 and the page stops at 780, so its 60
  // rows start at 1440 - 780 = 660. A page that overshoots by 35 would give -35, which becomes 0.
  // One that does not scroll would give 1440, which becomes 660, so no row beyond the snapshot is
  // read.
  const std::vector<Case> cases = {
      {"one screen", 720, 1, nullptr, {{0, 720, 0}}},
      {"stops short at the bottom",
       1500,
       3,
       nullptr,
       {{0, 720, 0}, {720, 720, 0}, {1440, 60, 660}}},
      {"long page", 5000, 3, nullptr, {{0, 720, 0}, {720, 720, 0}, {1440, 720, 0}}},
      {"does not scroll",
       1500,
       3,
       [](int64_t) { return 0.0; },
       {{0, 720, 0}, {720, 720, 0}, {1440, 60, 660}}},
      {"overshoots",
       2160,
       3,
       [](int64_t y) { return y + 35.0; },
       {{0, 720, 0}, {720, 720, 0}, {1440, 720, 0}}},
      // y = 720, band 280 high, so the source top can reach 440: rounding moves it by one.
      {"rounds 280.5 up",
       1000,
       2,
       [](int64_t y) { return y == 0 ? 0.0 : 280.5; },
       {{0, 720, 0}, {720, 280, 439}}},
      {"rounds 280.4 down",
       1000,
       2,
       [](int64_t y) { return y == 0 ? 0.0 : 280.4; },
       {{0, 720, 0}, {720, 280, 440}}},
      {"rounds 719.5 to 720",
       1440,
       2,
       [](int64_t y) { return y == 0 ? 0.0 : 719.5; },
       {{0, 720, 0}, {720, 720, 0}}},
      {"absurd position",
       1440,
       2,
       [](int64_t y) { return y == 0 ? 0.0 : -1e300; },
       {{0, 720, 0}, {720, 720, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = true;
    options.image_screen_heights = c.screens;
    ScriptedPage page;
    page.height = c.page_height;
    page.report_scroll = c.report_scroll;
    page.Install(engine);
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
    ASSERT_EQ(sink.Types().back(), "complete");
    const RendererState& state = renderer.state();
    std::vector<Tile> tiles;
    // The state's tile vectors run in parallel, one entry per capture, and are still filled after
    // `complete`, which is what lets the test read them here.
    for (size_t i = 0; i < state.tileImages.size(); ++i) {
      tiles.push_back(
          {state.tileDestinationTops[i], state.tileHeights[i], state.tileSourceTops[i]});
    }
    EXPECT_EQ(tiles, c.tiles);
    std::vector<int64_t> asked;
    // Each scroll asks for the row where the tile goes in the picture. The position reached by one
    // tile must not shift what the next one asks for.
    for (const Tile& tile : c.tiles) asked.push_back(tile.destination);
    EXPECT_EQ(page.asked, asked);
  }
}

TEST_F(RendererTest, TileWaitsForThePauseBeforeTheSnapshot) {
  RenderOptions options;
  options.include_image = true;
  Start(options);
  Respond();
  Finish();
  engine_.FinishScript(ScriptedEngine::String(Document("", "", 720)));
  // The script ends with the position as its value, so one call both moves the page and tells how
  // far it really went.
  ASSERT_THAT(engine_.scripts().back(), "window.scrollTo(0, 0); window.scrollY;");
  engine_.FinishScript(ScriptedEngine::Number(0));
  // The page needs the pause to paint at its new position; a snapshot taken earlier could show the
  // old one.
  engine_.AdvanceTime(kTilePause - absl::Nanoseconds(1));
  EXPECT_EQ(engine_.snapshot_count(), 0);
  engine_.AdvanceTime(absl::Nanoseconds(1));
  EXPECT_EQ(engine_.snapshot_count(), 1);
}

TEST_F(RendererTest, SerializationWaitsForTheSettle) {
  struct Case {
    std::optional<int64_t> settle_ms;  // nullopt: the request leaves it out
    absl::Duration waits;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, absl::Milliseconds(500)},
                                         {0, absl::ZeroDuration()},
                                         {1, absl::Milliseconds(1)},
                                         {2500, absl::Milliseconds(2500)},
                                         {10000, absl::Seconds(10)}}) {
    SCOPED_TRACE(c.settle_ms.value_or(-1));
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    if (c.settle_ms) options.settle_ms = *c.settle_ms;
    StartRender(engine, renderer, options);
    ASSERT_TRUE(engine.client()->decidePolicyForNavigationResponse(MainResponse()));
    // The settle must be counted from the finish: were it counted from SetUp, these 3 seconds
    // would already cover a settle of 2500 ms and the script would come too soon.
    engine.AdvanceTime(absl::Seconds(3));  // the load's own time counts for nothing
    engine.client()->didFinishNavigation();
    // With no settle there is no moment before the script at which its absence could be checked.
    if (c.waits > absl::ZeroDuration()) {
      engine.AdvanceTime(c.waits - absl::Nanoseconds(1));
      EXPECT_THAT(engine.scripts(), IsEmpty());
    }
    // Advancing by nothing still gives the engine the chance to run what is due now, so a settle
    // of 0 may be scheduled as a task.
    engine.AdvanceTime(c.waits == absl::ZeroDuration() ? absl::ZeroDuration()
                                                       : absl::Nanoseconds(1));
    EXPECT_THAT(engine.scripts(), ElementsAre(std::string(kSerializeScript)));
  }
}

TEST_F(RendererTest, CaptureFailures) {
  struct Case {
    std::string name;
    std::optional<ScriptResult> scroll;      // null: the scroll succeeds
    std::optional<SnapshotResult> snapshot;  // used when the scroll succeeds
    std::string message;
  };
  // The engine's own error text is passed on where there is one; where there is none, or the value
  // has the wrong type, a fixed message says which step failed. A scroll position given as the
  // string "0" is refused, not converted.
  std::vector<Case> cases;
  cases.push_back(
      {"scroll error", ScriptedEngine::Error("TypeError: no"), std::nullopt, "TypeError: no"});
  cases.push_back({"scroll error without text", ScriptedEngine::Error(std::nullopt), std::nullopt,
                   "Cannot scroll rendered document"});
  cases.push_back({"scroll gives a string", ScriptedEngine::String("0"), std::nullopt,
                   "Cannot scroll rendered document"});
  cases.push_back(
      {"snapshot error", std::nullopt, ScriptedEngine::SnapshotError("no surface"), "no surface"});
  cases.push_back({"snapshot without image", std::nullopt,
                   ScriptedEngine::SnapshotError(std::nullopt), "Cannot capture WebKit snapshot"});
  // Not const, because the results are moved out of the case into the engine.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = true;
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(kSettleDelay);
    engine.FinishScript(ScriptedEngine::String(Document("", "", 720)));
    if (c.scroll) {
      engine.FinishScript(std::move(*c.scroll));
    } else {
      // The successful path needs both steps before a snapshot is pending: the scroll's answer,
      // then the end of the pause.
      engine.FinishScript(ScriptedEngine::Number(0));
      engine.AdvanceTime(kTilePause);
      engine.FinishSnapshot(std::move(*c.snapshot));
    }
    EXPECT_EQ(sink.Types().back(), "error");
    EXPECT_EQ(sink.frames.back().message["code"], "INTERNAL");
    EXPECT_EQ(sink.frames.back().message["message"], c.message);
    EXPECT_EQ(sink.Find("artifact_begin")->at("role"), "html");  // html and text went out before
  }
}

// The composed PNG must be the page itself, row for row, whichever way the tiles were cut.
TEST_F(RendererTest, ComposedSnapshotIsThePage) {
  struct Case {
    int64_t page_height;
    int32_t screens;
    int64_t output_height;
    uint64_t tiles;
  };
  // The heights cover the ways of cutting: 1500 is 720 + 720 + 60 rows, 3000 is cut off at three
  // full screens, and 1000 is 720 + 280. For that last tile the page stops at 280, so its rows
  // come from row 440 of the snapshot, and 280 + 440 = 720 is the row wanted.
  for (const Case& c : std::vector<Case>{
           {1500, 3, 1500, 3}, {720, 1, 720, 1}, {3000, 3, 2160, 3}, {1000, 2, 1000, 2}}) {
    SCOPED_TRACE(c.page_height);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = true;
    options.image_screen_heights = c.screens;
    ScriptedPage page;
    page.height = c.page_height;
    page.Install(engine);
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
    ASSERT_EQ(sink.Types().back(), "complete");

    const Json* begin = nullptr;
    for (const auto& frame : sink.frames) {
      // The `control` check comes first because only control frames have a message to look up a
      // role in.
      if (frame.control && frame.message.value("role", "") == "snapshot") {
        begin = &frame.message;
        break;
      }
    }
    ASSERT_NE(begin, nullptr);
    const std::string png = sink.Artifact("snapshot");
    // Compares the whole message, so an added or missing member fails too. `tile_count` is the
    // number of snapshots taken, not of full screens: 1500 rows count three.
    EXPECT_EQ(*begin, (Json{{"type", "artifact_begin"},
                            {"role", "snapshot"},
                            {"mimetype", "image/png"},
                            {"size", png.size()},
                            {"width", 1280},
                            {"height", c.output_height},
                            {"tile_count", c.tiles},
                            {"pixel_scale", 1}}));
    std::optional<RgbaImage> image = DecodePng(png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width(), 1280);
    ASSERT_EQ(image->height(), c.output_height);
    // Counts the rows that are wrong and leaves a row at its first bad pixel, so a shifted tile
    // gives one readable failure instead of one for every pixel.
    int64_t wrong_rows = 0;
    for (int64_t y = 0; y < image->height(); ++y) {
      const uint32_t expected = ScriptedPage::RowColour(y);
      for (int64_t x = 0; x < 1280; x += 1) {
        if (image->Pixel(x, y) != expected) {
          ++wrong_rows;
          break;
        }
      }
    }
    EXPECT_EQ(wrong_rows, 0);
  }
}

TEST_F(RendererTest, PngLimit) {
  // The PNG of the same page is the same bytes every time; measure it, then limit at and below.
  uint64_t size = 0;
  // The order of the values matters. UINT64_MAX stands for no limit and has to come first, since
  // that pass measures `size`; the other two are what is taken off it, giving a limit that just
  // fits and one that is a byte too small.
  for (uint64_t limit : {UINT64_MAX, uint64_t{0}, uint64_t{1}}) {
    const uint64_t effective = limit == UINT64_MAX ? UINT64_MAX : size - limit;  // size, size - 1
    SCOPED_TRACE(effective);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = true;
    options.max_image_bytes = effective;
    ScriptedPage page;
    page.Install(engine);
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
    const bool passes = limit != 1;
    if (limit == UINT64_MAX) {
      size = sink.Artifact("snapshot").size();
      ASSERT_GT(size, 0u);
    }
    if (passes) {
      EXPECT_EQ(sink.Types().back(), "complete");
      EXPECT_EQ(sink.Artifact("snapshot").size(), size);
    } else {
      EXPECT_EQ(sink.Types().back(), "error");
      EXPECT_EQ(sink.frames.back().message["code"], "RESOURCE_EXHAUSTED");
      EXPECT_EQ(sink.frames.back().message["message"], "Rendered PNG exceeds max_image_bytes");
      // The frame before the error is the end of the text artifact: the size is checked before the
      // snapshot is begun, so a receiver is not left with half a picture.
      EXPECT_EQ(sink.frames[sink.frames.size() - 2].message["role"], "text");
    }
  }
}

TEST_F(RendererTest, FailedArtifactWriteEndsSilently) {
  // Frames of a full render with image: response, html (begin, data, end), text (begin, data,
  // end), snapshot (begin, data..., end), complete. Fail each write in turn.
  for (size_t fail_from = 1; fail_from < 10; ++fail_from) {
    SCOPED_TRACE(fail_from);
    ScriptedEngine engine;
    RecordingSink sink;
    sink.fail_from = fail_from;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = true;
    ScriptedPage page;
    page.Install(engine);
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
    ASSERT_TRUE(renderer.done());
    // Writes are numbered from 0: with fail_from 4, four succeed and the fifth fails, which makes
    // 5 attempts and no more.
    EXPECT_EQ(sink.writes, fail_from + 1) << "nothing is tried after the failed write";
    EXPECT_EQ(sink.Find("error"), nullptr);
    EXPECT_EQ(sink.Find("complete"), nullptr);
    // The time-out is still to come, and must not try to report anything on a sink that has
    // failed.
    engine.AdvanceTime(absl::Seconds(120));
    EXPECT_EQ(sink.writes, fail_from + 1);
  }
}

TEST_F(RendererTest, DocumentUrlGoesWithTheHtml) {
  Start();
  Respond();
  Finish();
  // Document gives no `url`, so it is added here, as the serialization of a page that moved on
  // after its response would have it.
  Json document = Json::parse(Document("<html></html>", "t", 720));
  document["url"] = "http://127.0.0.1:8080/moved";
  engine_.FinishScript(ScriptedEngine::String(document.dump()));
  ASSERT_EQ(sink_.Types().back(), "complete");
  EXPECT_EQ(sink_.frames[1].message["role"], "html");
  EXPECT_EQ(sink_.frames[1].message["document_url"], "http://127.0.0.1:8080/moved");
  EXPECT_FALSE(sink_.frames[4].message.contains("document_url")) << "the text carries none";
  // The two addresses stay apart: the response keeps the one it came from, and the html says where
  // the document was when it was read.
  EXPECT_EQ(sink_.frames[0].message["final_url"], kUrl);
}

TEST_F(RendererTest, PdfComesLastPrintedWithTheRequestedOptions) {
  namespace render_protocol = ::k27::sdk::http::render_protocol;
  // The print follows the snapshot when there is one and the text when there is none, so both ways
  // into it are run.
  for (bool include_image : {false, true}) {
    SCOPED_TRACE(include_image);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.include_image = include_image;
    options.pdf = true;
    // The options arrive as JSON and must reach the engine parsed. `print_background` is left out
    // on purpose, to check that it is then false.
    options.pdf_options = {{"paper", "Letter"}, {"landscape", true}, {"margins_mm", 5}};
    ScriptedPage page;
    page.Install(engine);
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    // Stops at the print rather than at the end of the render: the print stays pending until the
    // test finishes it, and the render must not be done before that.
    for (int step = 0; step < 1000 && engine.pending_prints() == 0; ++step) engine.RunLoopStep();
    ASSERT_EQ(engine.pending_prints(), 1u);
    EXPECT_FALSE(renderer.done());
    ASSERT_EQ(engine.printed_with().size(), 1u);
    const render_protocol::PdfOptions& printed = engine.printed_with()[0];
    EXPECT_EQ(printed.paper, render_protocol::Paper::kLetter);
    EXPECT_TRUE(printed.landscape);
    EXPECT_FALSE(printed.print_background);
    EXPECT_EQ(printed.margins_mm, 5);

    engine.FinishPrint(std::string("%PDF-1.5 three pages"));
    std::vector<std::string> roles;
    for (const auto& frame : sink.frames) {
      if (frame.message.is_object() && frame.message.value("type", "") == "artifact_begin") {
        roles.push_back(frame.message["role"]);
      }
    }
    if (include_image) {
      EXPECT_THAT(roles, ElementsAre("html", "text", "snapshot", "pdf"));
    } else {
      EXPECT_THAT(roles, ElementsAre("html", "text", "pdf"));
    }
    EXPECT_EQ(sink.Artifact("pdf"), "%PDF-1.5 three pages");
    // Counted from the end, because the picture changes the number of frames before it: begin,
    // data, end, `complete`. The size is the 20 bytes of the made-up document.
    EXPECT_EQ(sink.frames[sink.frames.size() - 4].message, (Json{{"type", "artifact_begin"},
                                                                 {"role", "pdf"},
                                                                 {"mimetype", "application/pdf"},
                                                                 {"size", 20}}));
    EXPECT_EQ(sink.Types().back(), "complete");
  }
}

TEST_F(RendererTest, NoPdfUnlessAskedFor) {
  Start();
  Respond();
  Finish();
  engine_.FinishScript(ScriptedEngine::String(Document("<html></html>", "t", 720)));
  EXPECT_EQ(sink_.Types().back(), "complete");
  EXPECT_THAT(engine_.printed_with(), IsEmpty());
}

TEST_F(RendererTest, PdfFailures) {
  using Ending = std::function<void(ScriptedEngine&)>;
  struct Case {
    std::string name;
    uint64_t max_image_bytes;
    Ending ending;
    std::string code, message;
  };
  const std::string pdf = "%PDF-1.5 1234";  // 13 bytes
  // The PDF shares max_image_bytes with the picture, and the limit is inclusive: 13 bytes pass 13
  // and fail 12. An error of the engine keeps its own code and message.
  const std::vector<Case> cases = {
      {"at the limit", 13, [&](ScriptedEngine& e) { e.FinishPrint(pdf); }, "", ""},
      {"over the limit", 12, [&](ScriptedEngine& e) { e.FinishPrint(pdf); }, "RESOURCE_EXHAUSTED",
       "Printed PDF exceeds max_image_bytes"},
      {"the engine fails", 13,
       [](ScriptedEngine& e) {
         e.FinishPrint(absl::InternalError("Cannot print the page: Printer not found"));
       },
       "INTERNAL", "Cannot print the page: Printer not found"},
      {"the time-out comes first", 13,
       [&](ScriptedEngine& e) {
         // The print is still pending when the time-out ends the render, so its result comes too
         // late to be sent, though it is within the limit.
         e.AdvanceTime(absl::Seconds(60));
         e.FinishPrint(pdf);
       },
       "DEADLINE_EXCEEDED", "web-render helper timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.pdf = true;
    options.max_image_bytes = c.max_image_bytes;
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(kSettleDelay);
    engine.FinishScript(ScriptedEngine::String(Document("<html></html>", "t", 720)));
    ASSERT_EQ(engine.pending_prints(), 1u);
    c.ending(engine);
    ASSERT_TRUE(renderer.done());
    if (c.code.empty()) {
      EXPECT_EQ(sink.Types().back(), "complete");
      EXPECT_EQ(sink.Artifact("pdf"), pdf);
    } else {
      // The html and text have already gone out whole when the print fails. The PDF is checked
      // before it is begun, so no third artifact appears.
      EXPECT_THAT(sink.Types(), ElementsAre("response", "artifact_begin", "data", "artifact_end",
                                            "artifact_begin", "data", "artifact_end", "error"));
      EXPECT_EQ(sink.frames.back().message["code"], c.code);
      EXPECT_EQ(sink.frames.back().message["message"], c.message);
    }
  }
}

TEST_F(RendererTest, NavigationPolicy) {
  struct Case {
    std::string url;
    bool allowed;
  };
  Start();
  // Only http, https and about may be navigated to, with the scheme compared without regard to
  // case. Text without a scheme and scheme-relative addresses are refused too, not resolved
  // against the page.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1/", true},
                                         {"HTTPS://example.test/", true},
                                         {"about:blank", true},
                                         {"about:srcdoc", true},
                                         {"data:text/html,<p>x</p>", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"custom-scheme:thing", false},
                                         {"no scheme at all", false},
                                         {"//127.0.0.1/relative", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(engine_.client()->decidePolicyForNavigationAction(c.url), c.allowed);
  }
  // A navigation refused for its scheme is just not made: even before the response, nothing is
  // written and the render goes on. A refusal for a private network is treated differently, as the
  // next test shows.
  EXPECT_THAT(sink_.Types(), IsEmpty());
  EXPECT_FALSE(renderer_.done());
}

// With private networks blocked, a refused navigation before the main response (the page or one
// of its redirects) ends the render; one after it (a frame) is only not made.
TEST_F(RendererTest, PrivateNetworksBlocked) {
  RenderOptions options;
  options.block_private_networks = true;
  Start(options);
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationAction("http://8.8.8.8/"));
  EXPECT_TRUE(engine_.client()->decidePolicyForNavigationAction("about:blank"));
  // kUrl is itself a loopback address, yet starting its load wrote no error: the rule is applied
  // when the engine asks about a navigation, not in SetUp.
  EXPECT_THAT(sink_.Types(), IsEmpty());
  Respond();
  EXPECT_FALSE(engine_.client()->decidePolicyForNavigationAction("http://10.1.2.3/frame"));
  EXPECT_FALSE(renderer_.done());
  EXPECT_THAT(sink_.Types(), ElementsAre("response"));

  // A second render, without a response this time, since the same refusal has another effect at
  // that point: there is no page to go on with, so it ends the render.
  RecordingSink sink;
  ScriptedEngine engine;
  Renderer renderer(&engine, &sink);
  StartRender(engine, renderer, options);
  EXPECT_FALSE(engine.client()->decidePolicyForNavigationAction("http://169.254.169.254/"));
  EXPECT_TRUE(renderer.done());
  EXPECT_EQ(sink.frames.back().message["code"], "PERMISSION_DENIED");
}

// Nobody is there to answer a dialog, so a confirm gets no, a prompt gets nothing (not even its
// default text) and a pop-up is not opened. The page goes on, and none of it ends the render or
// writes a frame.
TEST_F(RendererTest, DialogsAndPopUpsAreAnsweredWithoutMessages) {
  Start();
  engine_.client()->runJavaScriptAlertPanel("hello");
  EXPECT_FALSE(engine_.client()->runJavaScriptConfirmPanel("sure?"));
  EXPECT_EQ(engine_.client()->runJavaScriptTextInputPanel("name?", "default"), std::nullopt);
  EXPECT_FALSE(engine_.client()->createWebView("http://127.0.0.1/popup"));
  EXPECT_THAT(sink_.Types(), IsEmpty());
  EXPECT_FALSE(renderer_.done());
}

// What the picture shows ------------------------------------------------------------------------

// WithImage is a request for a picture, changed by `change`.
RenderOptions WithImage(const std::function<void(RenderOptions&)>& change) {
  RenderOptions options;
  options.include_image = true;
  change(options);
  return options;
}

// PictureRun renders a scripted page with picture members: the page answers the picture script
// with `facts` and paints its rows as ScriptedPage does.
struct PictureRun {
  // The responders hold pointers to this object and to its page, so a PictureRun must not be
  // copied or moved once Run has been called.
  ScriptedEngine engine;
  RecordingSink sink;
  ScriptedPage page;
  Renderer renderer{&engine, &sink};
  std::vector<std::string> picture_scripts;

  void Run(const RenderOptions& options, const Json& facts) {
    // Install has to come before the wrapping: it assigns script_responder and would otherwise
    // replace the wrapper. The wrapper keeps a copy of the page's responder and hands on every
    // script that is not the picture script.
    page.Install(engine);
    auto scroll = engine.script_responder;
    engine.script_responder = [this, scroll, facts](std::string_view script) {
      if (absl::StartsWith(std::string(script), "(function(selector)")) {
        picture_scripts.emplace_back(script);
        return std::optional<ScriptResult>(ScriptedEngine::String(facts.dump()));
      }
      return scroll(script);
    };
    StartRender(engine, renderer, options);
    engine.client()->decidePolicyForNavigationResponse(MainResponse());
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 10000 && !renderer.done(); ++step) engine.RunLoopStep();
  }
  // Null when no snapshot was begun. Otherwise the pointer leads into the recorded frames and is
  // good only as long as they are.
  const Json* SnapshotBegin() const {
    for (const auto& frame : sink.frames) {
      if (frame.control && frame.message.value("role", "") == "snapshot") return &frame.message;
    }
    return nullptr;
  }
};

TEST_F(RendererTest, PicturesOfTheWholePageAndOfParts) {
  struct Case {
    std::string name;
    std::function<void(RenderOptions&)> change;
    Json facts;
    bool settles;
    std::vector<int64_t> scrolls;
    PictureRegion region;
  };
  // The fractional top shows the rounding outwards: the box reaches from 1000.5 to 1050.5, so the
  // region takes rows 1000 up to 1051, which is 51 rows, and no part of the element is cut off.
  const Json box = {{"x", 100}, {"y", 1000.5}, {"width", 200}, {"height", 50}};
  // The height from the picture script replaces the one serialized, which is 3000 here: the full
  // page is 2000 rows. Tiles start at the region's top and not at a multiple of the screen, so a
  // clip of rows 800 to 1700 scrolls to 800 and 1520. Two screens of a viewport 500 high would be
  // 1000 rows, but the measured page ends at 600.
  const std::vector<Case> cases = {
      {"whole page, taller once settled",
       [](auto& o) { o.full_page = true; },
       {{"height", 2000}, {"element", nullptr}, {"invalid", false}},
       true,
       {0, 720, 1440},
       {0, 0, 1280, 2000}},
      {"clip below the first screen",
       [](auto& o) { o.clip = {{"x", 10}, {"y", 800}, {"width", 100}, {"height", 900}}; },
       {{"height", 3000}, {"element", nullptr}, {"invalid", false}},
       true,
       {800, 1520},
       {10, 800, 100, 900}},
      {"element",
       [](auto& o) { o.element = "#box"; },
       {{"height", 3000}, {"element", box}, {"invalid", false}},
       true,
       {1000},
       {100, 1000, 200, 51}},
      {"screens of another viewport: measured, not settled",
       [](auto& o) {
         o.viewport_height = 500;
         o.image_screen_heights = 2;
       },
       {{"height", 600}, {"element", nullptr}, {"invalid", false}},
       false,
       {0, 500},
       {0, 0, 1280, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureRun run;
    const RenderOptions options = WithImage(c.change);
    // Tall enough for every scroll asked for to be reached (the page stops at 2280), so the
    // painted rows depend on the plan alone.
    run.page.height = 3000;
    run.Run(options, c.facts);
    ASSERT_EQ(run.sink.Types().back(), "complete");
    ASSERT_EQ(run.picture_scripts.size(), 1u);
    EXPECT_EQ(run.picture_scripts[0], PictureScript(c.settles, options.element));
    // Checks the script's text too, since the comparison above would also pass if PictureScript
    // ignored `settle`.
    EXPECT_EQ(absl::StrContains(run.picture_scripts[0], "position === 'fixed'"), c.settles);
    EXPECT_EQ(run.page.asked, c.scrolls);
    EXPECT_EQ(run.renderer.state().region, c.region);
    const Json* begin = run.SnapshotBegin();
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ((*begin)["width"], c.region.width);
    EXPECT_EQ((*begin)["height"], c.region.height);
    std::optional<RgbaImage> image = DecodePng(run.sink.Artifact("snapshot"));
    ASSERT_TRUE(image.has_value());
    // The scripted page paints each row in its own colour: the picture's rows are the region's.
    for (int64_t y : {int64_t{0}, c.region.height / 2, c.region.height - 1}) {
      // One pixel is enough, as the page paints a row in a single colour. Checking the first,
      // middle and last row shows that the picture starts at the region's top and that no tile is
      // out of place.
      EXPECT_EQ(image->Pixel(0, y), ScriptedPage::RowColour(c.region.top + y)) << y;
    }
  }
}

TEST_F(RendererTest, ViewportAndScale) {
  PictureRun run;
  RenderOptions options;
  options.include_image = true;
  options.viewport_width = 400;
  options.viewport_height = 300;
  // The picture is measured in device pixels: 400 * 1.5 = 600 wide and 300 * 1.5 = 450 high, while
  // the viewport itself stays in CSS pixels.
  options.device_scale_factor = 1.5;
  options.image_format = "jpeg";
  run.Run(options, {{"height", 300}, {"element", nullptr}, {"invalid", false}});
  EXPECT_EQ(run.engine.viewport().width, 400);
  EXPECT_EQ(run.engine.viewport().height, 300);
  EXPECT_EQ(run.engine.viewport().scale, 1.5);
  ASSERT_EQ(run.sink.Types().back(), "complete");
  const Json* begin = run.SnapshotBegin();
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ((*begin)["mimetype"], "image/jpeg");
  EXPECT_EQ((*begin)["width"], 600);
  EXPECT_EQ((*begin)["height"], 450);
  EXPECT_EQ((*begin)["pixel_scale"], 1.5);
  EXPECT_EQ(run.sink.Artifact("snapshot").substr(0, 2), "\xFF\xD8");

  // A request with none of the picture's members leaves the engine's own viewport alone.
  PictureRun plain;
  RenderOptions defaults;
  defaults.include_image = true;
  plain.Run(defaults, Json());
  // With the default viewport and no region asked for, the height from the serialization is
  // enough, so the picture script is not run either.
  EXPECT_EQ(plain.engine.viewport().width, kViewportWidth);
  EXPECT_TRUE(plain.picture_scripts.empty());
}

TEST_F(RendererTest, PicturesThatCannotBeTaken) {
  struct Case {
    std::string name;
    std::function<void(RenderOptions&)> change;
    Json facts;
    std::string code, message;
  };
  // What the page answers is not taken on trust. In the case with strings, "0" and "100" are not
  // read as numbers, which leaves the element without a box, and "yes" is not read as true, which
  // would have given INVALID_ARGUMENT. An answer that is no object at all is a failure to measure.
  const std::vector<Case> cases = {
      {"no element matches",
       [](auto& o) { o.element = "#gone"; },
       {{"height", 720}, {"element", nullptr}, {"invalid", false}},
       "NOT_FOUND",
       "no element matches \"#gone\""},
      {"a selector the engine cannot read",
       [](auto& o) { o.element = "a[["; },
       {{"height", 720}, {"element", nullptr}, {"invalid", true}},
       "INVALID_ARGUMENT",
       "element is not a CSS selector the engine can read: a[["},
      {"clip below the page",
       [](auto& o) { o.clip = {{"x", 0}, {"y", 5000}, {"width", 10}, {"height", 10}}; },
       {{"height", 1000}, {"element", nullptr}, {"invalid", false}},
       "INVALID_ARGUMENT",
       "clip lies outside the page, which is 1280 x 1000 CSS pixels"},
      {"a page too tall for a JPEG",
       [](auto& o) {
         o.full_page = true;
         o.image_format = "jpeg";
       },
       {{"height", 70000}, {"element", nullptr}, {"invalid", false}},
       "RESOURCE_EXHAUSTED",
       "cannot encode JPEG: the picture is 1280 x 70000 pixels, and a JPEG has at most 65500 on a "
       "side"},
      {"a page that answers the picture script with strings",
       [](auto& o) { o.element = "#box"; },
       {{"height", 720},
        {"element", {{"x", "0"}, {"y", 0}, {"width", "100"}, {"height", 10}}},
        {"invalid", "yes"}},
       "NOT_FOUND",
       "the element that \"#box\" matches has no box on the page"},
      {"the picture script fails",
       [](auto& o) { o.full_page = true; },
       Json("not an object"),
       "INTERNAL",
       "Cannot measure rendered page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureRun run;
    const RenderOptions options = WithImage(c.change);
    run.Run(options, c.facts);
    // Every one of these is found from the facts alone, before the first tile. For the JPEG that
    // spares photographing 70000 rows that could not be encoded.
    EXPECT_EQ(run.engine.snapshot_count(), 0);
    EXPECT_EQ(run.sink.frames.back().message,
              (Json{{"type", "error"}, {"code", c.code}, {"message", c.message}}));
  }
}

// When the page is read ------------------------------------------------------------------------

TEST_F(RendererTest, WaitsComeBetweenTheLoadAndTheSettle) {
  RenderOptions options;
  options.wait_for_selector = "#late";
  options.scripts = {"document.title = 'x'"};
  Start(options);
  Respond();
  engine_.client()->didFinishNavigation();
  // Only the wait for the selector has been started: the request's own script must not run until
  // the element is there, and the page is read after both.
  ASSERT_THAT(engine_.scripts(), ElementsAre(SelectorScript("#late")));
  // A number other than 0 says that the element was found; the tests of the time-out answer 0 to
  // keep the same kind of wait going.
  engine_.FinishScript(ScriptedEngine::Number(1));
  ASSERT_THAT(engine_.scripts().back(), ProgramScript("document.title = 'x'"));
  engine_.FinishScript(ScriptedEngine::String(""));
  // Then the settle of every render, and the serialization.
  engine_.AdvanceTime(kSettleDelay - absl::Nanoseconds(1));
  EXPECT_EQ(engine_.scripts().size(), 2u);
  engine_.AdvanceTime(absl::Nanoseconds(1));
  EXPECT_EQ(engine_.scripts().back(), kSerializeScript);
}

TEST_F(RendererTest, RequestsOfThePageHoldNetworkIdleBack) {
  RenderOptions options;
  options.wait_until = "networkidle";
  options.settle_ms = 0;
  Start(options);
  // Request 1 starts before the response and request 2 after it; both have to be counted. With 1
  // finished, 2 alone must hold the reading back for the 5 seconds below.
  engine_.client()->didStartResourceLoad(1);
  Respond();
  engine_.client()->didStartResourceLoad(2);
  engine_.client()->didFinishResourceLoad(1);
  engine_.client()->didFinishNavigation();
  engine_.AdvanceTime(absl::Seconds(5));
  EXPECT_THAT(engine_.scripts(), IsEmpty());
  engine_.client()->didFinishResourceLoad(2);
  // settle_ms is 0, so all of this time belongs to the wait for the idle network and none of it to
  // the settle.
  engine_.AdvanceTime(kPollInterval + absl::Milliseconds(500));
  EXPECT_THAT(engine_.scripts(), ElementsAre(std::string(kSerializeScript)));
}

TEST_F(RendererTest, AScriptThatThrowsEndsTheRender) {
  RenderOptions options;
  options.scripts = {"throw new Error('no')"};
  Start(options);
  Respond();
  engine_.client()->didFinishNavigation();
  engine_.FinishScript(ScriptedEngine::Error("Error: no"));
  EXPECT_THAT(sink_.Types(), ElementsAre("response", "error"));
  // The script is part of the request, so its exception is reported as an invalid argument and not
  // as an internal error. The message names the script by its index, counted from 0.
  EXPECT_EQ(Last(), (Json{{"type", "error"},
                          {"code", "INVALID_ARGUMENT"},
                          {"message", "scripts[0] threw: Error: no"}}));
  // The task's delay is relative to now, hence the subtraction. Had the failed wait gone on to the
  // settle, a task due much earlier would be next.
  EXPECT_EQ(engine_.next_task_delay(), absl::Seconds(60) - engine_.now())
      << "only the time-out, which finds the render done, is left";
}

TEST_F(RendererTest, StyleSheetIsAddedBeforeTheLoad) {
  RenderOptions options;
  options.style = "#ad { display: none !important }";
  Start(options);
  EXPECT_THAT(engine_.style_sheets(), ElementsAre(options.style));
  // A style sheet added after the load had started could miss the first paint, so the count is
  // taken at the moment of the load.
  EXPECT_EQ(engine_.style_sheets_before_load(), 1u);

  ScriptedEngine plain;
  RecordingSink sink;
  Renderer renderer(&plain, &sink);
  StartRender(plain, renderer, RenderOptions());
  // No style means no call at all, rather than an empty sheet.
  EXPECT_THAT(plain.style_sheets(), IsEmpty());
}

TEST_F(RendererTest, TimeOutNamesTheWaitItCameIn) {
  RenderOptions options;
  options.wait_for_function = "window.never";
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  engine_.client()->didFinishNavigation();
  // Answers 0 to every poll, so the wait's condition is never met and the time-out comes while it
  // is polling. The message must then name that wait.
  engine_.script_responder = [](std::string_view) { return ScriptedEngine::Number(0); };
  RunToEnd();
  EXPECT_EQ(Last(),
            (Json{{"type", "error"},
                  {"code", "DEADLINE_EXCEEDED"},
                  {"message", "web-render helper timed out waiting for wait_for_function"}}));
}

// What the time-out does with on_timeout "capture", by how far the render had got.
TEST_F(RendererTest, CaptureAtTheTimeOut) {
  // The frames of an ordinary render with html and text: a capture differs from it only in what
  // `complete` says.
  const std::vector<std::string> kCaptured = {"response",     "artifact_begin", "data",
                                              "artifact_end", "artifact_begin", "data",
                                              "artifact_end", "complete"};
  struct Case {
    std::string what;
    std::string on_timeout;
    bool respond;
    std::function<void(ScriptedEngine&)> before;  // after the response, before the time-out
    std::vector<std::string> types;
  };
  const auto nothing = [](ScriptedEngine&) {};
  const auto finish_and_wait = [](ScriptedEngine& e) { e.client()->didFinishNavigation(); };
  // Capture needs a response to go with the page, so a time-out before it is an error whatever
  // on_timeout says. After it, the page is read whether the load is still running or a wait is.
  // The third case and the last differ in the frames before the error: none, or the response.
  const std::vector<Case> cases = {
      {"still loading", "capture", true, nothing, kCaptured},
      {"in a wait", "capture", true, finish_and_wait, kCaptured},
      {"before the response", "capture", false, nothing, {"error"}},
      {"errors by default", "error", true, nothing, {"response", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    RenderOptions options;
    options.on_timeout = c.on_timeout;
    options.timeout_ms = 3000;
    options.wait_for_selector = "#never";
    StartRender(engine, renderer, options);
    if (c.respond) {
      ASSERT_TRUE(engine.client()->decidePolicyForNavigationResponse(MainResponse()));
    }
    c.before(engine);
    // Only the serialization gets a real answer. The 0 given to anything else keeps the wait for
    // "#never" from ending before the time-out.
    engine.script_responder = [](std::string_view script) -> std::optional<ScriptResult> {
      if (script == kSerializeScript) {
        return ScriptedEngine::String(Document("<p>part</p>", "part", 720));
      }
      return ScriptedEngine::Number(0);
    };
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
    ASSERT_TRUE(renderer.done());
    EXPECT_EQ(sink.Types(), c.types);
    const Json& last = sink.frames.back().message;
    if (last["type"] == "complete") {
      EXPECT_EQ(last, (Json{{"type", "complete"}, {"timed_out", true}}));
      EXPECT_EQ(sink.Artifact("text"), "part");
      // The capture reads the page at the time-out itself, without a settle, so no time has passed
      // since the 3 seconds.
      EXPECT_EQ(engine.now(), absl::Seconds(3));
      EXPECT_EQ(engine.stop_count(), 0) << "what is there is read, not stopped";
    } else {
      EXPECT_EQ(last["code"], "DEADLINE_EXCEEDED");
    }
  }
}

TEST_F(RendererTest, ACaptureThatCannotReadThePageHasItsGrace) {
  RenderOptions options;
  options.on_timeout = "capture";
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  engine_.AdvanceTime(absl::Seconds(1));
  // No finish was reported, so it was the time-out that started this script.
  ASSERT_THAT(engine_.scripts(), ElementsAre(std::string(kSerializeScript)));
  // The page never answers (a script that spins).
  engine_.AdvanceTime(kCaptureGrace - absl::Nanoseconds(1));
  EXPECT_FALSE(renderer_.done());
  engine_.AdvanceTime(absl::Nanoseconds(1));
  ASSERT_TRUE(renderer_.done());
  EXPECT_EQ(Last(), (Json{{"type", "error"},
                          {"code", "DEADLINE_EXCEEDED"},
                          {"message", "web-render helper timed out, and so did its capture"}}));
}

TEST_F(RendererTest, TimeOutDuringTheSerializationOfACaptureRenderCompletesTimedOut) {
  RenderOptions options;
  options.on_timeout = "capture";
  options.timeout_ms = 1000;
  Start(options);
  Respond();
  // Half of the 1000 ms goes on the settle, so the script is pending when the time-out comes; the
  // second advanced below ends 500 ms into the grace.
  Finish();
  ASSERT_EQ(engine_.pending_scripts(), 1u);
  engine_.AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(engine_.scripts().size(), 1u) << "the page is read once";
  // The answer to the script started before the time-out is used, and the render still says that
  // it timed out, though the page was fully loaded.
  engine_.FinishScript(ScriptedEngine::String(Document("<html></html>", "t", 720)));
  EXPECT_EQ(Last(), (Json{{"type", "complete"}, {"timed_out", true}}));
}

TEST_F(RendererTest, EachFormatItsMimetypeAndSignature) {
  struct Case {
    std::string format, mimetype;
    size_t at;
    std::string signature;
  };
  // `at` is where the format's mark lies: a PNG has one byte before its letters, a JPEG starts
  // with its mark, and a WebP has the 4 letters of RIFF and a 4-byte size in front of its name.
  for (const Case& c : std::vector<Case>{{"png", "image/png", 1, "PNG"},
                                         {"jpeg", "image/jpeg", 0, "\xFF\xD8"},
                                         {"webp", "image/webp", 8, "WEBP"}}) {
    SCOPED_TRACE(c.format);
    PictureRun run;
    RenderOptions options;
    options.include_image = true;
    options.image_format = c.format;
    // Null facts are enough because a picture of the default viewport does not ask the page for
    // any.
    run.Run(options, Json());
    ASSERT_EQ(run.sink.Types().back(), "complete");
    EXPECT_EQ(run.SnapshotBegin()->at("mimetype"), c.mimetype);
    EXPECT_EQ(run.sink.Artifact("snapshot").substr(c.at, c.signature.size()), c.signature);
  }
}

}  // namespace
}  // namespace k27::web_render
