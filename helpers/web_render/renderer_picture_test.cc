// The Renderer's picture and print: the tiles and their composition, what the picture shows, its
// formats and limits, and the PDF; against the scripted engine and its painted page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/renderer_test_util.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::web_render::testing::DecodePng;
using ::k27::web_render::testing::RendererTest;
using ::k27::web_render::testing::ScriptedEngine;
using ::k27::web_render::testing::ScriptedPage;
using ::k27::web_render::testing::WithImage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(RendererTest, TilePlan) {
  struct Tile {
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
    RenderRequest options;
    options.include_image = true;
    options.image_screen_heights = c.screens;
    StartPage(options, c.page_height, c.report_scroll);
    Load();
    ASSERT_EQ(sink().Types().back(), "complete");
    const RendererState& state = renderer().state();
    std::vector<Tile> tiles;
    for (size_t i = 0; i < state.tileImages.size(); ++i) {
      tiles.push_back(
          {state.tileDestinationTops[i], state.tileHeights[i], state.tileSourceTops[i]});
    }
    EXPECT_EQ(tiles, c.tiles);
    std::vector<int64_t> asked;
    for (const Tile& tile : c.tiles) asked.push_back(tile.destination);
    EXPECT_EQ(page().asked, asked);
  }
}

// Without the wait for what is in view, each tile has a fixed pause.
TEST_F(RendererTest, TileWaitsForThePauseBeforeTheSnapshot) {
  RenderRequest options;
  options.include_image = true;
  options.screen_wait_ms = 0;
  Start(options);
  Respond();
  Finish();
  Serialize("", "", 720);
  ASSERT_THAT(engine().scripts().back(), "window.scrollTo(0, 0); window.scrollY;");
  engine().FinishScript(ScriptedEngine::Number(0));
  engine().AdvanceTime(kTilePause - absl::Nanoseconds(1));
  EXPECT_EQ(engine().snapshot_count(), 0);
  engine().AdvanceTime(absl::Nanoseconds(1));
  EXPECT_EQ(engine().snapshot_count(), 1);
}

TEST_F(RendererTest, EndDuringSnapshotStopsTheChain) {
  // The render ends at each wait of a tile in turn: the scroll script, the pause, the snapshot.
  for (int wait = 0; wait < 3; ++wait) {
    SCOPED_TRACE(wait);
    RenderRequest options;
    options.include_image = true;
    options.image_screen_heights = 3;
    options.screen_wait_ms = 0;
    Start(options);
    Respond();
    Finish();
    Serialize("<html></html>", "", 3000);
    ASSERT_EQ(engine().pending_scripts(), 1u);  // the first scroll
    if (wait >= 1) engine().FinishScript(ScriptedEngine::Number(0));
    if (wait >= 2) {
      engine().AdvanceTime(kTilePause);
      ASSERT_EQ(engine().pending_snapshots(), 1u);
    }
    client()->webContentProcessDidTerminate(WebProcessEnd::kCrashed);
    const size_t frames = sink().frames.size();
    const size_t scripts = engine().scripts().size();
    const int snapshots = engine().snapshot_count();
    if (wait == 0) engine().FinishScript(ScriptedEngine::Number(0));
    engine().AdvanceTime(kTilePause);
    if (wait == 2) engine().FinishSnapshot(ScriptedEngine::Image(*RgbaImage::Allocate(1280, 720)));
    engine().AdvanceTime(absl::Seconds(120));
    EXPECT_EQ(sink().frames.size(), frames);
    EXPECT_EQ(sink().Types().back(), "error");
    EXPECT_EQ(engine().scripts().size(), scripts);
    EXPECT_EQ(engine().snapshot_count(), snapshots);
    EXPECT_THAT(renderer().state().tileImages, IsEmpty());
  }
}

