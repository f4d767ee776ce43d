// End-to-end tests of who the page is shown to: each emulation member as the page's own script
// sees it (its navigator, Intl, Date, media queries and computed styles), the requests' language,
// a transparent picture, and a page read once parsed while an image never ends. The real helper
// and WebKit against a local server.

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/testing/image_decoders.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

// The page reports what it sees as one JSON text, its only text.
constexpr char kProbe[] = R"(<html><head><style>
  p { color: rgb(0, 0, 1); }
  @media print { p { color: rgb(0, 0, 2); } }
  @media screen and (min-width: 100px) { p.wide { color: rgb(0, 0, 3); } }
  @media (prefers-color-scheme: dark) { p { background-color: rgb(0, 0, 4); } }
</style><link rel="stylesheet" href="/late.css" media="print"></head>
<body><p id="p" class="wide"></p><img src="/pixel.svg">
<script>addEventListener('load', function() {
  var p = document.getElementById('p');
  p.textContent = JSON.stringify({
    language: navigator.language, languages: navigator.languages,
    intl: Intl.DateTimeFormat().resolvedOptions().locale,
    number: new Intl.NumberFormat().format(1234.5),
    zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    offset: new Date(2026, 0, 1, 12).getTimezoneOffset(),
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
    print: matchMedia('print').matches, screen: matchMedia('screen').matches,
    color: getComputedStyle(p).color, background: getComputedStyle(p).backgroundColor,
    late: getComputedStyle(p).borderTopStyle});
});</script></body></html>)";

class EmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Serve("/probe", {.body = kProbe});
    server_.Serve("/late.css",
                  {.body = "p { border-top: 1px dotted }", .content_type = "text/css"});
    server_.Serve("/pixel.svg",
                  {.body = "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/>",
                   .content_type = "image/svg+xml"});
  }
  TestHttpServer server_;
};

// What the page's script sees, member by member; the defaults are a browser's, not the helper's
// process's ("C").
TEST_F(EmulationTest, ThePageSeesEachMember) {
  struct Case {
    std::string what;
    Json members;
    Json seen;  // the members of the probe's answer that the case checks
    std::string accept_language;
  };
  const std::vector<Case> cases = {
      {"the defaults",
       Json::object(),
       {{"language", "en-US"},
        {"languages", {"en-US"}},
        {"intl", "en-US"},
        {"number", "1,234.5"},
        {"zone", "UTC"},
        {"offset", 0},
        {"dark", false},
        {"reduce", false},
        {"print", false},
        {"screen", true},
        {"color", "rgb(0, 0, 3)"},
        {"late", "none"}},
       "en-US"},
      {"locale",
       {{"locale", "fr-FR"}},
       {{"language", "fr-FR"},
        {"languages", {"fr-FR"}},
        {"intl", "fr-FR"},
        {"number", "1\u202f234,5"}},
       "fr-FR"},
      {"the language of an Accept-Language header",
       {{"headers", Json::array({Json::array({"Accept-Language", "de-DE,de;q=0.9"})})}},
       {{"language", "de-DE"}, {"intl", "de-DE"}},
       "de-DE"},
      {"timezone",
       {{"timezone", "Europe/Paris"}},
       {{"zone", "Europe/Paris"}, {"offset", -60}},
       "en-US"},
      {"color_scheme",
       {{"color_scheme", "dark"}},
       {{"dark", true}, {"background", "rgb(0, 0, 4)"}},
       "en-US"},
      {"reduced_motion", {{"reduced_motion", true}}, {{"reduce", true}}, "en-US"},
      {"media print",
       {{"media", "print"}},
       {{"print", true}, {"screen", false}, {"color", "rgb(0, 0, 2)"}, {"late", "dotted"}},
       "en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json command = Render(server_.Url("/probe"), c.members);
    HelperResult result = RunHelper(command);
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    const Json seen = Json::parse(*result.Artifact("text"), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << *result.Artifact("text");
    for (const auto& [key, value] : c.seen.items()) EXPECT_EQ(seen[key], value) << key;
    // The page's requests ask for its language: the document's and its image's.
    for (const char* path : {"/probe", "/pixel.svg"}) {
      EXPECT_EQ(server_.RequestsFor(path).back().Header("accept-language"),
                path == std::string("/probe") && c.members.contains("headers") ? "de-DE,de;q=0.9"
                                                                               : c.accept_language)
          << path;
    }
  }
}

// With media print, the text read is the text the print shows.
TEST_F(EmulationTest, PrintMediaIsThePagesMediumForItsText) {
  server_.Serve("/both", {.body = "<style>@media print { .screen { display: none } } "
                                  "@media screen { .print { display: none } }</style>"
                                  "<p class='screen'>on screen</p><p class='print'>on paper</p>"});
  HelperResult screen = RunHelper(Render(server_.Url("/both")));
  HelperResult print = RunHelper(Render(server_.Url("/both"), {{"media", "print"}}));
  EXPECT_EQ(*screen.Artifact("text"), "on screen");
  EXPECT_EQ(*print.Artifact("text"), "on paper");
  // The saved document is the page's, its style sheet as it came.
  EXPECT_THAT(*print.Artifact("html"), ::testing::HasSubstr("@media print { .screen"));
}

// A transparent PNG is transparent where the page paints nothing, and opaque where it paints.
TEST_F(EmulationTest, TransparentPictureKeepsThePagesOwnBackground) {
  server_.Serve("/square", {.body = "<body style='margin:0'><div style='width:100px;height:100px;"
                                    "background:#00f'></div>"});
  for (bool transparent : {false, true}) {
    SCOPED_TRACE(transparent);
    HelperResult result = RunHelper(
        Render(server_.Url("/square"), {{"include_image", true}, {"transparent", transparent}}));
    std::optional<std::string> png = result.Artifact("snapshot");
    ASSERT_TRUE(png.has_value()) << Error(result);
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    auto at = [&](int x, int y) {
      const uint8_t* p = &pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    };
    EXPECT_EQ(at(50, 50), 0x0000ffffu);
    EXPECT_EQ(at(600, 400), transparent ? 0x00000000u : 0xffffffffu);
  }
  // A WebP keeps it too.
  HelperResult webp =
      RunHelper(Render(server_.Url("/square"),
                       {{"include_image", true}, {"transparent", true}, {"image_format", "webp"}}));
  std::optional<web_render::RgbaImage> decoded =
      web_render::testing::DecodeWebp(webp.Artifact("snapshot").value_or(""));
  ASSERT_TRUE(decoded.has_value()) << Error(webp);
  EXPECT_EQ(decoded->row(400)[600 * 4 + 3], 0);
  EXPECT_EQ(decoded->row(50)[50 * 4 + 3], 255);
}

// A page whose image never ends never loads; read once parsed, it is there.
TEST_F(EmulationTest, DomContentLoadedReadsAPageThatNeverLoads) {
  server_.Hang("/endless.png");
  server_.Serve("/parsed", {.body = "<p>parsed</p><img src='/endless.png'>"});
  HelperResult load = RunHelper(Render(server_.Url("/parsed"), {{"timeout_ms", 3000}}));
  EXPECT_EQ(load.Find("error")->at("code"), "DEADLINE_EXCEEDED");
  HelperResult parsed = RunHelper(
      Render(server_.Url("/parsed"), {{"timeout_ms", 30000}, {"wait_until", "domcontentloaded"}}));
  ASSERT_EQ(parsed.Types().back(), "complete") << Error(parsed);
  EXPECT_EQ(absl::StripAsciiWhitespace(*parsed.Artifact("text")), "parsed");
}

}  // namespace
}  // namespace k27::testing
