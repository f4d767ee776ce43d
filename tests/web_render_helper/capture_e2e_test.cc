// End-to-end tests of what the helper's picture shows: the viewport, the scale, the whole page
// with its fixed, sticky, lazy and viewport-high parts, a clip, an element, JPEG and WebP.
// The real binary and WebKit render pages of coloured bands from a local server; the checks read
// the decoded pixels.

#include <png.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/testing/image_decoders.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Picture is a decoded snapshot, RGB, rows top to bottom.
struct Picture {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> rgb;

  uint32_t At(int64_t x, int64_t y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  // Near tells whether the pixel is within `tolerance` of `colour` in every channel.
  bool Near(int64_t x, int64_t y, uint32_t colour, int tolerance = 0) const {
    const uint32_t actual = At(x, y);
    for (int shift : {16, 8, 0}) {
      const int a = (actual >> shift) & 0xFF, b = (colour >> shift) & 0xFF;
      if (a - b > tolerance || b - a > tolerance) return false;
    }
    return true;
  }
  // RowsOf lists the rows of column `x` whose pixel is `colour`.
  std::vector<int64_t> RowsOf(int64_t x, uint32_t colour) const {
    std::vector<int64_t> rows;
    for (int64_t y = 0; y < height; ++y) {
      if (At(x, y) == colour) rows.push_back(y);
    }
    return rows;
  }
};

// Span is a run of rows [first, first + count), for comparing lists of rows at a glance.
struct Span {
  int64_t first = -1, count = 0;
  bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << "rows " << span.first << " +" << span.count;
}
std::vector<Span> Spans(const std::vector<int64_t>& rows) {
  std::vector<Span> spans;
  for (int64_t row : rows) {
    if (!spans.empty() && spans.back().first + spans.back().count == row) {
      ++spans.back().count;
    } else {
      spans.push_back({row, 1});
    }
  }
  return spans;
}

Picture DecodePng(const std::string& bytes) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGB;
  Picture picture{.width = image.width, .height = image.height};
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return {};
  return picture;
}

// FromImage is the picture of a decoder of web_render/testing, or an empty one.
Picture FromImage(const std::optional<web_render::RgbaImage>& image) {
  if (!image.has_value()) return {};
  Picture picture{.width = image->width(), .height = image->height()};
  for (int64_t y = 0; y < image->height(); ++y) {
    for (int64_t x = 0; x < image->width(); ++x) {
      picture.rgb.insert(picture.rgb.end(), image->row(y) + x * 4, image->row(y) + x * 4 + 3);
    }
  }
  return picture;
}

// SolidSvg is an SVG image of `width` × `height` of one colour, 0xRRGGBB.
std::string SolidSvg(int width, int height, uint32_t colour) {
  return absl::StrFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d'><rect width='%d' "
      "height='%d' fill='#%06x'/></svg>",
      width, height, width, height, colour);
}

// Rendered is one render's frames and its decoded picture.
struct Rendered {
  HelperResult result;
  Json begin;
  Picture picture;
};

class CaptureTest : public ::testing::Test {
 protected:
  // Render renders `path` with the members `extra` and an image, and decodes the picture by its
  // mimetype.
  Rendered Render(const std::string& path, const Json& extra) {
    Json command = {{"type", "render"}, {"url", server_.Url(path)}, {"include_image", true}};
    for (const auto& [key, value] : extra.items()) command[key] = value;
    HelperProcess helper(HelperProcess::DefaultEnvironment());
    helper.SendCommand(command);
    Rendered rendered{.result = helper.Finish()};
    const Json* begin = rendered.result.Begin("snapshot");
    std::optional<std::string> bytes = rendered.result.Artifact("snapshot");
    if (begin == nullptr || !bytes.has_value()) {
      const Json* error = rendered.result.Find("error");
      ADD_FAILURE() << "no snapshot: " << (error ? error->dump() : "no error either");
      return rendered;
    }
    rendered.begin = *begin;
    const std::string mimetype = begin->value("mimetype", "");
    rendered.picture = mimetype == "image/jpeg" ? FromImage(web_render::testing::DecodeJpeg(*bytes))
                       : mimetype == "image/webp"
                           ? FromImage(web_render::testing::DecodeWebp(*bytes))
                           : DecodePng(*bytes);
    EXPECT_EQ(rendered.picture.width, begin->value("width", -1));
    EXPECT_EQ(rendered.picture.height, begin->value("height", -1));
    return rendered;
  }

