// The Renderer's part in what the page did: headers on every request, and the network and console
// artifacts, against the scripted engine.

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/testing/scripted_engine.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;

constexpr char kUrl[] = "http://127.0.0.1:8080/page";

// Rendering is one scripted render from the start to its end, the page answering at once.
struct Rendering {
  // Every script gets the same answer, which has the members the serialization needs. The
  // constructor stops after `SetUp`, so a test can look at the engine or add log entries before it
  // calls `Load`.
  explicit Rendering(const RenderRequest& options) {
    engine.script_responder = [](std::string_view) -> std::optional<ScriptResult> {
      return ScriptedEngine::String(R"({"html":"<p>x</p>","text":"x","height":720})");
    };
    renderer.ApplyOptions(options);
    engine.SetClient(&renderer);
    renderer.SetUp(kUrl, options);
  }
  // Plays the main response and the end of the navigation, then runs the loop. A render that
  // `SetUp` has already ended is left alone, and the cap of 1000 steps makes one that never ends
  // fail its test instead of hanging it.
  void Load() {
    if (renderer.done()) return;
    engine.client()->decidePolicyForNavigationResponse(
        {.is_main_frame = true, .is_http = true, .url = kUrl, .status_code = 200, .headers = {}});
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
  }

  // Members are initialized in this order, so the engine and the sink exist before the Renderer
  // gets their addresses.
  ScriptedEngine engine;
  RecordingSink sink;
  Renderer renderer{&engine, &sink};
};

// The view is made anew for headers on every request only: private networks alone keep the view
// made ahead, their requests going through the egress point of the session.
TEST(RendererActivity, HeadersEverywhereOnlyWithScopeAllAndHeaders) {
  struct Case {
    std::string scope;
    HeaderList headers;
    bool block_private_networks;
    bool everywhere;
  };
  const HeaderList headers = {{"X-A", "1"}};
  // The rows cover each condition missing in turn: the scope, then the headers, then the scope
  // again with private networks blocked. Only the second and the last have both the "all" scope
  // and a header.
  for (const Case& c : std::vector<Case>{{"main", headers, false, false},
                                         {"all", headers, false, true},
                                         {"all", {}, false, false},
                                         {"main", headers, true, false},
                                         {"all", headers, true, true}}) {
    SCOPED_TRACE(c.scope + (c.headers.empty() ? " without headers" : "") +
                 (c.block_private_networks ? ", private networks blocked" : ""));
    RenderRequest options;
    options.headers_scope = c.scope;
    options.headers = c.headers;
    options.block_private_networks = c.block_private_networks;
    Rendering r(options);
    EXPECT_EQ(r.engine.headers_everywhere(), c.everywhere ? std::optional(headers) : std::nullopt);
    // Blocking private networks alone must not reach the engine by this way; it does so only
    // together with headers on every request, as in the last row.
    EXPECT_EQ(r.engine.private_networks_blocked_everywhere(),
              c.everywhere && c.block_private_networks);
    // The session carries the blocking whatever the headers' scope is, so this follows the option
    // alone. A render without a session counts as not blocking.
    EXPECT_EQ(r.engine.session().has_value() && r.engine.session()->block_private_networks,
              c.block_private_networks);
    // A session is set up before the load, from the loop.
    if (r.engine.session().has_value()) r.engine.RunLoopStep();
    ASSERT_TRUE(r.engine.loaded_request().has_value());
    // The main request carries the request's headers under either scope; the scope only decides
    // whether the others get them too.
    EXPECT_EQ(r.engine.loaded_request()->headers, c.headers);
  }
}

// The failure is known inside `SetUp`, so the render is over without one step of the loop. The
// page is never requested, and the engine's message reaches the error unchanged.
TEST(RendererActivity, HeadersEverywhereThatCannotBeHadEndsTheRender) {
  RenderRequest options;
  options.headers_scope = "all";
  options.headers = {{"X-A", "1"}};
  ScriptedEngine engine;
  engine.headers_everywhere_status = absl::UnavailableError("no extension");
  RecordingSink sink;
  Renderer renderer(&engine, &sink);
  renderer.ApplyOptions(options);
  engine.SetClient(&renderer);
  renderer.SetUp(kUrl, options);
  EXPECT_TRUE(renderer.done());
  EXPECT_FALSE(engine.loaded_request().has_value());
  EXPECT_THAT(sink.Types(), ElementsAre("error"));
  EXPECT_EQ(sink.frames[0].message["message"], "no extension");
}

