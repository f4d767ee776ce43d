/*
 * Encodes a two-colour picture at several qualities and decodes it again, comparing within a
 * tolerance because JPEG is lossy. A second test pins the size limit and its exact message.
 */
#include "helpers/web_render/jpeg.h"

#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "helpers/web_render/testing/jpeg_decoder.h"

namespace k27::web_render {
namespace {

using ::k27::web_render::testing::DecodeJpeg;

TEST(EncodeJpeg, BandsComeBackCloseToTheirColours) {
  std::optional<RgbaImage> image = RgbaImage::Allocate(64, 48);
  image->Fill(255, 0, 0, 255);
  for (int64_t y = 24; y < 48; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      uint8_t* p = image->row(y) + x * 4;
      // Alpha keeps the 255 from Fill; the lower half turns from red to blue.
      p[0] = 0, p[1] = 0, p[2] = 255;
    }
  }
  // 1 and 100 are the ends of the accepted quality range.
  for (int quality : {1, 80, 100}) {
    SCOPED_TRACE(quality);
    absl::StatusOr<std::string> jpeg = EncodeJpeg(*image, quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.status();
    ASSERT_GE(jpeg->size(), 2u);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
    std::optional<RgbaImage> decoded = DecodeJpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width(), 64);
    ASSERT_EQ(decoded->height(), 48);
    // Away from the edge between the bands, where 4:2:0 chroma blurs.
    for (const auto& [y, r, b] :
         std::vector<std::tuple<int, int, int>>{{4, 255, 0}, {40, 0, 255}}) {
      const uint8_t* p = decoded->row(y) + 30 * 4;
      // The margin of 40 has to hold even at quality 1, where quantisation is coarsest.
      EXPECT_NEAR(p[0], r, 40) << "row " << y;
      EXPECT_NEAR(p[2], b, 40) << "row " << y;
    }
  }
  EXPECT_LT(EncodeJpeg(*image, 10)->size(), EncodeJpeg(*image, 100)->size());
}

TEST(EncodeJpeg, SaysTheLargestItCanMake) {
  EXPECT_TRUE(CheckJpegSize(kLargestJpegSide, kLargestJpegSide).ok());
  // One pixel over on a single side is enough to be refused.
  const absl::Status status = CheckJpegSize(1280, kLargestJpegSide + 1);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(),
            "cannot encode JPEG: the picture is 1280 x 65501 pixels, and a JPEG has at most 65500 "
            "on a side");
  // A width of 1 keeps the oversized picture at about 262 kB. EncodeJpeg checks the size before it
  // starts libjpeg, so the code is RESOURCE_EXHAUSTED and not INTERNAL.
  std::optional<RgbaImage> tall = RgbaImage::Allocate(1, kLargestJpegSide + 1);
  EXPECT_EQ(EncodeJpeg(*tall, 80).status().code(), absl::StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace k27::web_render
