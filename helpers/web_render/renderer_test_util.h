// The Renderer's test fixture: renders on the scripted engine (testing/scripted_engine.h), driven
// step by step the way the engine would, with a scripted page that paints every row in a colour of
// its own so that a picture can be checked against the page row by row.
//
//   TEST_F(RendererTest, NothingAfterComplete) {
//     Start();                          // a render of the default request
//     Respond();                        // the main response
//     Finish();                         // the load's end and the settle
//     Serialize("<html></html>", "", 720);
//     EXPECT_EQ(sink().Types().back(), "complete");
//   }
//
// Each Start begins a render of its own, on an engine, a sink and a Renderer made for it, so that
// the cases of a table share nothing; the accessors reach the render last started.
//
// Thread-safety: single-threaded, like the engine.

#ifndef HELPERS_WEB_RENDER_RENDERER_TEST_UTIL_H_
#define HELPERS_WEB_RENDER_RENDERER_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/testing/scripted_engine.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render::testing {

// kUrl is the URL every render of the fixture loads.
inline constexpr char kUrl[] = "http://127.0.0.1:8080/page";
// kSettleDelay is the settle of a request that does not set one.
inline const absl::Duration kSettleDelay =
    absl::Milliseconds(sdk::http::render_protocol::RenderRequest().settle_ms);

// Document is the serialization script's answer for a page of `html`, `text` and `height`.
std::string Document(const std::string& html, const std::string& text, double height);

// MainResponse is the main frame's HTTP response with `status` and two header fields.
NavigationResponse MainResponse(int status = 200);

// DecodePng reads an RGBA PNG back, for checks pixel by pixel; nullopt when it is not one.
std::optional<RgbaImage> DecodePng(const std::string& bytes);

// WithImage is a request for a picture, changed by `change`.
sdk::http::render_protocol::RenderRequest WithImage(
    const std::function<void(sdk::http::render_protocol::RenderRequest&)>& change);

// A page for the scripted engine: `height` points tall, each row painted in its own colour, that
// scrolls as far as a real page of that height would unless told otherwise.
struct ScriptedPage {
  int64_t height = 720;
  std::string html = "<html></html>";
  std::string text = "text";
  // report_scroll gives the position the page reports when asked to scroll to y; by default the
  // position a page of `height` reaches.
  std::function<double(int64_t y)> report_scroll;

  // RowColour is the colour of page row `y` as 0xRRGGBBAA: distinct for every row of a few
  // thousand.
  static uint32_t RowColour(int64_t y);

  // Install has the page answer `engine`'s serialization, its scrolls and its snapshots, which it
  // paints from where it last reported being. Any other script is a test failure.
  void Install(ScriptedEngine& engine);

  // scroll is where the page last reported being; asked the scroll targets, in order.
  int64_t scroll = 0;
  std::vector<int64_t> asked;
};

class RendererTest : public ::testing::Test {
 protected:
  // Start begins a render the way the command cycle does: options, client, then the load.
  void Start(const sdk::http::render_protocol::RenderRequest& options = {});
  // StartPage is Start with a ScriptedPage of `height` answering the engine's scripts and
  // snapshots, that reports its scroll position with `report_scroll` if that is set.
  void StartPage(const sdk::http::render_protocol::RenderRequest& options, int64_t height = 720,
                 std::function<double(int64_t)> report_scroll = nullptr);

  // Respond reports the main response (which must be allowed); Finish the main frame's finish
  // and the settle delay; Serialize answers the serialization with a Document.
  void Respond();
  void Finish();
  void Serialize(const std::string& html, const std::string& text, double height);
  // Load reports the response and the finish and runs the render to its end: the page started
  // with StartPage answers.
  void Load();
  // RunToEnd steps the scripted engine until the render is done, which it must be within 10,000
  // steps.
  void RunToEnd();

  // RenderPicture renders a ScriptedPage of `height` that also answers the picture script with
  // `facts` (the scripts it was asked are kept in picture_scripts()), from the start to the end.
  void RenderPicture(const sdk::http::render_protocol::RenderRequest& options, const Json& facts,
                     int64_t height = 720);

  // The render last started.
  ScriptedEngine& engine() { return run_->engine; }
  WebEngineClient* client() { return run_->engine.client(); }
  sdk::http::render_protocol::testing::RecordingSink& sink() { return run_->sink; }
  Renderer& renderer() { return run_->renderer; }
  const ScriptedPage& page() const { return run_->page; }
  const std::vector<std::string>& picture_scripts() const { return run_->picture_scripts; }
  // Last is the last message sent; SnapshotBegin the snapshot's artifact_begin, or null.
  const Json& Last() { return sink().frames.back().message; }
  const Json* SnapshotBegin();

 private:
  struct Run {
    ScriptedEngine engine;
    sdk::http::render_protocol::testing::RecordingSink sink;
    Renderer renderer{&engine, &sink};
    ScriptedPage page;
    std::vector<std::string> picture_scripts;
  };
  // The render last started; a render not yet started before the first Start.
  std::unique_ptr<Run> run_ = std::make_unique<Run>();
};

}  // namespace k27::web_render::testing

#endif  // HELPERS_WEB_RENDER_RENDERER_TEST_UTIL_H_
