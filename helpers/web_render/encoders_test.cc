// Tests of the lossy encoders of the picture, JPEG (jpeg.h) and WebP (webp.h), as one table: what
// each makes decodes back to the colours it was given, and each states the largest it can make.

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "helpers/web_render/jpeg.h"
#include "helpers/web_render/testing/image_decoders.h"
#include "helpers/web_render/webp.h"

namespace k27::web_render {
namespace {

// One row of the table the tests loop over; a further format is covered by adding a row in
// Encoders.
struct Encoder {
  std::string name;
  std::function<absl::StatusOr<std::string>(const RgbaImage&, int)> encode;
  std::function<std::optional<RgbaImage>(std::string_view)> decode;
  // Offset of the format's signature in the encoded bytes: 0 for JPEG, but 8 for WebP, whose file
  // begins with "RIFF" and a four-byte size.
  size_t signature_at;
  std::string signature;
  std::function<absl::Status(int64_t, int64_t)> check_size;
  int64_t largest_side;
};

std::vector<Encoder> Encoders() {
  return {{"JPEG", EncodeJpeg, testing::DecodeJpeg, 0, "\xFF\xD8", CheckJpegSize, kLargestJpegSide},
          {"WebP", [](const RgbaImage& image, int quality) { return EncodeWebp(image, quality); },
           testing::DecodeWebp, 8, "WEBP", CheckWebpSize, kLargestWebpSide}};
}

TEST(LossyEncoders, BandsComeBackCloseToTheirColours) {
  std::optional<RgbaImage> image = RgbaImage::Allocate(64, 48);
  image->Fill(255, 0, 0, 255);
  // The lower half is turned from red to blue; alpha keeps the 255 from Fill.
  for (int64_t y = 24; y < 48; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      uint8_t* p = image->row(y) + x * 4;
      p[0] = 0, p[1] = 0, p[2] = 255;
    }
  }
  for (const Encoder& encoder : Encoders()) {
    // The lowest and highest of these qualities must keep flat colours too, so a coarse setting
    // may not shift them beyond the tolerance.
    for (int quality : {1, 80, 100}) {
      SCOPED_TRACE(encoder.name + " " + std::to_string(quality));
      absl::StatusOr<std::string> bytes = encoder.encode(*image, quality);
      ASSERT_TRUE(bytes.ok()) << bytes.status();
      EXPECT_EQ(bytes->substr(encoder.signature_at, encoder.signature.size()), encoder.signature);
      std::optional<RgbaImage> decoded = encoder.decode(*bytes);
      ASSERT_TRUE(decoded.has_value());
      ASSERT_EQ(decoded->width(), 64);
      ASSERT_EQ(decoded->height(), 48);
      // Away from the edge between the bands, where chroma at half resolution blurs.
      for (const auto& [y, r, b] :
           std::vector<std::tuple<int, int, int>>{{4, 255, 0}, {40, 0, 255}}) {
        // Blue starts at row 24, so row 4 is 20 rows and row 40 is 16 rows away from the edge. Red
        // and blue are compared with a tolerance of 40 out of 255, since lossy coding and the
        // colour conversion do not return exact values.
        const uint8_t* p = decoded->row(y) + 30 * 4;
        EXPECT_NEAR(p[0], r, 40) << "row " << y;
        EXPECT_NEAR(p[2], b, 40) << "row " << y;
      }
    }
  }
}

TEST(LossyEncoders, QualityBuysBytes) {
  // Flat colour costs the same at any quality; detail does not.
  std::optional<RgbaImage> busy = RgbaImage::Allocate(64, 64);
  // The formula varies every byte, alpha included, and the cast wraps it to 0 to 255. It is fixed
  // rather than random, so the sizes compared are the same on each run.
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 0; x < 64 * 4; ++x)
      busy->row(y)[x] = static_cast<uint8_t>((x * 37 + y * 91) ^ (x * y));
  }
  for (const Encoder& encoder : Encoders()) {
    EXPECT_LT(encoder.encode(*busy, 10)->size(), encoder.encode(*busy, 100)->size())
        << encoder.name;
  }
}

TEST(LossyEncoders, SayTheLargestTheyCanMake) {
  for (const Encoder& encoder : Encoders()) {
    SCOPED_TRACE(encoder.name);
    // The limit is inclusive: a square of exactly this side passes, and one pixel more on a single
    // side is refused.
    const int64_t largest = encoder.largest_side;
    EXPECT_TRUE(encoder.check_size(largest, largest).ok());
    // The width is well inside the limit, so the refusal is due to the height alone, and the
    // message must still name both sides.
    const absl::Status status = encoder.check_size(1280, largest + 1);
    EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(status.message(), "cannot encode " + encoder.name + ": the picture is 1280 x " +
                                    std::to_string(largest + 1) + " pixels, and a " + encoder.name +
                                    " has at most " + std::to_string(largest) + " on a side");
    // One pixel wide, the picture takes just four bytes a row, so a height past the limit stays
    // cheap to allocate. Its pixels are left unset, as the encoder is expected to refuse it for
    // its size.
    std::optional<RgbaImage> tall = RgbaImage::Allocate(1, largest + 1);
    // The encoder must refuse by itself, even when the caller has not asked check_size first.
    EXPECT_EQ(encoder.encode(*tall, 80).status().code(), absl::StatusCode::kResourceExhausted);
  }
}

}  // namespace
}  // namespace k27::web_render
