/*
 * Checks allocation limits, clipped band copies and PNG round trips on a generated picture whose
 * bytes depend on position, so shifted rows or swapped channels show up. The copy test works out
 * for each target pixel which source row belongs there, independently of the code under test. The
 * PNG test decodes with libpng's simplified API and compares raw bytes, which relies on rows being
 * packed without padding on both sides.
 */
#include "helpers/web_render/image.h"

#include <png.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

// Alpha stays within 249 to 255, so a lost alpha channel is noticed too. Pixel (3, 5) is 3, 5, 6,
// 254. Coordinates above 255 wrap in the cast.
RgbaImage Gradient(int64_t width, int64_t height) {
  RgbaImage image = *RgbaImage::Allocate(width, height);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>(255 - (x + y) % 7);
    }
  }
  return image;
}

TEST(RgbaImage, AllocateRefusesWhatCannotBe) {
  EXPECT_FALSE(RgbaImage::Allocate(0, 10).has_value());
  EXPECT_FALSE(RgbaImage::Allocate(10, -1).has_value());
  // The byte count 1280 · 2^60 · 4 is a multiple of 2^64: an unchecked unsigned product would wrap
  // to 0 and look allocatable.
  EXPECT_FALSE(RgbaImage::Allocate(1280, int64_t{1} << 60).has_value());
  EXPECT_TRUE(RgbaImage::Allocate(1, 1).has_value());
}

TEST(RgbaImage, CopyBandReplacesRowsAndClips) {
  const RgbaImage source = Gradient(8, 6);
  struct Case {
    int64_t source_top, destination_top, height;
  };
  // {3, 7, 5} runs out of both images after three rows; {-2, 0, 4} leaves target rows 0 and 1
  // white and puts source rows 0 and 1 in rows 2 and 3.
  for (const Case& c : std::vector<Case>{{0, 0, 6}, {4, 1, 2}, {3, 7, 5}, {-2, 0, 4}, {5, 9, 3}}) {
    SCOPED_TRACE(testing::Message() << c.source_top << " " << c.destination_top << " " << c.height);
    RgbaImage target = *RgbaImage::Allocate(8, 10);
    target.Fill(255, 255, 255, 255);
    target.CopyBand(source, c.source_top, c.destination_top, c.height);
    for (int64_t y = 0; y < 10; ++y) {
      const int64_t from = y - c.destination_top + c.source_top;
      const bool copied = y >= c.destination_top && y < c.destination_top + c.height && from >= 0 &&
                          from < source.height();
      for (int64_t x = 0; x < 8; ++x) {
        EXPECT_EQ(target.Pixel(x, y), copied ? source.Pixel(x, from) : 0xFFFFFFFFu)
            << x << "," << y;
      }
    }
  }
}

TEST(EncodePng, EverySettingDecodesToTheSamePixels) {
  const RgbaImage image = Gradient(300, 70);
  for (const PngSettings settings : {PngSettings{}, PngSettings{6, 0, 4}, PngSettings{0, 0, 0},
                                     PngSettings{1, 3, 2}, PngSettings{9, 1, 3}}) {
    SCOPED_TRACE(testing::Message()
                 << settings.zlib_level << "/" << settings.zlib_strategy << "/" << settings.filter);
    absl::StatusOr<std::string> png = EncodePng(image, settings);
    ASSERT_TRUE(png.ok()) << png.status();
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    png_image decoded = {};
    decoded.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, png->data(), png->size()));
    EXPECT_EQ(decoded.width, 300u);
    EXPECT_EQ(decoded.height, 70u);
    // Set after the header is read, since that call fills in the file's own format. It also sizes
    // the buffer: 300 · 70 · 4 = 84000 bytes.
    decoded.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
    ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(0, memcmp(pixels.data(), image.row(0), pixels.size()));
  }
}

}  // namespace
}  // namespace k27::web_render