  TestHttpServer server_;
};

constexpr uint32_t kHeader = 0xff00ff, kTall = 0xffff00, kScreen = 0xff0000, kSticky = 0x00ffff,
                   kBand = 0x0000ff, kLazy = 0x00ff00, kObserved = 0x008000, kWhite = 0xffffff;

// The whole page of an 800 × 600 viewport: a fixed header, a fixed column taller than a screen,
// a section of 100vh, a sticky bar, long bands, and images that load only near the viewport.
TEST_F(CaptureTest, WholePageShowsFixedPartsOnceAndLazyPartsLoaded) {
  auto block = [](uint32_t colour, const char* style) {
    return absl::StrFormat("<div style='background:#%06x;%s'></div>", colour, style);
  };
  const std::string image = absl::StrFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'><rect width='200' "
      "height='100' fill='#%06x'/></svg>",
      kLazy);
  server_.Serve("/lazy.svg", {.body = image, .content_type = "image/svg+xml"});
  const std::string observed = absl::StrFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'><rect width='200' "
      "height='100' fill='#%06x'/></svg>",
      kObserved);
  server_.Serve("/observed.svg", {.body = observed, .content_type = "image/svg+xml"});
  const std::string page = absl::StrCat(
      "<html><body style='margin:0;padding-top:50px;background:#fff'>",
      block(kHeader, "position:fixed;top:0;left:0;width:100%;height:50px"),
      block(kTall, "position:fixed;top:0;left:100px;width:30px;height:1000px;z-index:2"),
      block(kScreen, "height:100vh"),                       // rows 50 to 649
      block(kSticky, "position:sticky;top:0;height:40px"),  // rows 650 to 689
      block(kBand, "height:1500px"),                        // rows 690 to 2189
      "<img loading='lazy' src='/lazy.svg' width='200' height='100' style='display:block'>",
      "<img id='observed' data-src='/observed.svg' width='200' height='100' "
      "style='display:block'>",       // rows 2190 to 2389
      block(kWhite, "height:100px"),  // to 2489
      "<script>new IntersectionObserver(function(entries, observer) {"
      "  entries.forEach(function(e) { if (e.isIntersecting) {"
      "    e.target.src = e.target.dataset.src; observer.disconnect(); } });"
      "}).observe(document.getElementById('observed'));</script></body></html>");
  server_.Serve("/whole", {.body = page});

  Rendered r = Render("/whole", {{"viewport_width", 800},
                                 {"viewport_height", 600},
                                 {"full_page", true},
                                 {"image_screen_heights", 1}});
  const Picture& p = r.picture;
  ASSERT_EQ(r.result.exit_status, 0);
  EXPECT_EQ(r.begin["mimetype"], "image/png");
  EXPECT_EQ(r.begin["pixel_scale"], 1);
  EXPECT_EQ(r.begin["tile_count"], 5);
  ASSERT_EQ(p.width, 800);
  EXPECT_EQ(p.height, 2490);
  // Across the page, clear of the tall column and of where a scroll bar could be drawn.
  EXPECT_THAT(Spans(p.RowsOf(400, kHeader)), ElementsAre(Span{0, 50}));
  EXPECT_THAT(Spans(p.RowsOf(400, kScreen)), ElementsAre(Span{50, 600}));
  EXPECT_THAT(Spans(p.RowsOf(400, kSticky)), ElementsAre(Span{650, 40}));
  EXPECT_THAT(Spans(p.RowsOf(400, kBand)), ElementsAre(Span{690, 1500}));
  EXPECT_THAT(Spans(p.RowsOf(115, kTall)), ElementsAre(Span{0, 1000}));
  EXPECT_EQ(p.At(100, 2240), kLazy);
  EXPECT_EQ(p.At(100, 2340), kObserved);
}

