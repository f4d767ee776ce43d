// RGBA bitmaps for page snapshots, band copies between them, and their PNG encoding.
//
// A snapshot tile and the composed output are both `RgbaImage`s: 8 bits per sample, four samples
// per pixel in the order R, G, B, A, rows top to bottom with no padding. One pixel is one point of
// the page.
//
//   std::optional<RgbaImage> output = RgbaImage::Allocate(1280, 1500);
//   output->Fill(255, 255, 255, 255);
//   output->CopyBand(tile, /*source_top=*/660, /*destination_top=*/1440, /*height=*/60);
//   absl::StatusOr<std::string> png = EncodePng(*output);
//
// Thread-safety: an image is a plain value; distinct images may be used on distinct threads.

#ifndef HELPERS_WEB_RENDER_IMAGE_H_
#define HELPERS_WEB_RENDER_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace k27::web_render {

class RgbaImage {
 public:
  static constexpr int64_t kBytesPerPixel = 4;

  // Allocate makes an image of `width` × `height` pixels with unspecified contents, or nullopt when
  // a side is not positive or the memory cannot be had.
  static std::optional<RgbaImage> Allocate(int64_t width, int64_t height);

  RgbaImage(RgbaImage&&) = default;
  RgbaImage& operator=(RgbaImage&&) = default;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  // stride is the length of one row in bytes.
  size_t stride() const { return static_cast<size_t>(width_ * kBytesPerPixel); }
  // row points at the first byte of row `y`, 0 ≤ y < height().
  uint8_t* row(int64_t y) { return pixels_.get() + static_cast<size_t>(y) * stride(); }
  const uint8_t* row(int64_t y) const { return pixels_.get() + static_cast<size_t>(y) * stride(); }

  // Fill sets every pixel to one colour.
  void Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

  // CopyBand replaces `height` rows of this image, starting at row `destination_top`, with the
  // rows of `source` starting at `source_top` (a copy: alpha is taken as it is, not blended). Rows
  // and columns that fall outside either image are left out.
  void CopyBand(const RgbaImage& source, int64_t source_top, int64_t destination_top,
                int64_t height);
  // CopyBand with `source_left` takes the columns of `source` from `source_left` on (at least 0).
  void CopyBand(const RgbaImage& source, int64_t source_left, int64_t source_top,
                int64_t destination_top, int64_t height);

  // Pixel returns the pixel at (x, y) as 0xRRGGBBAA.
  uint32_t Pixel(int64_t x, int64_t y) const;

 private:
  RgbaImage(int64_t width, int64_t height, std::unique_ptr<uint8_t[]> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  int64_t width_;
  int64_t height_;
  std::unique_ptr<uint8_t[]> pixels_;
};

// PngSettings choose the speed and size of the encoding. The defaults are the helper's choice for
// page snapshots, which are mostly flat colour and text: zlib level 2 without row filters encodes
// a 1280 x 5000 page about four times as fast as zlib's default level with filters, for about
// 1.5 times the bytes (bench/render/png_benchmark.cc; figures in bench/render/README.md).
struct PngSettings {
  // zlib_level is zlib's compression level, 0 (store) to 9.
  int zlib_level = 2;
  // zlib_strategy is zlib's strategy constant (Z_DEFAULT_STRATEGY 0, Z_FILTERED 1, Z_RLE 3).
  int zlib_strategy = 0;
  // filter is one PNG row filter for every row: 0 none, 1 sub, 2 up, 3 average, 4 Paeth.
  int filter = 0;
};

// EncodePng encodes `image` as an 8-bit RGBA PNG, in memory. INTERNAL when the encoder fails or
// the memory for the output cannot be had.
absl::StatusOr<std::string> EncodePng(const RgbaImage& image, const PngSettings& settings = {});

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_IMAGE_H_