TEST(RendererActivity, ArtifactsOfWhatThePageDidComeLastWhenAskedFor) {
  struct Case {
    bool network;
    bool console;
    std::vector<std::string> roles;
  };
  for (const Case& c : std::vector<Case>{{false, false, {"html", "text"}},
                                         {true, false, {"html", "text", "network"}},
                                         {false, true, {"html", "text", "console"}},
                                         {true, true, {"html", "text", "network", "console"}}}) {
    SCOPED_TRACE(absl::StrCat(c.network, c.console));
    RenderRequest options;
    options.capture_network = c.network;
    options.capture_console = c.console;
    Rendering r(options);
    // The engine is given a log only when the request asks for it and holds null otherwise, which
    // is why the entries below are added conditionally.
    EXPECT_EQ(r.engine.network_log() != nullptr, c.network);
    EXPECT_EQ(r.engine.console_log() != nullptr, c.console);
    if (c.network) r.engine.network_log()->Started(absl::Now(), kUrl, "GET", true);
    if (c.console) {
      r.engine.console_log()->AddPosted(R"({"kind":"console","level":"log","text":"hi"})");
    }
    // The dialog is raised in all four cases, so it must also be harmless when no console log is
    // kept. The page is told no, and with a console log the question is recorded after the posted
    // entry.
    EXPECT_FALSE(r.engine.client()->runJavaScriptConfirmPanel("sure?"));
    r.Load();
    ASSERT_EQ(r.sink.Types().back(), "complete");
    std::vector<std::string> roles;
    for (const auto& frame : r.sink.frames) {
      // Not each frame's message is a JSON object, so this is checked before the member is looked
      // up.
      if (frame.message.is_object() && frame.message["type"] == "artifact_begin") {
        roles.push_back(frame.message["role"]);
      }
    }
    // The whole list is compared, so an artifact that was not asked for fails the test as much as
    // one missing or out of order.
    EXPECT_EQ(roles, c.roles);
    if (c.network) {
      EXPECT_EQ(Json::parse(r.sink.Artifact("network"))["requests"][0]["url"], kUrl);
    }
    if (c.console) {
      const Json console = Json::parse(r.sink.Artifact("console"));
      // Two entries are expected in the order they happened: the posted message first, then the
      // dialog, whose `level` names the sort of dialog and whose `text` is its question.
      ASSERT_EQ(console["entries"].size(), 2u);
      EXPECT_EQ(console["entries"][0]["text"], "hi");
      EXPECT_EQ(console["entries"][1]["kind"], "dialog");
      EXPECT_EQ(console["entries"][1]["level"], "confirm");
      EXPECT_EQ(console["entries"][1]["text"], "sure?");
    }
  }
}

TEST(RendererActivity, AnArtifactOverTheBodyLimitFailsTheRender) {
  RenderRequest options;
  options.capture_console = true;
  options.max_body_bytes = 100;
  Rendering r(options);
  // Each text has 19 characters, so the five make 95, and the JSON around them takes the log past
  // 100 bytes. The page's html and text are short enough to pass, so the console artifact is the
  // one that fails.
  for (int i = 0; i < 5; ++i) r.engine.client()->runJavaScriptAlertPanel("a longer alert text");
  r.Load();
  // The logs had begun to go out when the limit was met, so this failure gathers no evidence and
  // the error simply ends the frames.
  EXPECT_EQ(r.sink.Types().back(), "error");
  EXPECT_EQ(r.sink.frames.back().message["message"], "The console artifact exceeds max_body_bytes");
}

