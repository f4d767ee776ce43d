// The Renderer's part in what the page did: headers on every request, and the network and console
// artifacts, against the scripted engine.

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/testing/scripted_engine.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;

constexpr char kUrl[] = "http://127.0.0.1:8080/page";

// Rendering is one scripted render from the start to its end, the page answering at once.
struct Rendering {
  explicit Rendering(const RenderOptions& options) {
    engine.script_responder = [](std::string_view) -> std::optional<ScriptResult> {
      return ScriptedEngine::String(R"({"html":"<p>x</p>","text":"x","height":720})");
    };
    renderer.ApplyOptions(options);
    engine.SetClient(&renderer);
    renderer.SetUp(kUrl, options);
  }
  void Load() {
    if (renderer.done()) return;
    engine.client()->decidePolicyForNavigationResponse(
        {.is_main_frame = true, .is_http = true, .url = kUrl, .status_code = 200, .headers = {}});
    engine.client()->didFinishNavigation();
    for (int step = 0; step < 1000 && !renderer.done(); ++step) engine.RunLoopStep();
  }

  ScriptedEngine engine;
  RecordingSink sink;
  Renderer renderer{&engine, &sink};
};

TEST(RendererActivity, HeadersEverywhereOnlyWithScopeAllAndHeaders) {
  struct Case {
    std::string scope;
    HeaderList headers;
    bool everywhere;
  };
  const HeaderList headers = {{"X-A", "1"}};
  for (const Case& c :
       std::vector<Case>{{"main", headers, false}, {"all", headers, true}, {"all", {}, false}}) {
    SCOPED_TRACE(c.scope + (c.headers.empty() ? " without headers" : ""));
    RenderOptions options;
    options.headers_scope = c.scope;
    options.headers = c.headers;
    Rendering r(options);
    EXPECT_EQ(r.engine.headers_everywhere(), c.everywhere ? std::optional(headers) : std::nullopt);
    ASSERT_TRUE(r.engine.loaded_request().has_value());
    EXPECT_EQ(r.engine.loaded_request()->headers, c.headers);
  }
}

TEST(RendererActivity, HeadersEverywhereThatCannotBeHadEndsTheRender) {
  RenderOptions options;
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

}  // namespace
}  // namespace k27::web_render
