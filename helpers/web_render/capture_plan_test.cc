/*
 * Checks the picture geometry with plain numbers, with no browser or page behind it. Tables pair a
 * request, a viewport and page measurements with the region or status code PlanRegion must give,
 * and tile rows with the placement PlaceTile must give. With and Page build the inputs, so a case
 * states only what differs from the defaults. Cases that set two members at once pin down which
 * one wins.
 */
#include "helpers/web_render/capture_plan.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;

// Starts from a default request and lets the callback set members, which keeps each table entry a
// single expression.
RenderRequest With(std::function<void(RenderRequest&)> change) {
  RenderRequest options;
  change(options);
  return options;
}

// Leaving out the element stands for a page on which nothing was measured for it.
PageFacts Page(int64_t document_height, std::optional<CssBox> element = std::nullopt) {
  PageFacts page;
  page.document_height = document_height;
  page.element = element;
  return page;
}

// The region of each kind of picture, with the viewport of the request (1280 x 720 at scale 1
// unless the case says otherwise) and the page as the picture script measured it.
struct RegionCase {
  // Passed to SCOPED_TRACE, so a failure in the shared loop says which case it came from.
  std::string name;
  RenderRequest options;
  Viewport viewport;
  PageFacts page;
  // Expected left, top, width and height, in device pixels even where the request and page are in
  // CSS pixels.
  PictureRegion region;
};
// In device pixels this viewport is 780 x 1688, so a missing multiplication by the scale shows at
// once.
const Viewport kPhone{.width = 390, .height = 844, .scale = 2};
// A fractional scale makes edges fall inside device pixels, which exercises the rounding.
const Viewport kHalf{.width = 1000, .height = 700, .scale = 1.5};
// Stands after the two viewports because objects at namespace scope in one source file are
// initialized in order, and the entries copy them.
const std::vector<RegionCase> kRegionCases = {
    {"screens",
     With([](auto& o) { o.image_screen_heights = 3; }),
     {},
     Page(5000),
     {0, 0, 1280, 2160}},
    {"screens of a short page",
     With([](auto& o) { o.image_screen_heights = 3; }),
     {},
     Page(1000),
     {0, 0, 1280, 1000}},
    {"no screens is one",
     With([](auto& o) { o.image_screen_heights = -2; }),
     {},
     Page(5000),
     {0, 0, 1280, 720}},
    {"full page", With([](auto& o) { o.full_page = true; }), {}, Page(5000), {0, 0, 1280, 5000}},
    {"the tallest page the helper composes",
     With([](auto& o) { o.full_page = true; }),
     {},
     Page(kLargestPicturePixels / 1280),
     {0, 0, 1280, kLargestPicturePixels / 1280}},
    {"full page wins over screens",
     With([](auto& o) {
       o.full_page = true;
       o.image_screen_heights = 2;
     }),
     {},
     Page(5000),
     {0, 0, 1280, 5000}},
    {"the whole page, at most screens of it",
     With([](auto& o) {
       // Three screens of 1688 rows make 5064, below the page's 10000, so the limit decides and
       // the five screens are ignored.
       o.max_screens = 3;
       o.image_screen_heights = 5;
     }),
     kPhone,
     Page(5000),
     {0, 0, 780, 3 * 1688}},
    {"at most screens of a short page is the page",
     With([](auto& o) {
       // The limit is looked at before full_page, but its 2160 rows are still cut to the page's
       // 1000.
       o.full_page = true;
       o.max_screens = 3;
     }),
     {},
     Page(1000),
     {0, 0, 1280, 1000}},
    {"a page shorter than the viewport is one viewport",
     With([](auto& o) { o.full_page = true; }),
     {},
     Page(300),
     {0, 0, 1280, 720}},
    {"full page in device pixels",
     With([](auto& o) { o.full_page = true; }),
     kPhone,
     Page(3000),
     {0, 0, 780, 6000}},
    {"fractional scale rounds the page up",
     With([](auto& o) { o.full_page = true; }),
     kHalf,
     Page(1001),
     {0, 0, 1500, 1502}},
    {"clip",
     With([](auto& o) {
       o.clip = {{"x", 10}, {"y", 1000}, {"width", 300}, {"height", 200}};
     }),
     {},
     Page(5000),
     {10, 1000, 300, 200}},
    {"clip outward to whole device pixels",
     With([](auto& o) {
       // Vertically, 20.25 and 70.75 times 1.5 are 30.375 and 106.125, so the region runs from row
       // 30 to row 107, 77 rows.
       o.clip = {{"x", 10.5}, {"y", 20.25}, {"width", 100}, {"height", 50.5}};
     }),
     kHalf,
     Page(5000),
     {15, 30, 151, 77}},
    {"clip cut to the viewport's width and the page's height",
     With([](auto& o) {
       // The right edge, 1700, is cut to 1280 and the bottom, 5400, to 5000, leaving 80 x 100.
       o.clip = {{"x", 1200}, {"y", 4900}, {"width", 500}, {"height", 500}};
     }),
     {},
     Page(5000),
     {1200, 4900, 80, 100}},
    {"clip wins over full page",
     With([](auto& o) {
       o.full_page = true;
       o.clip = {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}};
     }),
     {},
     Page(5000),
     {0, 0, 100, 100}},
    {"element",
     With([](auto& o) { o.element = "#box"; }),
     kPhone,
     Page(3000, CssBox{.x = 20, .y = 1500.5, .width = 100, .height = 40}),
     {40, 3001, 200, 80}},
    {"element wins over clip",
     With([](auto& o) {
       // Both boxes are valid here, so only the order of the tests in PlanRegion decides the
       // result.
       o.element = "#box";
       o.clip = {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}};
     }),
     {},
     Page(3000, CssBox{.x = 0, .y = 200, .width = 50, .height = 60}),
     {0, 200, 50, 60}},
};

