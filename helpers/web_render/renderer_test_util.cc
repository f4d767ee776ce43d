/*
 * Drives a Renderer through whole renders without a browser: navigation events are reported by
 * hand, and a scripted engine answers the scripts and snapshots. For a page that answers by
 * itself, StartPage installs the responders and Load reports the response and the finish, then
 * steps the engine until the renderer is done. The responders of ScriptedPage work together
 * through `scroll`: a scroll script sets it, and the next snapshot paints from it. Start replaces
 * the whole Run, so references taken earlier from the accessors are no longer valid after it.
 */
#include "helpers/web_render/renderer_test_util.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"

namespace k27::web_render::testing {

using ::k27::sdk::http::render_protocol::RenderRequest;

std::string Document(const std::string& html, const std::string& text, double height) {
  return Json{{"html", html}, {"text", text}, {"height", height}}.dump();
}

NavigationResponse MainResponse(int status) {
  // The media type and one field name carry upper-case letters, so a test that compares them sees
  // any change of case.
  return {.is_main_frame = true,
          .is_http = true,
          .url = kUrl,
          .status_code = status,
          .headers = {{"Content-Type", "text/HTML"}, {"X-Mixed-Case", "Value"}}};
}

std::optional<RgbaImage> DecodePng(const std::string& bytes) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set between begin and finish, this has libpng convert whatever the file holds to four bytes a
  // pixel.
  image.format = PNG_FORMAT_RGBA;
  std::optional<RgbaImage> out = RgbaImage::Allocate(image.width, image.height);
  // A stride of 0 means rows packed without gaps, so row(0) has to start one contiguous buffer.
  if (!out || !png_image_finish_read(&image, nullptr, out->row(0), 0, nullptr)) {
    // If Allocate failed, the finishing read never ran and libpng still holds its read state;
    // after a failed finishing read this finds nothing left to free.
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

RenderRequest WithImage(const std::function<void(RenderRequest&)>& change) {
  RenderRequest options;
  options.include_image = true;
  change(options);
  return options;
}

uint32_t ScriptedPage::RowColour(int64_t y) {
  // Row 300 gives red 49, green 1 and blue 2100 % 256 = 52, so 0x310134FF. Red and green alone
  // tell 251 * 251 rows apart.
  return (static_cast<uint32_t>(y % 251) << 24) | (static_cast<uint32_t>((y / 251) % 251) << 16) |
         (static_cast<uint32_t>((y * 7) % 256) << 8) | 0xFF;
}

void ScriptedPage::Install(ScriptedEngine& engine) {
  // Both responders capture `this`, so the page must stay at its address for as long as the engine
  // may call them; the fixture keeps the two in one Run.
  engine.script_responder = [this](std::string_view script) -> std::optional<ScriptResult> {
    if (script == kSerializeScript) return ScriptedEngine::String(Document(html, text, height));
    // Every screen has drawn and loaded what it shows.
    if (script == kScreenArmScript || script == kInViewScript) return ScriptedEngine::Number(0);
    constexpr std::string_view kPrefix = "window.scrollTo(0, ";
    if (absl::StartsWith(std::string(script), std::string(kPrefix))) {
      int64_t y = 0;
      std::string rest(script.substr(kPrefix.size()));
      EXPECT_TRUE(absl::SimpleAtoi(rest.substr(0, rest.find(')')), &y)) << script;
      // By default a page 2000 tall that is asked for 1440 reports 1280, its last full screen, and
      // a page shorter than 720 reports 0.
      const double reported =
          report_scroll
              ? report_scroll(y)
              : static_cast<double>(std::min<int64_t>(y, std::max<int64_t>(height - 720, 0)));
      // The page paints from where it reports being; absurd reports are kept paintable.
      scroll = static_cast<int64_t>(std::llround(std::clamp(reported, -1e6, 1e6)));
      asked.push_back(y);
      // The renderer gets the report as it was made, neither clamped nor rounded; only the
      // painting uses the whole row in `scroll`.
      return ScriptedEngine::Number(reported);
    }
    ADD_FAILURE() << "unexpected script " << script;
    return std::nullopt;
  };
  engine.snapshot_responder = [this]() -> std::optional<SnapshotResult> {
    // After a scroll to 1280, tile row 0 shows page row 1280 and tile row 719 shows page row 1999.
    // Rows past `height` are painted by the same formula.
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

void RendererTest::Start(const RenderRequest& options) {
  // Responders set on the previous engine go with it, so a test sets its own after Start.
  run_ = std::make_unique<Run>();
  run_->renderer.ApplyOptions(options);
  run_->engine.SetClient(&run_->renderer);
  run_->renderer.SetUp(kUrl, options);
}

void RendererTest::StartPage(const RenderRequest& options, int64_t height,
                             std::function<double(int64_t)> report_scroll) {
  Start(options);
  run_->page.height = height;
  run_->page.report_scroll = std::move(report_scroll);
  run_->page.Install(engine());
}

void RendererTest::Respond() {
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse(MainResponse()));
}

// Fits a request with the default settle and no waits, scripts or steps; others have to advance
// the clock themselves.
void RendererTest::Finish() {
  client()->didFinishNavigation();
  engine().AdvanceTime(kSettleDelay);
}

void RendererTest::Serialize(const std::string& html, const std::string& text, double height) {
  engine().FinishScript(ScriptedEngine::String(Document(html, text, height)));
}

void RendererTest::Load() {
  Respond();
  client()->didFinishNavigation();
  RunToEnd();
}

void RendererTest::RunToEnd() {
  // The step limit turns a render that never ends into a failure instead of a hang. The assertion
  // below returns from this method only, so the caller carries on.
  for (int step = 0; step < 10000 && !renderer().done(); ++step) engine().RunLoopStep();
  ASSERT_TRUE(renderer().done());
}

void RendererTest::RenderPicture(const RenderRequest& options, const Json& facts, int64_t height) {
  StartPage(options, height);
  // The page's responder is copied before it is replaced, so that the wrapper can pass on whatever
  // is not the picture script without calling itself.
  auto scroll = engine().script_responder;
  engine().script_responder = [this, scroll, facts](std::string_view script) {
    if (absl::StartsWith(std::string(script), "(function(selector)")) {
      run_->picture_scripts.emplace_back(script);
      return std::optional<ScriptResult>(ScriptedEngine::String(facts.dump()));
    }
    return scroll(script);
  };
  Load();
}

// The pointer leads into the sink's own frames, so use it before more messages arrive or another
// Start. Messages without a role are passed over.
const Json* RendererTest::SnapshotBegin() {
  for (const auto& frame : sink().frames) {
    if (frame.control && frame.message.value("role", "") == "snapshot") return &frame.message;
  }
  return nullptr;
}

}  // namespace k27::web_render::testing