// A page that fails after its response sends what it did until then, each artifact marked
// incomplete, and then its error; before the response there is nothing to send.
TEST(RendererActivity, AFailedPageSendsItsEvidenceBeforeItsError) {
  struct Case {
    std::string what;
    bool respond;
    bool snapshot_answers;
    std::vector<std::string> types;
  };
  // Each artifact takes three frames. With the picture, the network log and the console log that
  // makes 1 + 9 + 1 = 11 frames, and without the picture 1 + 6 + 1 = 8.
  const std::vector<std::string> kEvidence = {
      "response",     "artifact_begin", "data", "artifact_end", "artifact_begin", "data",
      "artifact_end", "artifact_begin", "data", "artifact_end", "error"};
  const std::vector<std::string> kNoPicture = {"response",     "artifact_begin", "data",
                                               "artifact_end", "artifact_begin", "data",
                                               "artifact_end", "error"};
  const std::vector<Case> cases = {
      {"timed out in a wait", true, true, kEvidence},
      {"the engine gives no picture in time", true, false, kNoPicture},
      {"timed out before the response", false, true, {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderRequest options;
    options.capture_network = true;
    options.capture_console = true;
    options.include_image = true;
    // The scripted page answers each script with 0, which never satisfies this wait, so the render
    // stays in its waits until the time-out of 1000 ms. It has not been read by then, which is
    // what allows a picture of the failed page.
    options.wait_for_selector = "#never";
    options.timeout_ms = 1000;
    ScriptedEngine engine;
    RecordingSink sink;
    Renderer renderer(&engine, &sink);
    engine.script_responder = [](std::string_view) { return ScriptedEngine::Number(0); };
    // Without a responder the snapshot stays unanswered, and it is the `kCaptureGrace` timer that
    // sends the logs and the error.
    if (c.snapshot_answers) {
      engine.snapshot_responder = [] {
        return ScriptedEngine::Image(*RgbaImage::Allocate(1280, 720));
      };
    }
    renderer.ApplyOptions(options);
    engine.SetClient(&renderer);
    renderer.SetUp(kUrl, options);
    // Without a response `WantsEvidence` is false, so the same time-out gives the error alone,
    // although all three kinds of evidence were asked for.
    if (c.respond) {
      engine.client()->decidePolicyForNavigationResponse(
          {.is_main_frame = true, .is_http = true, .url = kUrl, .status_code = 200, .headers = {}});
      engine.client()->runJavaScriptAlertPanel("before the end");
      engine.client()->didFinishNavigation();
    }
    // The loop has to pass both the time-out and, where no snapshot comes, the grace period after
    // it; the cap on steps only keeps a stuck render from hanging the test.
    for (int step = 0; step < 10000 && !renderer.done(); ++step) engine.RunLoopStep();
    ASSERT_TRUE(renderer.done());
    EXPECT_EQ(sink.Types(), c.types);
    // The error stays the time-out in each case; a picture that never came does not replace it.
    EXPECT_EQ(sink.frames.back().message["code"], "DEADLINE_EXCEEDED");
    if (!c.respond) continue;
    for (const auto& frame : sink.frames) {
      if (frame.message.is_object() && frame.message.value("type", "") == "artifact_begin") {
        // The mark is looked for on each `artifact_begin`, the picture's included, as a PNG has no
        // JSON of its own to carry it. The two logs are checked for it inside their JSON below.
        EXPECT_EQ(frame.message.value("incomplete", false), true) << frame.message;
      }
    }
    EXPECT_EQ(Json::parse(sink.Artifact("network"))["incomplete"], true);
    const Json console = Json::parse(sink.Artifact("console"));
    EXPECT_EQ(console["incomplete"], true);
    EXPECT_EQ(console["entries"][0]["text"], "before the end");
    EXPECT_EQ(!sink.Artifact("snapshot").empty(), c.snapshot_answers);
  }
}

TEST(RendererActivity, ThePageLoadsOnlyOnceTheContentFilterIsInPlace) {
  struct Case {
    std::string what;
    absl::Status filter;
    bool loads;
  };
  for (const Case& c : std::vector<Case>{
           {"compiled", absl::OkStatus(), true},
           {"refused", absl::InvalidArgumentError("the block rules could not be compiled"),
            false}}) {
    SCOPED_TRACE(c.what);
    RenderRequest options;
    // Two rules are given and two are counted in the filter that reaches the engine; their
    // translation is not checked here.
    options.block = Json::array({{{"url", "*/ads/*"}}, {{"type", "image"}}});
    Rendering r(options);
    ASSERT_TRUE(r.engine.content_filter().has_value());
    EXPECT_EQ(Json::parse(*r.engine.content_filter()).size(), 2u);
    // The filter is still pending at this point, and a page loaded now could fetch what the rules
    // are meant to block.
    EXPECT_FALSE(r.engine.loaded_request().has_value());
    // This delivers the engine's answer. Success starts the load, while a refusal ends the render
    // with the filter's own message and without a load.
    r.engine.FinishContentFilter(c.filter);
    EXPECT_EQ(r.engine.loaded_request().has_value(), c.loads);
    if (!c.loads) {
      EXPECT_THAT(r.sink.Types(), ElementsAre("error"));
      EXPECT_EQ(r.sink.frames[0].message["message"], std::string(c.filter.message()));
    }
  }
  // Without rules there is no filter, and the load starts at once.
  Rendering plain{RenderRequest()};
  EXPECT_FALSE(plain.engine.content_filter().has_value());
  EXPECT_TRUE(plain.engine.loaded_request().has_value());
}

TEST(RendererActivity, AFilterFinishedAfterTheTimeOutLoadsNothing) {
  RenderRequest options;
  options.block = Json::array({{{"type", "font"}}});
  options.timeout_ms = 10;
  Rendering r(options);
  // Advancing by exactly the time-out is enough to end the render, while the filter is still
  // unanswered.
  r.engine.AdvanceTime(absl::Milliseconds(10));
  ASSERT_TRUE(r.renderer.done());
  // The filter succeeds here, but too late: its completion must notice that the render is done,
  // and neither start the load nor write anything after the error.
  r.engine.FinishContentFilter(absl::OkStatus());
  EXPECT_FALSE(r.engine.loaded_request().has_value());
  EXPECT_THAT(r.sink.Types(), ElementsAre("error"));
}

}  // namespace
}  // namespace k27::web_render