TEST(PlanRegion, WhatThePictureShows) {
  for (const RegionCase& c : kRegionCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<PictureRegion> region = PlanRegion(c.options, c.viewport, c.page);
    // The assertion must come before the region is dereferenced; when it fails it leaves the test,
    // so later cases do not run.
    ASSERT_TRUE(region.ok()) << region.status();
    EXPECT_EQ(*region, c.region) << region->left << "," << region->top << " " << region->width
                                 << "x" << region->height;
  }
}

TEST(PlanRegion, NothingLeftOnThePage) {
  struct Case {
    std::string name;
    RenderRequest options;
    PageFacts page;
    absl::StatusCode code;
  };
  // The refusals come in two kinds: boxes that are empty once cut to the page, and regions over
  // the pixel limit. The element at x -500 ends at -400, left of the page, so its right edge lies
  // before the clamped left edge of 0.
  const std::vector<Case> cases = {
      {"clip below the page", With([](auto& o) {
         // The top, 6000, lies below the bottom once that is cut to 5000, so no rows remain.
         o.clip = {{"x", 0}, {"y", 6000}, {"width", 10}, {"height", 10}};
       }),
       Page(5000), absl::StatusCode::kInvalidArgument},
      {"clip right of the viewport", With([](auto& o) {
         // The right edge is exclusive: a clip starting at 1280 touches no column of a viewport
         // 1280 wide.
         o.clip = {{"x", 1280}, {"y", 0}, {"width", 10}, {"height", 10}};
       }),
       Page(5000), absl::StatusCode::kInvalidArgument},
      {"element of no size", With([](auto& o) { o.element = "p"; }),
       Page(5000, CssBox{.x = 0, .y = 10, .width = 100, .height = 0}), absl::StatusCode::kNotFound},
      {"element off the page", With([](auto& o) { o.element = "p"; }),
       Page(5000, CssBox{.x = -500, .y = 10, .width = 100, .height = 10}),
       absl::StatusCode::kNotFound},
      {"a page taller than the helper composes", With([](auto& o) { o.full_page = true; }),
       Page(kLargestPicturePixels / 1280 + 1), absl::StatusCode::kResourceExhausted},
      {"as many screens of it", With([](auto& o) { o.image_screen_heights = 1000000; }),
       Page(int64_t{1} << 40), absl::StatusCode::kResourceExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status of a region that was wrongly accepted is OK, so it fails the comparison without
    // being dereferenced.
    EXPECT_EQ(PlanRegion(c.options, {}, c.page).status().code(), c.code);
  }
}

TEST(PlaceTile, TilesOfARegionInDevicePixels) {
  struct Case {
    std::string name;
    PictureRegion region;
    Viewport viewport;
    // Both are device rows, while scroll_target below is in CSS pixels; they differ in the case at
    // scale 2.
    int64_t row, reached;
    int64_t scroll_target;
    TilePlacement tile;
  };
  // Gives the same 1280 x 720 device tile as the default viewport, but from half the CSS size.
  const Viewport doubled{.width = 640, .height = 360, .scale = 2};
  // A page cannot scroll past its end, so a 1500-row page stops at 1500 - 720 = 780 and the rows
  // wanted sit low in the tile. In the case that went past, the offset is 720 - 755 = -35 and the
  // tile is used from its top.
  const std::vector<Case> cases = {
      {"first tile", {0, 0, 1280, 1500}, {}, 0, 0, 0, {0, 0, 720}},
      {"last tile stops short at the bottom",
       {0, 0, 1280, 1500},
       {},
       1440,
       780,
       1440,
       {660, 1440, 60}},
      {"a page that went past", {0, 0, 1280, 2160}, {}, 720, 755, 720, {0, 720, 720}},
      {"a region lower on the page", {0, 1000, 300, 200}, {}, 1000, 1000, 1000, {0, 0, 200}},
      {"a region near the end of the page",
       {0, 4900, 1280, 100},
       {},
       4900,
       4280,
       4900,
       {620, 0, 100}},
      {"scale 2: CSS scroll, device rows",
       {0, 0, 1280, 3000},
       doubled,
       1440,
       1440,
       720,
       {0, 1440, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TileScrollTarget(c.row, c.viewport), c.scroll_target);
    const TilePlacement tile = PlaceTile(c.region, c.row, c.reached, c.viewport);
    EXPECT_EQ(tile, c.tile) << tile.source_top << " " << tile.destination_top << " " << tile.height;
  }
}

// Each member is set alone, which shows that any one of the four is enough.
TEST(SettlesFixedElements, OnlyPicturesOfTheWholePageOrAPart) {
  EXPECT_FALSE(SettlesFixedElements({}));
  EXPECT_FALSE(SettlesFixedElements(With([](auto& o) { o.image_screen_heights = 4; })));
  EXPECT_TRUE(SettlesFixedElements(With([](auto& o) { o.full_page = true; })));
  EXPECT_TRUE(SettlesFixedElements(With([](auto& o) { o.max_screens = 4; })));
  // An empty object is not null, so it counts although it holds no rectangle; the clip is not read
  // here.
  EXPECT_TRUE(SettlesFixedElements(With([](auto& o) { o.clip = Json::object(); })));
  EXPECT_TRUE(SettlesFixedElements(With([](auto& o) { o.element = "main"; })));
}

}  // namespace
}  // namespace k27::web_render
