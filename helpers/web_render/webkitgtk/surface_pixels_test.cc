#include "helpers/web_render/webkitgtk/surface_pixels.h"

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace k27::web_render::webkitgtk {
namespace {

// Surface is an ARGB32 image surface whose pixels the test paints as cairo keeps them: one
// native-endian word per pixel, the colour premultiplied by alpha.
class Surface {
 public:
  Surface(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
  ~Surface() { cairo_surface_destroy(surface_); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Paint sets every pixel to `word(x, y)`.
  template <typename Word>
  void Paint(Word word) {
    cairo_surface_flush(surface_);
    unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    for (int y = 0; y < cairo_image_surface_get_height(surface_); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
      for (int x = 0; x < cairo_image_surface_get_width(surface_); ++x) row[x] = word(x, y);
    }
    cairo_surface_mark_dirty(surface_);
  }

  cairo_surface_t* get() { return surface_; }

 private:
  cairo_surface_t* surface_;
};

TEST(ToRgbaImage, UndoesThePremultipliedAlpha) {
  struct Case {
    uint32_t argb;  // as cairo stores it
    uint32_t rgba;  // as RgbaImage::Pixel reads it back
  };
  for (const Case& c : std::vector<Case>{
           {0xFF112233, 0x112233FF},  // opaque: the bytes reordered, nothing else
           {0x80404040, 0x80808080},  // half alpha: each channel twice what cairo keeps
           {0x40110804, 0x44201040},  // a quarter: 17 × 255 / 64 is 67.7, rounded to 68
           {0x01010000, 0xFF000001},  // the least alpha that is not none
           {0x00000000, 0x00000000},  // no alpha: nothing to divide
       }) {
    SCOPED_TRACE(absl::StrFormat("0x%08X", c.argb));
    Surface surface(3, 2);
    surface.Paint([&](int, int) { return c.argb; });
    std::optional<RgbaImage> image = ToRgbaImage(surface.get(), 3, 2);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width(), 3);
    ASSERT_EQ(image->height(), 2);
    for (int64_t y = 0; y < 2; ++y) {
      for (int64_t x = 0; x < 3; ++x) EXPECT_EQ(image->Pixel(x, y), c.rgba) << x << "," << y;
    }
  }
}

// A surface whose pixels are not the viewport's device pixels is scaled to them: its four
// quadrants, each of its own colour, stay where they were.
TEST(ToRgbaImage, ScalesASurfaceOfAnotherSizeOrScale) {
  constexpr uint32_t kQuadrants[2][2] = {{0xFFFF0000, 0xFF00FF00}, {0xFF0000FF, 0xFFFFFFFF}};
  constexpr uint32_t kExpected[2][2] = {{0xFF0000FF, 0x00FF00FF}, {0x0000FFFF, 0xFFFFFFFF}};
  struct Case {
    std::string name;
    int surface_side;
    double device_scale;
    int image_side;
  };
  for (const Case& c : std::vector<Case>{{"the size asked for", 4, 1, 4},
                                         {"twice as large", 8, 1, 4},
                                         {"half as large", 4, 1, 8},
                                         // A display of scale 2: as many pixels as asked for, but
                                         // cairo would draw them on a quarter of the image.
                                         {"device scale 2", 4, 2, 4}}) {
    SCOPED_TRACE(c.name);
    Surface surface(c.surface_side, c.surface_side);
    const int half = c.surface_side / 2;
    surface.Paint([&](int x, int y) { return kQuadrants[y / half][x / half]; });
    cairo_surface_set_device_scale(surface.get(), c.device_scale, c.device_scale);
    std::optional<RgbaImage> image = ToRgbaImage(surface.get(), c.image_side, c.image_side);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width(), c.image_side);
    ASSERT_EQ(image->height(), c.image_side);
    // The pixel at the middle of each quadrant, away from the edges a filter may blend.
    const int64_t quarter = c.image_side / 4;
    for (int qy = 0; qy < 2; ++qy) {
      for (int qx = 0; qx < 2; ++qx) {
        const int64_t x = quarter + qx * 2 * quarter, y = quarter + qy * 2 * quarter;
        EXPECT_EQ(image->Pixel(x, y), kExpected[qy][qx]) << x << "," << y;
      }
    }
  }
}

TEST(ToRgbaImage, NoImageOfNoPixels) {
  Surface surface(4, 4);
  surface.Paint([](int, int) { return 0xFF000000u; });
  EXPECT_FALSE(ToRgbaImage(surface.get(), 0, 4).has_value());
  EXPECT_FALSE(ToRgbaImage(surface.get(), 4, -1).has_value());
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
