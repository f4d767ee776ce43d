/*
 * Holds pictures as rows of four-byte RGBA pixels and encodes them as PNG through libpng. Allocate
 * gives the memory, Fill and CopyBand write it, and EncodePng reads it row by row. During encoding
 * one PngOutput serves as both the byte sink and the error record of libpng's callbacks. Errors
 * leave libpng by longjmp and end up as a status.
 */
#include "helpers/web_render/image.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "absl/status/status.h"

namespace k27::web_render {

std::optional<RgbaImage> RgbaImage::Allocate(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // The byte count must fit size_t before it is asked for; a page can claim any height.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kBytesPerPixel;
  // Dividing instead of multiplying keeps the test itself from overflowing; once it passes, width
  // * height * 4 fits int64_t.
  if (width > kMax / height) return std::nullopt;
  // A failed allocation gives null here instead of throwing, and so ends as nullopt. The pixels
  // are not initialized, so they must be written before they are read.
  std::unique_ptr<uint8_t[]> pixels(
      new (std::nothrow) uint8_t[static_cast<size_t>(width * height * kBytesPerPixel)]);
  if (pixels == nullptr) return std::nullopt;
  return RgbaImage(width, height, std::move(pixels));
}

void RgbaImage::Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* first = row(0);
  for (int64_t x = 0; x < width_; ++x) {
    first[x * 4 + 0] = r;
    first[x * 4 + 1] = g;
    first[x * 4 + 2] = b;
    first[x * 4 + 3] = a;
  }
  // The finished first row is copied whole into the others, starting at 1 because row 0 is the
  // source.
  for (int64_t y = 1; y < height_; ++y) std::memcpy(row(y), first, stride());
}

void RgbaImage::CopyBand(const RgbaImage& source, int64_t source_top, int64_t destination_top,
                         int64_t height) {
  CopyBand(source, 0, source_top, destination_top, height);
}

// Copies rows from source_left onwards to the left edge of this image. Whatever falls outside
// either image is left out, and destination pixels that receive nothing keep their value.
void RgbaImage::CopyBand(const RgbaImage& source, int64_t source_left, int64_t source_top,
                         int64_t destination_top, int64_t height) {
  // This keeps the offset below the source's stride, so the unsigned subtraction below cannot wrap
  // around.
  if (source_left < 0 || source_left >= source.width_) return;
  const size_t offset = static_cast<size_t>(source_left * kBytesPerPixel);
  // The narrower side decides: from a source 10 pixels wide with source_left 4, 24 bytes remain,
  // so a destination 8 pixels wide (32 bytes) gets 6 pixels a row.
  const size_t bytes = std::min(stride(), source.stride() - offset);
  for (int64_t i = 0; i < height; ++i) {
    const int64_t from = source_top + i;
    const int64_t to = destination_top + i;
    // Rows are checked one by one, so a band that starts above the image still copies its later
    // rows: with source_top -2, the first two are skipped.
    if (from < 0 || from >= source.height_ || to < 0 || to >= height_) continue;
    std::memcpy(row(to), source.row(from) + offset, bytes);
  }
}

// Packs the pixel with red in the highest byte and alpha in the lowest, so opaque red is
// 0xFF0000FF. The coordinates are not checked and must lie inside the image.
uint32_t RgbaImage::Pixel(int64_t x, int64_t y) const {
  const uint8_t* p = row(y) + x * kBytesPerPixel;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

namespace {

struct PngOutput {
  std::string bytes;
  const char* failure = nullptr;
};

void WritePngBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
  // A C++ exception must not travel through libpng's C frames, so running out of memory is turned
  // into a libpng error instead.
  try {
    output->bytes.append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    output->failure = "out of memory for the PNG data";
    png_error(png, output->failure);
  }
}

void FlushPngBytes(png_structp) {}

// libpng reports errors by longjmp; the message is kept for the status.
void OnPngError(png_structp png, png_const_charp message) {
  auto* output = static_cast<PngOutput*>(png_get_error_ptr(png));
  // The first message wins: one set by WritePngBytes before it calls png_error is kept.
  if (output->failure == nullptr) output->failure = message;
  // Control goes back to the setjmp in EncodeInto; libpng does not allow an error handler to
  // return.
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

int PngFilterFlag(int filter) {
  switch (filter) {
    case 0:
      return PNG_FILTER_NONE;
    case 1:
      return PNG_FILTER_SUB;
    case 2:
      return PNG_FILTER_UP;
    case 3:
      return PNG_FILTER_AVG;
    // Filter 4 is Paeth; other values outside 0 to 3 land here too.
    default:
      return PNG_FILTER_PAETH;
  }
}

// EncodeInto holds no C++ object with a destructor of its own, so that libpng's longjmp out of
// it skips nothing.
bool EncodeInto(const RgbaImage& image, const PngSettings& settings, PngOutput* output) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, output, OnPngError, OnPngWarning);
  if (png == nullptr) {
    output->failure = "cannot create the PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    output->failure = "cannot create the PNG encoder";
    return false;
  }
  // Errors in the calls below come back here with a nonzero value. Both pointers are set before
  // setjmp and not changed until they are destroyed, so their values are still defined after the
  // jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, output, WritePngBytes, FlushPngBytes);
  png_set_compression_level(png, settings.zlib_level);
  png_set_compression_strategy(png, settings.zlib_strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PngFilterFlag(settings.filter));
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int64_t y = 0; y < image.height(); ++y) {
    png_write_row(png, const_cast<png_bytep>(image.row(y)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

absl::StatusOr<std::string> EncodePng(const RgbaImage& image, const PngSettings& settings) {
  // Checked before EncodeInto casts the sides to 32 bits, where a larger value would be cut down
  // to a wrong size.
  if (image.width() > PNG_UINT_31_MAX || image.height() > PNG_UINT_31_MAX) {
    return absl::InternalError("cannot encode PNG: the image is too large for the format");
  }
  PngOutput output;
  if (!EncodeInto(image, settings, &output)) {
    return absl::InternalError(std::string("cannot encode PNG: ") +
                               (output.failure ? output.failure : "unknown error"));
  }
  // The result is a member, not a local variable, so without std::move the encoded bytes would be
  // copied.
  return std::move(output.bytes);
}

}  // namespace k27::web_render