TEST_F(RendererTest, CaptureFailures) {
  struct Case {
    std::string name;
    std::optional<ScriptResult> scroll;      // null: the scroll succeeds
    std::optional<SnapshotResult> snapshot;  // used when the scroll succeeds
    std::string message;
  };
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
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest options;
    options.include_image = true;
    options.screen_wait_ms = 0;
    Start(options);
    Respond();
    Finish();
    Serialize("", "", 720);
    if (c.scroll) {
      engine().FinishScript(std::move(*c.scroll));
    } else {
      engine().FinishScript(ScriptedEngine::Number(0));
      engine().AdvanceTime(kTilePause);
      engine().FinishSnapshot(std::move(*c.snapshot));
    }
    EXPECT_EQ(sink().Types().back(), "error");
    EXPECT_EQ(Last()["code"], "INTERNAL");
    EXPECT_EQ(Last()["message"], c.message);
    EXPECT_EQ(sink().Find("artifact_begin")->at("role"), "html");  // html and text went out before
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
  for (const Case& c : std::vector<Case>{
           {1500, 3, 1500, 3}, {720, 1, 720, 1}, {3000, 3, 2160, 3}, {1000, 2, 1000, 2}}) {
    SCOPED_TRACE(c.page_height);
    RenderRequest options;
    options.include_image = true;
    options.image_screen_heights = c.screens;
    StartPage(options, c.page_height);
    Load();
    ASSERT_EQ(sink().Types().back(), "complete");

    const Json* begin = SnapshotBegin();
    ASSERT_NE(begin, nullptr);
    const std::string png = sink().Artifact("snapshot");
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
  for (uint64_t limit : {UINT64_MAX, uint64_t{0}, uint64_t{1}}) {
    const uint64_t effective = limit == UINT64_MAX ? UINT64_MAX : size - limit;  // size, size - 1
    SCOPED_TRACE(effective);
    RenderRequest options;
    options.include_image = true;
    options.max_image_bytes = effective;
    StartPage(options);
    Load();
    const bool passes = limit != 1;
    if (limit == UINT64_MAX) {
      size = sink().Artifact("snapshot").size();
      ASSERT_GT(size, 0u);
    }
    if (passes) {
      EXPECT_EQ(sink().Types().back(), "complete");
      EXPECT_EQ(sink().Artifact("snapshot").size(), size);
    } else {
      EXPECT_EQ(sink().Types().back(), "error");
      EXPECT_EQ(Last()["code"], "RESOURCE_EXHAUSTED");
      EXPECT_EQ(Last()["message"], "Rendered PNG exceeds max_image_bytes");
      EXPECT_EQ(sink().frames[sink().frames.size() - 2].message["role"], "text");
    }
  }
}

TEST_F(RendererTest, FailedArtifactWriteEndsSilently) {
  // Frames of a full render with image: response, html (begin, data, end), text (begin, data,
  // end), snapshot (begin, data..., end), complete. Fail each write in turn.
  for (size_t fail_from = 1; fail_from < 10; ++fail_from) {
    SCOPED_TRACE(fail_from);
    RenderRequest options;
    options.include_image = true;
    StartPage(options);
    sink().fail_from = fail_from;  // nothing has been written yet
    Load();
    ASSERT_TRUE(renderer().done());
    EXPECT_EQ(sink().writes, fail_from + 1) << "nothing is tried after the failed write";
    EXPECT_EQ(sink().Find("error"), nullptr);
    EXPECT_EQ(sink().Find("complete"), nullptr);
    engine().AdvanceTime(absl::Seconds(120));
    EXPECT_EQ(sink().writes, fail_from + 1);
  }
}

TEST_F(RendererTest, PicturesOfTheWholePageAndOfParts) {
  struct Case {
    std::string name;
    std::function<void(RenderRequest&)> change;
    Json facts;
    bool settles;
    std::vector<int64_t> scrolls;
    PictureRegion region;
  };
  const Json box = {{"x", 100}, {"y", 1000.5}, {"width", 200}, {"height", 50}};
  const std::vector<Case> cases = {
      {"whole page, taller once settled",
       [](auto& o) { o.full_page = true; },
       {{"height", 2000}, {"element", nullptr}, {"invalid", false}},
       true,
       {0, 720, 1440},
       {0, 0, 1280, 2000}},
      {"clip below the first screen",
       [](auto& o) {
         o.clip = {{"x", 10}, {"y", 800}, {"width", 100}, {"height", 900}};
       },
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
    const RenderRequest options = WithImage(c.change);
    RenderPicture(options, c.facts, /*height=*/3000);
    ASSERT_EQ(sink().Types().back(), "complete");
    ASSERT_EQ(picture_scripts().size(), 1u);
    EXPECT_EQ(picture_scripts()[0], PictureScript(c.settles, options.element));
    EXPECT_EQ(absl::StrContains(picture_scripts()[0], "position === 'fixed'"), c.settles);
    EXPECT_EQ(page().asked, c.scrolls);
    EXPECT_EQ(renderer().state().region, c.region);
    const Json* begin = SnapshotBegin();
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ((*begin)["width"], c.region.width);
    EXPECT_EQ((*begin)["height"], c.region.height);
    std::optional<RgbaImage> image = DecodePng(sink().Artifact("snapshot"));
    ASSERT_TRUE(image.has_value());
    // The scripted page paints each row in its own colour: the picture's rows are the region's.
    for (int64_t y : {int64_t{0}, c.region.height / 2, c.region.height - 1}) {
      EXPECT_EQ(image->Pixel(0, y), ScriptedPage::RowColour(c.region.top + y)) << y;
    }
  }
}

TEST_F(RendererTest, ViewportAndScale) {
  RenderRequest options;
  options.include_image = true;
  options.viewport_width = 400;
  options.viewport_height = 300;
  options.device_scale_factor = 1.5;
  options.image_format = "jpeg";
  RenderPicture(options, {{"height", 300}, {"element", nullptr}, {"invalid", false}});
  EXPECT_EQ(engine().viewport().width, 400);
  EXPECT_EQ(engine().viewport().height, 300);
  EXPECT_EQ(engine().viewport().scale, 1.5);
  ASSERT_EQ(sink().Types().back(), "complete");
  const Json* begin = SnapshotBegin();
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ((*begin)["mimetype"], "image/jpeg");
  EXPECT_EQ((*begin)["width"], 600);
  EXPECT_EQ((*begin)["height"], 450);
  EXPECT_EQ((*begin)["pixel_scale"], 1.5);
  EXPECT_EQ(sink().Artifact("snapshot").substr(0, 2), "\xFF\xD8");

  // A request with none of the picture's members leaves the engine's own viewport alone.
  RenderPicture(WithImage([](RenderRequest&) {}), Json());
  EXPECT_EQ(engine().viewport().width, kViewportWidth);
  EXPECT_TRUE(picture_scripts().empty());
}

TEST_F(RendererTest, PicturesThatCannotBeTaken) {
  struct Case {
    std::string name;
    std::function<void(RenderRequest&)> change;
    Json facts;
    std::string code, message;
  };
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
       [](auto& o) {
         o.clip = {{"x", 0}, {"y", 5000}, {"width", 10}, {"height", 10}};
       },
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
      {"the picture script fails", [](auto& o) { o.full_page = true; }, Json("not an object"),
       "INTERNAL", "Cannot measure rendered page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPicture(WithImage(c.change), c.facts);
    EXPECT_EQ(engine().snapshot_count(), 0);
    EXPECT_EQ(Last(), (Json{{"type", "error"}, {"code", c.code}, {"message", c.message}}));
  }
}

TEST_F(RendererTest, EachFormatItsMimetypeAndSignature) {
  struct Case {
    std::string format, mimetype;
    size_t at;
    std::string signature;
  };
  for (const Case& c : std::vector<Case>{{"png", "image/png", 1, "PNG"},
                                         {"jpeg", "image/jpeg", 0, "\xFF\xD8"},
                                         {"webp", "image/webp", 8, "WEBP"}}) {
    SCOPED_TRACE(c.format);
    RenderPicture(WithImage([&](RenderRequest& o) { o.image_format = c.format; }), Json());
    ASSERT_EQ(sink().Types().back(), "complete");
    EXPECT_EQ(SnapshotBegin()->at("mimetype"), c.mimetype);
    EXPECT_EQ(sink().Artifact("snapshot").substr(c.at, c.signature.size()), c.signature);
  }
}

TEST_F(RendererTest, PdfComesLastPrintedWithTheRequestedOptions) {
  namespace render_protocol = ::k27::sdk::http::render_protocol;
  for (bool include_image : {false, true}) {
    SCOPED_TRACE(include_image);
    RenderRequest options;
    options.include_image = include_image;
    options.pdf = true;
    options.pdf_options = {{"paper", "Letter"}, {"landscape", true}, {"margins_mm", 5}};
    StartPage(options);
    Respond();
    client()->didFinishNavigation();
    for (int step = 0; step < 1000 && engine().pending_prints() == 0; ++step) {
      engine().RunLoopStep();
    }
    ASSERT_EQ(engine().pending_prints(), 1u);
    EXPECT_FALSE(renderer().done());
    ASSERT_EQ(engine().printed_with().size(), 1u);
    const render_protocol::PdfOptions& printed = engine().printed_with()[0];
    EXPECT_EQ(printed.paper, render_protocol::Paper::kLetter);
    EXPECT_TRUE(printed.landscape);
    EXPECT_FALSE(printed.print_background);
    EXPECT_EQ(printed.margins_mm, 5);

    engine().FinishPrint(std::string("%PDF-1.5 three pages"));
    std::vector<std::string> roles;
    for (const auto& frame : sink().frames) {
      if (frame.message.is_object() && frame.message.value("type", "") == "artifact_begin") {
        roles.push_back(frame.message["role"]);
      }
    }
    if (include_image) {
      EXPECT_THAT(roles, ElementsAre("html", "text", "snapshot", "pdf"));
    } else {
      EXPECT_THAT(roles, ElementsAre("html", "text", "pdf"));
    }
    EXPECT_EQ(sink().Artifact("pdf"), "%PDF-1.5 three pages");
    EXPECT_EQ(sink().frames[sink().frames.size() - 4].message,
              (Json{{"type", "artifact_begin"},
                    {"role", "pdf"},
                    {"mimetype", "application/pdf"},
                    {"size", 20}}));
    EXPECT_EQ(sink().Types().back(), "complete");
  }
}

TEST_F(RendererTest, NoPdfUnlessAskedFor) {
  Start();
  Respond();
  Finish();
  Serialize("<html></html>", "t", 720);
  EXPECT_EQ(sink().Types().back(), "complete");
  EXPECT_THAT(engine().printed_with(), IsEmpty());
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
         e.AdvanceTime(absl::Seconds(60));
         e.FinishPrint(pdf);
       },
       "DEADLINE_EXCEEDED", "web-render helper timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest options;
    options.pdf = true;
    options.max_image_bytes = c.max_image_bytes;
    Start(options);
    Respond();
    Finish();
    Serialize("<html></html>", "t", 720);
    ASSERT_EQ(engine().pending_prints(), 1u);
    c.ending(engine());
    ASSERT_TRUE(renderer().done());
    if (c.code.empty()) {
      EXPECT_EQ(sink().Types().back(), "complete");
      EXPECT_EQ(sink().Artifact("pdf"), pdf);
    } else {
      EXPECT_THAT(sink().Types(), ElementsAre("response", "artifact_begin", "data", "artifact_end",
                                              "artifact_begin", "data", "artifact_end", "error"));
      EXPECT_EQ(Last()["code"], c.code);
      EXPECT_EQ(Last()["message"], c.message);
    }
  }
}

}  // namespace
}  // namespace k27::web_render