// Three screens of a page with a fixed header: as the whole page is taken (max_screens), the
// header once at the top; by the first protocol's image_screen_heights alone, as each screen
// found it, in every screen.
TEST_F(CaptureTest, ScreensOfTheWholePageDrawTheFixedHeaderOnce) {
  server_.Serve(
      "/header",
      {.body = absl::StrCat("<html><body style='margin:0;padding-top:50px;background:#fff'>",
                            "<div style='position:fixed;top:0;left:0;width:100%;height:50px;"
                            "background:#ff00ff'></div>",
                            "<div style='height:5000px;background:#0000ff'></div></body></html>")});
  struct Case {
    std::string what;
    Json members;
    std::vector<Span> header;
  };
  const std::vector<Case> cases = {
      {"max_screens", {{"max_screens", 3}}, {{0, 50}}},
      {"max_screens with image_screen_heights",
       {{"max_screens", 3}, {"image_screen_heights", 3}},
       {{0, 50}}},
      {"image_screen_heights alone",
       {{"image_screen_heights", 3}},
       {{0, 50}, {720, 50}, {1440, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rendered r = Render("/header", c.members);
    ASSERT_EQ(r.picture.height, 2160);
    EXPECT_THAT(Spans(r.picture.RowsOf(640, kHeader)), ::testing::ElementsAreArray(c.header));
    EXPECT_EQ(r.begin["tile_count"], 3);
  }
}

// Images that load only as they come into view, from a server that takes 300 ms to answer: each
// screen waits for them, also with several renders at once competing for the machine.
TEST_F(CaptureTest, SlowLazyImagesArriveInEveryPicture) {
  auto svg = [](uint32_t colour) { return SolidSvg(200, 100, colour); };
  const auto slow = std::chrono::milliseconds(300);
  server_.Serve("/lazy.svg", {.body = svg(kLazy), .content_type = "image/svg+xml", .delay = slow});
  server_.Serve("/observed.svg",
                {.body = svg(kObserved), .content_type = "image/svg+xml", .delay = slow});
  server_.Serve(
      "/slow-images",
      {.body = "<html><body style='margin:0;background:#fff'>"
               "<div style='height:1500px;background:#00f'></div>"
               "<img loading='lazy' src='/lazy.svg' width='200' height='100' "
               "style='display:block'>"  // rows 1500 to 1599
               "<div style='height:1300px;background:#00f'></div>"
               "<img id='observed' data-src='/observed.svg' width='200' height='100' "
               "style='display:block'>"  // rows 2900 to 2999
               "<div style='height:1000px;background:#00f'></div>"
               "<script>new IntersectionObserver(function(entries, observer) {"
               "  entries.forEach(function(e) { if (e.isIntersecting) {"
               "    e.target.src = e.target.dataset.src; observer.disconnect(); } });"
               "}).observe(document.getElementById('observed'));</script></body></html>"});
  const Json command = {{"type", "render"},       {"url", server_.Url("/slow-images")},
                        {"include_image", true},  {"viewport_width", 800},
                        {"viewport_height", 600}, {"full_page", true}};
  for (int at_once : {1, 6}) {
    SCOPED_TRACE(absl::StrCat(at_once, " at once"));
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    for (int i = 0; i < at_once; ++i) {
      helpers.push_back(std::make_unique<HelperProcess>(HelperProcess::DefaultEnvironment()));
      helpers.back()->SendCommand(command);
    }
    for (auto& helper : helpers) {
      HelperResult result = helper->Finish();
      std::optional<std::string> png = result.Artifact("snapshot");
      ASSERT_TRUE(png.has_value()) << Error(result);
      const Picture p = DecodePng(*png);
      ASSERT_EQ(p.height, 4000);
      EXPECT_EQ(p.At(100, 1550), kLazy);
      EXPECT_EQ(p.At(100, 2950), kObserved);
      EXPECT_EQ(p.At(100, 2000), 0x0000ffu);
    }
  }
}

// A clip of a page in a 400 × 300 viewport at twice the pixels, which also reports its own size.
TEST_F(CaptureTest, ClipAtTwiceThePixels) {
  server_.Serve("/clip",
                {.body = "<html><body style='margin:0'>"
                         "<div style='height:350px;background:#f00'></div>"
                         "<div style='height:400px;background:#00f;position:relative'>"
                         "<div style='position:absolute;left:100px;top:50px;width:20px;height:20px;"
                         "background:#0f0'></div></div>"
                         "<p id='size'></p><script>document.getElementById('size').textContent = "
                         "innerWidth + 'x' + innerHeight;</script></body></html>"});
  Rendered r =
      Render("/clip", {{"viewport_width", 400},
                       {"viewport_height", 300},
                       {"device_scale_factor", 2},
                       {"clip", {{"x", 50}, {"y", 340}, {"width", 100}, {"height", 100}}}});
  const Picture& p = r.picture;
  EXPECT_THAT(*r.result.Artifact("text"), HasSubstr("400x300"));
  EXPECT_EQ(r.begin["pixel_scale"], 2);
  ASSERT_EQ(p.width, 200);
  ASSERT_EQ(p.height, 200);
  // 10 CSS rows of red, then blue; the green square at CSS (100, 400) is at device (100, 120).
  EXPECT_THAT(Spans(p.RowsOf(10, 0xff0000)), ElementsAre(Span{0, 20}));
  EXPECT_THAT(Spans(p.RowsOf(10, 0x0000ff)), ElementsAre(Span{20, 180}));
  EXPECT_THAT(Spans(p.RowsOf(110, 0x00ff00)), ElementsAre(Span{120, 40}));
  EXPECT_EQ(p.At(99, 130), 0x0000ffu);
  EXPECT_EQ(p.At(100, 130), 0x00ff00u);
  EXPECT_EQ(p.At(139, 130), 0x00ff00u);
  EXPECT_EQ(p.At(140, 130), 0x0000ffu);
}

// At a phone's viewport and scale, the page sees the ratio it is drawn at: its devicePixelRatio,
// its resolution media queries and its srcset choice, with a screen as large as the viewport.
TEST_F(CaptureTest, ThePageSeesTheDevicePixelRatio) {
  auto square = [](uint32_t colour) { return SolidSvg(100, 100, colour); };
  server_.Serve("/1x.svg", {.body = square(0xff0000), .content_type = "image/svg+xml"});
  server_.Serve("/2x.svg", {.body = square(0x00ff00), .content_type = "image/svg+xml"});
  server_.Serve("/dpr", {.body = "<html><body style='margin:0'><img id='i' srcset='/1x.svg 1x, "
                                 "/2x.svg 2x' width='100' height='100' style='display:block'>"
                                 "<p id='o'></p><script>addEventListener('load', function() {"
                                 "document.getElementById('o').textContent = [devicePixelRatio, "
                                 "matchMedia('(min-resolution: 2dppx)').matches, screen.width + "
                                 "'x' + screen.height, innerWidth + 'x' + innerHeight, "
                                 "document.getElementById('i').currentSrc.split('/').pop()]"
                                 ".join(' '); });</script></body></html>"});
  struct Case {
    double scale;
    std::string seen;
    uint32_t image;
    int64_t width;
  };
  for (const Case& c : std::vector<Case>{{1, "1 false 390x844 390x844 1x.svg", 0xff0000, 390},
                                         {2, "2 true 390x844 390x844 2x.svg", 0x00ff00, 780}}) {
    SCOPED_TRACE(c.scale);
    Rendered r = Render("/dpr", {{"viewport_width", 390},
                                 {"viewport_height", 844},
                                 {"device_scale_factor", c.scale},
                                 {"settle_ms", 0}});
    EXPECT_EQ(absl::StripAsciiWhitespace(*r.result.Artifact("text")), c.seen);
    ASSERT_EQ(r.picture.width, c.width);
    EXPECT_EQ(r.picture.At(50 * c.scale, 50 * c.scale), c.image);
  }
}

// A fractional factor: the page lays out at its CSS size and paints at one and a half times it.
TEST_F(CaptureTest, FractionalScaleOfTheWholePage) {
  server_.Serve("/bands", {.body = "<html><body style='margin:0'>"
                                   "<div style='height:400px;background:#f00'></div>"
                                   "<div style='height:400px;background:#00f'></div>"
                                   "</body></html>"});
  Rendered r = Render("/bands", {{"viewport_width", 400},
                                 {"viewport_height", 300},
                                 {"device_scale_factor", 1.5},
                                 {"full_page", true}});
  const Picture& p = r.picture;
  EXPECT_EQ(r.begin["pixel_scale"], 1.5);
  EXPECT_EQ(r.begin["tile_count"], 3);
  ASSERT_EQ(p.width, 600);
  ASSERT_EQ(p.height, 1200);
  // Band edges may blend over a device pixel, and tile seams fall on whole ones.
  for (int64_t y : {0, 300, 598}) EXPECT_EQ(p.At(300, y), 0xff0000u) << y;
  for (int64_t y : {602, 900, 1199}) EXPECT_EQ(p.At(300, y), 0x0000ffu) << y;
}

// An element below the first screen, as a JPEG and as a WebP: its blue inside, its green border.
TEST_F(CaptureTest, ElementAsJpegAndWebp) {
  server_.Serve("/element",
                {.body = "<html><body style='margin:0;background:#fff'>"
                         "<div style='height:900px;background:#f00'></div>"
                         "<div id='target' style='margin-left:30px;width:300px;height:150px;"
                         "background:#00f;border:5px solid #0f0'></div>"
                         "<div style='height:900px;background:#f00'></div></body></html>"});
  for (const std::string format : {"jpeg", "webp"}) {
    SCOPED_TRACE(format);
    Rendered r = Render("/element",
                        {{"element", "#target"}, {"image_format", format}, {"image_quality", 90}});
    const Picture& p = r.picture;
    EXPECT_EQ(r.begin["mimetype"], "image/" + format);
    ASSERT_EQ(p.width, 310);
    ASSERT_EQ(p.height, 160);
    EXPECT_TRUE(p.Near(155, 80, 0x0000ff, 24)) << absl::StrFormat("%06x", p.At(155, 80));
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{1, 80}, {308, 80}, {155, 1}, {155, 158}}) {
      EXPECT_TRUE(p.Near(x, y, 0x00ff00, 48))
          << x << "," << y << absl::StrFormat(" %06x", p.At(x, y));
    }
  }
}

TEST_F(CaptureTest, ElementThatMatchesNothing) {
  server_.Serve("/plain", {.body = "<p>nothing to see</p>"});
  HelperProcess helper(HelperProcess::DefaultEnvironment());
  helper.SendCommand({{"type", "render"},
                      {"url", server_.Url("/plain")},
                      {"include_image", true},
                      {"element", "#missing"}});
  HelperResult result = helper.Finish();
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_NE(result.Find("error"), nullptr);
  EXPECT_EQ(*result.Find("error"), (Json{{"type", "error"},
                                         {"code", "NOT_FOUND"},
                                         {"message", "no element matches \"#missing\""}}));
  // The document came before the picture was asked for.
  EXPECT_TRUE(result.Artifact("html").has_value());
}

}  // namespace
}  // namespace k27::testing
