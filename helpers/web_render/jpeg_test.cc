#include "helpers/web_render/jpeg.h"

// jpeglib.h uses size_t and FILE without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

struct DecodeErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Decode reads a JPEG back to RGB with libjpeg, or an empty result.
Decoded Decode(const std::string& bytes) {
  Decoded out;
  jpeg_decompress_struct cinfo;
  DecodeErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(c->err)->jump, 1);
  };
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &out.rgb[static_cast<size_t>(cinfo.output_scanline) * out.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

TEST(EncodeJpeg, BandsComeBackCloseToTheirColours) {
  std::optional<RgbaImage> image = RgbaImage::Allocate(64, 48);
  image->Fill(255, 0, 0, 255);
  for (int64_t y = 24; y < 48; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      uint8_t* p = image->row(y) + x * 4;
      p[0] = 0, p[1] = 0, p[2] = 255;
    }
  }
  for (int quality : {1, 80, 100}) {
    SCOPED_TRACE(quality);
    absl::StatusOr<std::string> jpeg = EncodeJpeg(*image, quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.status();
    ASSERT_GE(jpeg->size(), 2u);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
    const Decoded decoded = Decode(*jpeg);
    ASSERT_EQ(decoded.width, 64);
    ASSERT_EQ(decoded.height, 48);
    // Away from the edge between the bands, where 4:2:0 chroma blurs.
    for (const auto& [y, r, b] :
         std::vector<std::tuple<int, int, int>>{{4, 255, 0}, {40, 0, 255}}) {
      const uint8_t* p = &decoded.rgb[(static_cast<size_t>(y) * 64 + 30) * 3];
      EXPECT_NEAR(p[0], r, 40) << "row " << y;
      EXPECT_NEAR(p[2], b, 40) << "row " << y;
    }
  }
  EXPECT_LT(EncodeJpeg(*image, 10)->size(), EncodeJpeg(*image, 100)->size());
}

TEST(EncodeJpeg, SaysTheLargestItCanMake) {
  EXPECT_TRUE(CheckJpegSize(kLargestJpegSide, kLargestJpegSide).ok());
  const absl::Status status = CheckJpegSize(1280, kLargestJpegSide + 1);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(),
            "cannot encode JPEG: the picture is 1280 x 65501 pixels, and a JPEG has at most 65500 "
            "on a side");
  std::optional<RgbaImage> tall = RgbaImage::Allocate(1, kLargestJpegSide + 1);
  EXPECT_EQ(EncodeJpeg(*tall, 80).status().code(), absl::StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace k27::web_render
